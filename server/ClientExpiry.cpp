/*
 * Runs a background thread that has the service core remove unused clients and logs what was
 * removed. The constructor starts the thread; the destructor sets stopping_, wakes the thread and
 * joins it. mutex_ guards stopping_ alone, and the service and the log are held by reference, so
 * both must outlive this object.
 */
#include "server/ClientExpiry.h"

#include <algorithm>
#include <exception>

#include "server/LogText.h"

namespace Velmora::Net::VmQuorvane::Server {

namespace {

std::string seconds(std::int64_t milliseconds) {
    const std::string whole = std::to_string(milliseconds / 1000);
    // Adding 1000 keeps the leading zeros: 1042 ms leaves 42, which becomes "1042" and then "042",
    // giving "1.042s".
    const std::string fraction = std::to_string(1000 + milliseconds % 1000).substr(1);
    return whole + "." + fraction + "s";
}

} // namespace

ClientExpiry::ClientExpiry(Service::ServiceCore& service, const RequestLog& log,
                           std::chrono::milliseconds expiry)
    : service_(service), log_(log), expiry_(expiry) {
    log_.write("client expiry: clients unused for more than " + seconds(expiry_.count()) +
               " are removed with their queues, checked every " + seconds(period(expiry_).count()));
    // Started last, when the members that run() uses are initialised.
    thread_ = std::thread([this] { run(); });
}

ClientExpiry::~ClientExpiry() {
    {
        // Without the lock, the wake-up could fall between the thread's test of stopping_ and its
        // wait, and the join would last up to a period longer.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::chrono::milliseconds ClientExpiry::period(std::chrono::milliseconds expiry) {
    using namespace std::chrono;
    // An expiry of 30 s gives 3 s, 500 ms is raised from 50 ms to 100 ms, and a day is cut to one
    // minute.
    return std::clamp<milliseconds>(expiry / 10, milliseconds(100), minutes(1));
}

void ClientExpiry::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A timeout yields false and leads to a sweep, so the first one comes a period after the
    // start. The lock is released meanwhile, so that the destructor can set stopping_ during a
    // slow sweep.
    while (!wake_.wait_for(lock, period(expiry_), [this] { return stopping_; })) {
        lock.unlock();
        sweep();
        lock.lock();
    }
}

void ClientExpiry::sweep() {
    std::vector<Service::ClientRecord> expired;
    try {
        // An exception that left the thread's function would end the process, hence the catch.
        expired = service_.expireClients(expiry_);
    } catch (const std::exception& failure) {
        log_.notice("client expiry failed: " + escapeForLog(failure.what()) + "; trying again in " +
                    seconds(period(expiry_).count()));
        return;
    }
    for (const Service::ClientRecord& client : expired) {
        log_.notice("client expired: server-id=\"" + escapeForLog(client.serverId) +
                    "\" client-id=\"" + escapeForLog(client.clientId) + "\" last-used=" +
                    timestampForLog(std::chrono::system_clock::time_point(
                        std::chrono::milliseconds(client.lastUsed))) +
                    " unused-for=" + seconds(client.unusedFor) +
                    " dropped-events=" + std::to_string(client.queuedEvents) +
                    " dropped-bytes=" + std::to_string(client.queuedBytes));
    }
}

} // namespace Velmora::Net::VmQuorvane::Server
