#ifndef VMQRV_BENCH_LOAD_LOADRUN_H
#define VMQRV_BENCH_LOAD_LOADRUN_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Velmora::Net::VmQuorvane::Bench {

// One client connection of a case, driven by its thread: a producer or a consumer.
class LoadClient {
public:
    virtual ~LoadClient() = default;
    // Connects, registers: everything before the measured window.
    virtual void prepare() = 0;
    // One request; returns the events it received.
    virtual std::uint64_t request() = 0;
};

// What one client thread measured.
struct ThreadResult {
    std::vector<std::uint32_t> latencies; // nanoseconds per request
    std::uint64_t requests = 0;
    std::uint64_t events = 0; // events received (consumers)
    double cpuSeconds = 0;
    std::string failure;
};

// The client threads of a case, or of one process's share of it: client 2p is the consumer of
// pair p, client 2p + 1 its producer. Consumers prepare before producers, and a producer waits
// while its pair's consumer is more than a bounded number of bytes behind.
class LoadRun {
public:
    // Starts a thread per client; returns once every one has prepared.
    LoadRun(const std::vector<std::unique_ptr<LoadClient>>& clients, std::size_t eventBytes);
    // Stops and joins the threads when stop() was not called.
    ~LoadRun();
    LoadRun(const LoadRun&) = delete;
    LoadRun& operator=(const LoadRun&) = delete;

    // Opens the measured window.
    void go() { go_ = true; }
    // Ends it and joins the threads; their results in the order of the clients.
    std::vector<ThreadResult> stop();

private:
    struct Pair {
        std::atomic<std::int64_t> backlog{0}; // bytes put and not yet fetched
    };

    void drive(std::size_t index, LoadClient& client);

    const std::int64_t eventBytes_;
    std::vector<Pair> pairs_;
    std::vector<ThreadResult> measured_;
    std::atomic<std::size_t> consumersReady_{0};
    std::atomic<std::size_t> prepared_{0};
    std::atomic<bool> go_{false};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A thread's result as one line of text, and back: what a client process hands its parent.
std::string toLine(const ThreadResult& result);
ThreadResult fromLine(const std::string& line);

} // namespace Velmora::Net::VmQuorvane::Bench

#endif
