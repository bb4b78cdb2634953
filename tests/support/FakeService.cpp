#include "tests/support/FakeService.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "wire/WireFormat.h"

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

constexpr int requestFrameType = static_cast<int>(Wire::FrameType::request);
constexpr int acknowledgeFrameType = static_cast<int>(Wire::FrameType::acknowledge);

// How long a scripted fake service waits for the next frame on a connection: the channel's
// default timeout. Destroying the fake service ends the wait at once.
constexpr int scriptFrameWaitMs = 30000;

} // namespace

FakeService::FakeService(const std::string& socketPath) : path_(socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
        const std::string reason = std::strerror(errno);
        for (const int fd : {listener_, stopPipe_[0], stopPipe_[1]}) {
            ::close(fd);
        }
        throw std::runtime_error("fake service cannot listen on " + path_ + ": " + reason);
    }
}

FakeService::FakeService(const std::string& socketPath, std::vector<std::string> script)
    : FakeService(socketPath) {
    script_ = std::move(script);
    thread_ = std::thread([this] { playScript(); });
}

FakeService::~FakeService() {
    const char stop = 's';
    [[maybe_unused]] const ssize_t written = ::write(stopPipe_[1], &stop, 1);
    if (thread_.joinable()) {
        thread_.join();
    }
    for (const int fd : {listener_, stopPipe_[0], stopPipe_[1]}) {
        ::close(fd);
    }
    ::unlink(path_.c_str());
}

std::unique_ptr<RawConnection> FakeService::accept(int timeoutMs) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, timeoutMs) <= 0) {
        return nullptr;
    }
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return connection < 0 ? nullptr : std::make_unique<RawConnection>(connection);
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
    for (;;) {
        pollfd waiting[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(waiting, 2, -1) <= 0 || waiting[1].revents != 0) {
            return;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            RawConnection connection(fd, stopPipe_[0]);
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
        if (frame.type != requestFrameType || headerBlocks_.size() >= script_.size()) {
            return;
        }
        const std::string& reply = script_[headerBlocks_.size()];
        headerBlocks_.push_back(frame.payload.substr(0, frame.headLength));
        lock.unlock();
        if (!connection.send(reply)) {
            return;
        }
    }
}

} // namespace Velmora::Net::VmQuorvane::Testing
