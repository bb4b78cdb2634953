// The channel over a Unix socket to a quorvane-service process, next to raw Unix-socket round
// trips that carry the same sizes: getStatus, putEvents of 1 KiB and 1 MiB, getEvents of 1 MiB.
#include <vmqrv/VmQrvBinding.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int pieceSize = 16384;
constexpr std::size_t chunkSize = 4098;

// --- the channel, driven as the client library drives it ---

std::string headerBlock(const std::string& operation, const std::string& clientId) {
    std::string block = "Client-ID=" + clientId + "\r\nLog-Correlation-ID=bench\r\n";
    block += "Operation-Name=" + operation + "\r\nServer-ID=bench\r\nService-Name=VmQRVRequest\r\n";
    return block + "\r\n";
}

// One exchange; returns the answer size. The body is sent in chunks like the client library's.
std::size_t runExchange(const std::string& block, const std::string& body) {
    static char buffer[pieceSize];
    static std::string chunk;
    if (VmQrv_SendNoAck(block.c_str()) < 0 || VmQrv_SendEOF() < 0 || VmQrv_Receive(buffer) != 19) {
        throw std::runtime_error("exchange failed before the body");
    }
    for (std::size_t offset = 0; offset < body.size(); offset += chunkSize) {
        chunk.assign(body, offset, chunkSize);
        VmQrv_SendNoAck(chunk.c_str());
    }
    VmQrv_SendEOF();
    if (VmQrv_Receive(buffer) != 20) {
        const char* text = nullptr;
        VmQrv_GetLastError(&text);
        throw std::runtime_error(std::string("exchange failed: ") + (text ? text : ""));
    }
    std::size_t size = 0;
    for (int n = VmQrv_Receive(buffer); n != -1; n = VmQrv_Receive(buffer)) {
        if (n < 0) {
            throw std::runtime_error("answer failed");
        }
        size += static_cast<std::size_t>(n);
    }
    VmQrv_Complete();
    return size;
}

void drain(const std::string& clientId) {
    runExchange(headerBlock("getEvents", clientId), "Get Events Request");
}

void BM_ChannelGetStatus(benchmark::State& state) {
    const std::string block = headerBlock("getStatus", "a");
    for (auto _ : state) {
        benchmark::DoNotOptimize(runExchange(block, "VmQRV Status check"));
    }
}

void BM_ChannelPutEvents(benchmark::State& state) {
    const std::string events(static_cast<std::size_t>(state.range(0)), 'e');
    const std::string block = headerBlock("putEvents", "a");
    std::size_t queued = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(runExchange(block, events));
        queued += events.size();
        if (queued > (16u << 20)) {
            state.PauseTiming();
            drain("b");
            queued = 0;
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    drain("b");
}

void BM_ChannelGetEvents(benchmark::State& state) {
    const std::string events(static_cast<std::size_t>(state.range(0)), 'e');
    const std::string put = headerBlock("putEvents", "a");
    const std::string get = headerBlock("getEvents", "b");
    for (auto _ : state) {
        state.PauseTiming();
        runExchange(put, events);
        state.ResumeTiming();
        benchmark::DoNotOptimize(runExchange(get, "Get Events Request"));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// --- the floor: a raw Unix-socket round trip with a peer thread ---

class RawPeer {
public:
    RawPeer() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        client_ = pair[0];
        peer_ = pair[1];
        thread_ = std::thread([this] { serve(); });
    }
    ~RawPeer() {
        ::shutdown(client_, SHUT_RDWR);
        thread_.join();
        ::close(client_);
        ::close(peer_);
    }

    // Sends a request of requestSize bytes and reads a reply of replySize bytes.
    void roundTrip(std::uint32_t requestSize, std::uint32_t replySize) {
        std::uint32_t sizes[2] = {requestSize, replySize};
        out_.resize(sizeof sizes + requestSize);
        std::memcpy(out_.data(), sizes, sizeof sizes);
        writeAll(client_, out_.data(), out_.size());
        in_.resize(replySize);
        readAll(client_, in_.data(), replySize);
    }

private:
    static bool readAll(int fd, char* data, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::read(fd, data + done, size - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    static void writeAll(int fd, const char* data, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    void serve() {
        std::string request;
        std::string reply;
        std::uint32_t sizes[2];
        while (readAll(peer_, reinterpret_cast<char*>(sizes), sizeof sizes)) {
            request.resize(sizes[0]);
            if (!readAll(peer_, request.data(), sizes[0])) {
                return;
            }
            reply.assign(sizes[1], 'r');
            writeAll(peer_, reply.data(), reply.size());
        }
    }

    int client_ = -1;
    int peer_ = -1;
    std::thread thread_;
    std::string out_;
    std::string in_;
};

void BM_RawRoundTrip(benchmark::State& state) {
    RawPeer peer;
    const auto request = static_cast<std::uint32_t>(state.range(0));
    const auto reply = static_cast<std::uint32_t>(state.range(1));
    for (auto _ : state) {
        peer.roundTrip(request, reply);
    }
    state.SetBytesProcessed(state.iterations() * (state.range(0) + state.range(1)));
}

BENCHMARK(BM_ChannelGetStatus);
BENCHMARK(BM_RawRoundTrip)->ArgNames({"request", "reply"})->Args({100, 18});
BENCHMARK(BM_ChannelPutEvents)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_RawRoundTrip)->Args({1024, 200})->Args({1 << 20, 200});
BENCHMARK(BM_ChannelGetEvents)->Arg(1 << 20);
BENCHMARK(BM_RawRoundTrip)->Args({100, 1 << 20});

// --- the server process for the channel benchmarks ---

class ServerProcess {
public:
    explicit ServerProcess(const std::string& socketPath) {
        int out[2];
        if (::pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::string program = QUORVANE_SERVICE_PATH;
        std::string listen = "--listen";
        std::string endpoint = "unix:" + socketPath;
        char* argv[] = {program.data(), listen.data(), endpoint.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c = 0;
        pollfd waiting{out[0], POLLIN, 0};
        while (failed == 0 && line.size() < 4096 && ::poll(&waiting, 1, 10000) > 0 &&
               ::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        if (failed != 0 || line != "listening on " + endpoint) {
            throw std::runtime_error("quorvane-service did not start: " + line);
        }
    }
    ~ServerProcess() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

} // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/vmqrv-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        return 1;
    }
    const std::string socketPath = std::string(dir) + "/bench.sock";
    int result = 0;
    try {
        ServerProcess server(socketPath);
        setenv("VMQRV_ENDPOINT", ("unix:" + socketPath).c_str(), 1);
        VmQrv_Init(std::malloc, std::free);
        runExchange(headerBlock("registerClient", "a"), "");
        runExchange(headerBlock("registerClient", "b"), "");
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            result = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
        }
        benchmark::Shutdown();
        VmQrv_Term();
    } catch (const std::exception& failure) {
        // Caught here so that the server process is stopped on the way out.
        std::fprintf(stderr, "vmqrv_bench_socket: %s\n", failure.what());
        result = 1;
    }
    ::rmdir(dir);
    return result;
}
