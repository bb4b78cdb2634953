#ifndef VMQRV_BENCH_LOAD_RAWFLOOR_H
#define VMQRV_BENCH_LOAD_RAWFLOOR_H

#include <cstdint>
#include <string>

namespace Velmora::Net::VmQuorvane::Bench {

// The floor of a request/response service over a Unix socket: a request frame is an 8-byte
// header (request and reply size) and the request's bytes; the server reads it whole and writes
// a reply of the size asked for, nothing else. Each of `threads` threads runs its own epoll loop;
// connections go to them in turn. Runs until the process is stopped.
int runRawFloorServer(const std::string& socketPath, int threads);

// One connection of a client of that server, blocking.
class RawFloorClient {
public:
    explicit RawFloorClient(const std::string& socketPath);
    ~RawFloorClient();
    RawFloorClient(const RawFloorClient&) = delete;
    RawFloorClient& operator=(const RawFloorClient&) = delete;

    // Sends `requestBytes` bytes of request and reads the `replyBytes` of the reply.
    bool exchange(std::uint32_t requestBytes, std::uint32_t replyBytes);

private:
    int fd_ = -1;
    std::string out_;
    std::string in_;
};

} // namespace Velmora::Net::VmQuorvane::Bench

#endif
