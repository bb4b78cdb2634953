/*
 * Plays the service's side of a Unix socket from a prepared script. A single thread accepts one
 * connection at a time, records the header block of each request and sends the next reply. The
 * number of recorded requests is also the position in the script, so a new connection carries on
 * where the last one ended. The mutex guards the records that other threads read through
 * headerBlocks and acknowledgements.
 */
#include "tests/tools/ScriptedPeer.h"

#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

constexpr std::size_t frameHeaderBytes = 16;
constexpr int pollLimitMs = 20000;

// The most significant byte comes first: 00 00 01 02 is 258. appendNumber writes the same order.
std::uint32_t readNumber(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
           std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

void appendNumber(std::string& out, std::uint32_t value) {
    for (const int shift : {24, 16, 8, 0}) {
        out += static_cast<char>((value >> shift) & 0xff);
    }
}

// Reads exactly @p size bytes unless the connection ends, stalls, or the stop pipe fires.
bool readExactly(int fd, int stopFd, char* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        // A stop request wins even when data is waiting; 20 seconds without any event count as a
        // stall.
        if (poll(fds, 2, pollLimitMs) <= 0 || fds[1].revents != 0) {
            return false;
        }
        const ssize_t count = read(fd, into + done, size - done);
        // 0 means that the other side has closed the connection, a negative count that the read
        // failed.
        if (count <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which would by default end the whole test program. send may take only part of the bytes,
        // hence the loop.
        const ssize_t count = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

} // namespace

ScriptedPeer::ScriptedPeer(const std::string& socketPath, std::vector<PeerReply> script)
    : path_(socketPath), script_(std::move(script)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener_ < 0 || pipe(stopPipe_) != 0 ||
        bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0) {
        throw std::runtime_error("scripted peer cannot listen on " + path_ + ": " +
                                 std::strerror(errno));
    }
    // Started last, because serve uses the listener and the stop pipe at once.
    thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
    const char stop = 's';
    // Nothing reads this byte, so the pipe stays readable: it ends a wait in readExactly and then
    // the one in serve as well. The join must come before the descriptors are closed, as the
    // thread still polls them.
    [[maybe_unused]] const ssize_t written = write(stopPipe_[1], &stop, 1);
    thread_.join();
    for (const int fd : {listener_, stopPipe_[0], stopPipe_[1]}) {
        close(fd);
    }
    unlink(path_.c_str());
}

std::vector<std::string> ScriptedPeer::headerBlocks() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return headerBlocks_;
}

int ScriptedPeer::acknowledgements() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return acknowledgements_;
}

void ScriptedPeer::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) {
            return;
        }
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection >= 0) {
            serveConnection(connection);
            close(connection);
        }
    }
}

void ScriptedPeer::serveConnection(int connection) {
    for (;;) {
        unsigned char header[frameHeaderBytes];
        if (!readExactly(connection, stopPipe_[0], reinterpret_cast<char*>(header),
                         sizeof header)) {
            return;
        }
        const std::uint32_t first = readNumber(header + 4);
        // The payload has two parts, whose lengths stand at offsets 4 and 8. With 40 and 100, 140
        // bytes are read and the first 40 are kept as the header block.
        std::string payload(first + readNumber(header + 8), '\0');
        if (!readExactly(connection, stopPipe_[0], payload.data(), payload.size())) {
            return;
        }
        // Taken only after the whole frame has arrived, so waiting for the client does not block
        // the two accessors.
        const std::lock_guard<std::mutex> lock(mutex_);
        // An acknowledgement gets no reply and uses up no script entry.
        if (header[3] == 4) {
            ++acknowledgements_;
            continue;
        }
        // A frame that is not a request, or one beyond the end of the script, gets no reply:
        // returning makes serve close the connection.
        if (header[0] != 'V' || header[1] != 'Q' || header[2] != 1 || header[3] != 1 ||
            headerBlocks_.size() >= script_.size()) {
            return;
        }
        // Chosen before the request is recorded: the first request finds an empty list and gets
        // entry 0.
        const PeerReply& reply = script_[headerBlocks_.size()];
        headerBlocks_.push_back(payload.substr(0, first));
        std::string frame = "VQ";
        frame += static_cast<char>(1);
        frame += static_cast<char>(reply.type);
        appendNumber(frame, static_cast<std::uint32_t>(reply.text.size()));
        appendNumber(frame, 0);
        appendNumber(frame, reply.value);
        frame += reply.text;
        if (!writeAll(connection, frame)) {
            return;
        }
    }
}

} // namespace Velmora::Net::VmQuorvane::Testing
