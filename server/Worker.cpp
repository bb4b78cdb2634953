#include "server/Worker.h"

#include <algorithm>

#include "server/Server.h"

namespace Velmora::Net::VmQuorvane::Server {

namespace {

// A sweep later than this means the thread is stuck.
constexpr auto stuckAfter = std::chrono::seconds(10);

// The sweep runs a few times per shortest timeout, at least once a second.
std::chrono::steady_clock::duration sweepInterval(const Worker::Timeouts& timeouts) {
    using namespace std::chrono;
    const steady_clock::duration shortest =
        std::min({timeouts.frame, timeouts.idle, timeouts.auth}) / 4;
    return std::clamp<steady_clock::duration>(shortest, milliseconds(1), seconds(1));
}

} // namespace

// One thread runs the loop: handlers it posts itself go to a queue of that thread, without the
// loop's lock. Other threads still post to it and register accepted sockets with it, so every
// lock of the loop stays.
Worker::Worker(Server& server, const Timeouts& timeouts)
    : server_(server), timeouts_(timeouts), io_(1), sweeper_(io_) {}

Worker::~Worker() {
    stop();
}

Service::ServiceCore& Worker::service() {
    return server_.service();
}

const RequestLog& Worker::log() const {
    return server_.log();
}

void Worker::adopt(Session::Socket socket, std::string address) {
    asio::post(io_, [this, socket = std::move(socket), address = std::move(address)]() mutable {
        auto session = std::make_shared<Session>(std::move(socket), *this, std::move(address));
        session->place = sessions_.insert(sessions_.end(), session);
        session->start();
    });
}

void Worker::refuse(Session::Socket socket, int code, const std::string& text) {
    asio::post(io_, [this, socket = std::move(socket), code, text]() mutable {
        auto session = std::make_shared<Session>(std::move(socket), *this, std::string());
        session->place = sessions_.insert(sessions_.end(), session);
        session->refuse(code, text);
    });
}

void Worker::closeClaimed(const std::shared_ptr<Session>& session) {
    asio::post(io_, [session] { session->closeIdle(); });
}

void Worker::remove(Session& session) {
    // Erased last thing: the list may hold the only owner of the session.
    const auto place = session.place;
    asio::post(io_, [this, place] {
        sessions_.erase(place);
        reportIfDrained();
    });
}

bool Worker::recentlyAround(std::chrono::steady_clock::time_point now) const {
    return now.time_since_epoch().count() - lastRound_.load(std::memory_order_relaxed) <
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(stuckAfter).count();
}

void Worker::drain() {
    asio::post(io_, [this] {
        draining_ = true;
        for (const std::shared_ptr<Session>& session : sessions_) {
            if (session->claimIdle()) {
                session->closeIdle();
            }
        }
        reportIfDrained();
    });
}

void Worker::reportIfDrained() {
    if (draining_ && sessions_.empty() && !drainReported_) {
        drainReported_ = true;
        server_.workerDrained();
    }
}

void Worker::start() {
    lastRound_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    sweep();
    thread_ = std::thread([this] { io_.run(); });
}

void Worker::stop() {
    if (!thread_.joinable()) {
        return;
    }
    asio::post(io_, [this] {
        sweeper_.cancel();
        for (const std::shared_ptr<Session>& session : sessions_) {
            if (session->claimIdle()) {
                session->closeIdle();
            }
        }
        io_.stop();
    });
    thread_.join();
    sessions_.clear();
}

void Worker::sweep() {
    sweeper_.expires_after(sweepInterval(timeouts_));
    sweeper_.async_wait([this](const std::error_code& error) {
        if (error) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        lastRound_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        for (auto next = sessions_.begin(); next != sessions_.end();) {
            const std::shared_ptr<Session> session = *next++;
            session->checkDeadlines(now);
        }
        sweep();
    });
}

} // namespace Velmora::Net::VmQuorvane::Server
