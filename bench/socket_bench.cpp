// The library over a Unix socket to a quorvane-service process, through VmQRVConnection as an
// application uses it: getStatus, putEvents of 1 MiB and getEvents of 1 MiB, next to raw
// Unix-socket round trips of the same sizes in the same process; and the resident memory of a
// getEvents of 64 MiB. Times are wall-clock: the service works in another process. The CPU time
// of each benchmark is the calling thread's (user and system), so for getStatus and the small
// putEvents and getEvents it is the client's CPU per operation, next to that of a raw
// request/response client (one round trip of 64 bytes each way) and of a Redis client (hiredis,
// against a redis-server started here): RPUSH of 100 bytes and SMEMBERS of a set of one member
// next to putEvents, LPOP of what was pushed and SMEMBERS next to getEvents.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <vmqrv/VmQRVConnection.h>

#include "load/Processes.h"

namespace {

using Velmora::Net::VmQuorvane::Client::VmQRVConnection;

constexpr std::size_t mebibyte = std::size_t{1} << 20;
// The largest body the service takes in one request.
constexpr std::size_t largestBody = 16 * mebibyte;

// --- the library: client "a" puts events for its one peer, client "b" ---

struct Clients {
    Clients() {
        std::string serverId = "bench";
        std::string locale;
        std::string idA = "a";
        std::string idB = "b";
        std::vector<std::string> shared;
        a.registerClient(serverId, idA, locale, shared);
        b.registerClient(serverId, idB, locale, shared);
    }

    void put(std::string& events) {
        shared.clear();
        a.putEvents(events, shared, correlation);
    }
    void get(std::string& events) { b.getEvents(events, shared, correlation); }

    VmQRVConnection a;
    VmQRVConnection b;
    std::vector<std::string> shared;
    std::string correlation = "bench";
};

Clients* clients = nullptr;

void getStatus(benchmark::State& state) {
    for (auto _ : state) {
        if (clients->a.getStatus() != 0) {
            state.SkipWithError("getStatus did not echo its body");
            break;
        }
    }
}

void putEvents(benchmark::State& state) {
    std::string events(static_cast<std::size_t>(state.range(0)), 'e');
    std::string drained;
    std::size_t queued = 0;
    std::size_t puts = 0;
    for (auto _ : state) {
        clients->put(events);
        queued += events.size();
        // Small puts are drained as often, so that the peer's queue stays short.
        if (queued > largestBody || ++puts % 1000 == 0) {
            state.PauseTiming();
            clients->get(drained);
            queued = 0;
            state.ResumeTiming();
        }
    }
    clients->get(drained);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void getEvents(benchmark::State& state) {
    std::string events(static_cast<std::size_t>(state.range(0)), 'e');
    std::string received;
    for (auto _ : state) {
        state.PauseTiming();
        clients->put(events);
        state.ResumeTiming();
        clients->get(received);
        if (received.size() != events.size()) {
            state.SkipWithError("getEvents did not return the events put");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Resident memory of this process from /proc/self/status, in bytes: "VmRSS" or the peak "VmHWM".
std::size_t residentBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return std::stoull(line.substr(prefix.size())) * 1024;
        }
    }
    return 0;
}

// Lets VmHWM start again from the current resident memory.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Each iteration queues 64 MiB (four bodies of 16 MiB, not measured) and fetches it with one
// getEvents. Counters: the largest rise of the peak resident memory during a getEvents over the
// resident memory just before it, as a multiple of the answer, and how much the resident memory
// after the last request exceeds that after the first, in MiB.
void getEventsMemory(benchmark::State& state) {
    const auto answerSize = static_cast<std::size_t>(state.range(0));
    std::size_t peakRatioMilli = 0;
    std::size_t afterFirst = 0;
    std::size_t afterLast = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::string body(largestBody, 'm');
            for (std::size_t queued = 0; queued < answerSize; queued += body.size()) {
                clients->put(body);
            }
        }
        std::string received;
        const std::size_t before = residentBytes("VmRSS");
        resetPeak();
        state.ResumeTiming();
        clients->get(received);
        state.PauseTiming();
        const std::size_t peak = residentBytes("VmHWM");
        if (received.size() != answerSize) {
            state.SkipWithError("getEvents did not return the 64 MiB queued");
            break;
        }
        std::string().swap(received);
        peakRatioMilli = std::max(peakRatioMilli, (peak - before) * 1000 / answerSize);
        afterLast = residentBytes("VmRSS");
        if (afterFirst == 0) {
            afterFirst = afterLast;
        }
        state.ResumeTiming();
    }
    state.counters["peak_ratio"] = static_cast<double>(peakRatioMilli) / 1000.0;
    state.counters["growth_mib"] =
        (static_cast<double>(afterLast) - static_cast<double>(afterFirst)) / mebibyte;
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

    // Sends a request of requestSize bytes in one write and reads a reply of replySize bytes in
    // receives of at most receiveSize bytes.
    void roundTrip(std::uint32_t requestSize, std::uint32_t replySize, std::size_t receiveSize) {
        std::uint32_t sizes[2] = {requestSize, replySize};
        out_.resize(sizeof sizes + requestSize);
        std::memcpy(out_.data(), sizes, sizeof sizes);
        writeAll(client_, out_.data(), out_.size());
        in_.resize(replySize);
        readAll(client_, in_.data(), replySize, receiveSize);
    }

private:
    static bool readAll(int fd, char* data, std::size_t size, std::size_t receiveSize) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::read(fd, data + done, std::min(size - done, receiveSize));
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
        while (readAll(peer_, reinterpret_cast<char*>(sizes), sizeof sizes, sizeof sizes)) {
            request.resize(sizes[0]);
            if (!readAll(peer_, request.data(), sizes[0], sizes[0])) {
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

void rawRoundTrip(benchmark::State& state) {
    RawPeer peer;
    const auto request = static_cast<std::uint32_t>(state.range(0));
    const auto reply = static_cast<std::uint32_t>(state.range(1));
    const auto receive = static_cast<std::size_t>(state.range(2));
    for (auto _ : state) {
        peer.roundTrip(request, reply, receive);
    }
    state.SetBytesProcessed(state.iterations() * (state.range(0) + state.range(1)));
}

// --- a Redis client doing the work of a small putEvents and getEvents ---

// A redis-server on a Unix socket, without persistence, and a hiredis connection to it; the
// queue's key and a set of one member (the peer) as the shared-clients list.
class Redis {
public:
    Redis(const std::string& directory, const std::string& socketPath)
        : server_({"redis-server", "--port", "0", "--unixsocket", socketPath, "--save", "",
                   "--appendonly", "no", "--dir", directory},
                  Velmora::Net::VmQuorvane::Bench::usableCpus(), socketPath,
                  directory + "/redis.log"),
          context_(redisConnectUnix(socketPath.c_str())) {
        if (context_ == nullptr || context_->err != 0) {
            redisFree(context_);
            throw std::runtime_error("cannot connect to redis-server");
        }
        check(command("DEL %s %s", queue, members), REDIS_REPLY_INTEGER);
        check(command("SADD %s %s", members, "b"), REDIS_REPLY_INTEGER);
    }
    ~Redis() { redisFree(context_); }
    Redis(const Redis&) = delete;
    Redis& operator=(const Redis&) = delete;

    template <typename... Arguments>
    redisReply* command(const char* format, Arguments... arguments) {
        return static_cast<redisReply*>(redisCommand(context_, format, arguments...));
    }
    // Frees the reply; false when it is missing or not of the type.
    static bool check(redisReply* reply, int type) {
        const bool expected = reply != nullptr && reply->type == type;
        freeReplyObject(reply);
        return expected;
    }

    static constexpr const char* queue = "events:b";
    static constexpr const char* members = "shared:a";

private:
    Velmora::Net::VmQuorvane::Bench::ServerProcess server_;
    redisContext* context_;
};

Redis* redis = nullptr;
std::string redisMissing;

bool redisReady(benchmark::State& state) {
    if (redis == nullptr) {
        state.SkipWithError(redisMissing.c_str());
        return false;
    }
    return true;
}

void redisPushMembers(benchmark::State& state) {
    if (!redisReady(state)) {
        return;
    }
    const std::string event(static_cast<std::size_t>(state.range(0)), 'e');
    std::size_t puts = 0;
    for (auto _ : state) {
        if (!Redis::check(redis->command("RPUSH %s %b", Redis::queue, event.data(), event.size()),
                          REDIS_REPLY_INTEGER) ||
            !Redis::check(redis->command("SMEMBERS %s", Redis::members), REDIS_REPLY_ARRAY)) {
            state.SkipWithError("RPUSH or SMEMBERS failed");
            break;
        }
        // Drained as often as putEvents drains its peer's queue.
        if (++puts % 1000 == 0) {
            state.PauseTiming();
            Redis::check(redis->command("DEL %s", Redis::queue), REDIS_REPLY_INTEGER);
            state.ResumeTiming();
        }
    }
    Redis::check(redis->command("DEL %s", Redis::queue), REDIS_REPLY_INTEGER);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void redisPopMembers(benchmark::State& state) {
    if (!redisReady(state)) {
        return;
    }
    const std::string event(static_cast<std::size_t>(state.range(0)), 'e');
    for (auto _ : state) {
        state.PauseTiming();
        Redis::check(redis->command("RPUSH %s %b", Redis::queue, event.data(), event.size()),
                     REDIS_REPLY_INTEGER);
        state.ResumeTiming();
        auto* popped = redis->command("LPOP %s", Redis::queue);
        const bool returned =
            popped != nullptr && popped->type == REDIS_REPLY_STRING && popped->len == event.size();
        freeReplyObject(popped);
        if (!returned ||
            !Redis::check(redis->command("SMEMBERS %s", Redis::members), REDIS_REPLY_ARRAY)) {
            state.SkipWithError("LPOP did not return the event pushed, or SMEMBERS failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Whether a program of that name is on PATH.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// --- the server process for the library benchmarks ---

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
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // The server ends with this process, even when it dies without stopping it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() == parent && ::dup2(out[1], STDOUT_FILENO) >= 0) {
                ::execv(argv[0], argv);
            }
            ::_exit(127);
        }
        const bool failed = pid_ < 0;
        ::close(out[1]);
        std::string line;
        char c = 0;
        pollfd waiting{out[0], POLLIN, 0};
        while (!failed && line.size() < 4096 && ::poll(&waiting, 1, 10000) > 0 &&
               ::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        if (failed || line != "listening on " + endpoint) {
            stop();
            throw std::runtime_error("quorvane-service did not start: " + line);
        }
    }
    ~ServerProcess() { stop(); }

private:
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
};

} // namespace

BENCHMARK(getStatus)->UseRealTime();
BENCHMARK(rawRoundTrip)
    ->ArgNames({"request", "reply", "receive"})
    ->Args({64, 64, 64})
    ->UseRealTime();
BENCHMARK(putEvents)->Arg(100)->Arg(1 << 20)->UseRealTime();
BENCHMARK(redisPushMembers)->Arg(100)->UseRealTime();
BENCHMARK(rawRoundTrip)
    ->ArgNames({"request", "reply", "receive"})
    ->Args({1 << 20, 200, 200})
    ->UseRealTime();
BENCHMARK(getEvents)->Arg(100)->Arg(1 << 20)->UseRealTime();
BENCHMARK(redisPopMembers)->Arg(100)->UseRealTime();
BENCHMARK(rawRoundTrip)
    ->ArgNames({"request", "reply", "receive"})
    ->Args({64, 1 << 20, 16384})
    ->UseRealTime();
BENCHMARK(getEventsMemory)->Arg(64 << 20)->Iterations(4)->Repetitions(1)->UseRealTime();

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
        Clients connected;
        clients = &connected;
        std::unique_ptr<Redis> redisServer;
        if (onPath("redis-server")) {
            redisServer = std::make_unique<Redis>(dir, std::string(dir) + "/redis.sock");
            redis = redisServer.get();
        } else {
            redisMissing = "redis-server is not installed: the Redis client rows are skipped";
            std::fprintf(stderr, "vmqrv_bench_socket: %s\n", redisMissing.c_str());
        }
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            result = 1;
        } else {
            benchmark::RunSpecifiedBenchmarks();
        }
        benchmark::Shutdown();
        clients = nullptr;
        redis = nullptr;
    } catch (const std::exception& failure) {
        // Caught here so that the server process is stopped on the way out.
        std::fprintf(stderr, "vmqrv_bench_socket: %s\n", failure.what());
        result = 1;
    } catch (...) {
        std::fprintf(stderr, "vmqrv_bench_socket: a library exception ended the run\n");
        result = 1;
    }
    ::unlink(socketPath.c_str());
    std::filesystem::remove_all(dir);
    return result;
}
