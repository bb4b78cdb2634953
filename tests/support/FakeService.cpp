/*
 * Listens on a socket and answers requests with prepared bytes, either through accept and serveOne
 * on the test's thread or through playScript on one of its own. The number of stored header blocks
 * doubles as the position in the script, which therefore runs on across connections. mutex_ guards
 * the header blocks and the acknowledgement count, which the test may read while the thread works;
 * script_ is set before the thread starts and not changed later.
 */
#include "tests/support/FakeService.h"

#include <cstdio>

#include "wire/WireFormat.h"

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

constexpr int requestFrameType = static_cast<int>(Wire::FrameType::request);
constexpr int acknowledgeFrameType = static_cast<int>(Wire::FrameType::acknowledge);

// How long a scripted fake service waits for the next frame on a connection: the channel's
// default timeout. Destroying the fake service ends the wait at once.
constexpr int scriptFrameWaitMs = 30000;
// How often a scripted fake service waiting for a connection looks whether it is to stop.
constexpr int stopCheckMs = 20;

} // namespace

// endpoint_ is declared before listener_, so it exists when listenOn fills it in.
FakeService::FakeService(const std::string& place) : listener_(listenOn(place, endpoint_)) {}

FakeService::FakeService(const std::string& place, std::vector<std::string> script)
    : FakeService(place) {
    script_ = std::move(script);
    thread_ = std::thread([this] { playScript(); });
}

FakeService::~FakeService() {
    // The thread must end before the listener it waits on is closed.
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    closeSocket(listener_);
    // A Unix socket leaves its file behind when closed; dropping the 5 characters of "unix:" gives
    // the path to remove.
    if (endpoint_.rfind("unix:", 0) == 0) {
        std::remove(endpoint_.substr(5).c_str());
    }
}

std::unique_ptr<RawConnection> FakeService::accept(int timeoutMs) {
    if (!waitReadable(listener_, timeoutMs)) {
        return nullptr;
    }
    const PeerSocket connection = acceptOn(listener_);
    return connection == noSocket ? nullptr : std::make_unique<RawConnection>(connection);
}

FakeService::Served FakeService::serveOne(const std::string& reply, Then then, int timeoutMs) {
    Served served;
    const std::unique_ptr<RawConnection> connection = accept(timeoutMs);
    Frame request;
    served.requestRead =
        connection && connection->readFrame(request, timeoutMs) && request.type == requestFrameType;
    if (served.requestRead && connection->send(reply) && then == Then::awaitClose) {
        served.closedByChannel = connection->closedByService(timeoutMs);
    }
    return served;
}

std::vector<std::string> FakeService::headerBlocks() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return headerBlocks_;
}

int FakeService::acknowledgements() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return acknowledgements_;
}

void FakeService::playScript() {
    while (!stopping_) {
        if (!waitReadable(listener_, stopCheckMs)) {
            continue;
        }
        const PeerSocket socket = acceptOn(listener_);
        if (socket != noSocket) {
            RawConnection connection(socket, &stopping_);
            answerFromScript(connection);
        }
    }
}

void FakeService::answerFromScript(RawConnection& connection) {
    Frame frame;
    while (connection.readFrame(frame, scriptFrameWaitMs)) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (frame.type == acknowledgeFrameType) {
            ++acknowledgements_;
            continue;
        }
        // With a script of two replies, the third request finds a size of 2 and returns, which
        // ends the connection.
        if (frame.type != requestFrameType || headerBlocks_.size() >= script_.size()) {
            return;
        }
        const std::string& reply = script_[headerBlocks_.size()];
        // The block is stored before the reply goes out, so a test that has seen the reply finds
        // it. The lock is released before the send, which could otherwise hold up headerBlocks and
        // acknowledgements.
        headerBlocks_.push_back(frame.payload.substr(0, frame.headLength));
        lock.unlock();
        if (!connection.send(reply)) {
            return;
        }
    }
}

} // namespace Velmora::Net::VmQuorvane::Testing
