/*
 * Drives producer and consumer clients in pairs, one thread each, and measures their requests
 * within a window that the caller opens and closes. The constructor waits until every thread has
 * prepared, go() lets them loop over requests, and stop() ends the loops and returns the results.
 * The threads of a pair share a byte backlog that holds the producer back. Results can also be
 * turned into a line of text and back.
 */
#include "LoadRun.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>
#include <stdexcept>

#include "Processes.h"

namespace Velmora::Net::VmQuorvane::Bench {

namespace {

using Clock = std::chrono::steady_clock;

// How many bytes a producer may be ahead of its consumer before it waits: the queues stay short,
// whichever side is faster.
constexpr std::int64_t backlogWindow = 1 << 20;

} // namespace

// The threads keep references to the clients, which must outlive them, and the clients must be
// even in number: 5 would give 2 pairs, none for client 4. Each thread writes only its own element
// of measured_, sized beforehand, so the results need no lock.
LoadRun::LoadRun(const std::vector<std::unique_ptr<LoadClient>>& clients, std::size_t eventBytes)
    : eventBytes_(static_cast<std::int64_t>(eventBytes)), pairs_(clients.size() / 2),
      measured_(clients.size()) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
        threads_.emplace_back([this, i, &client = *clients[i]] { drive(i, client); });
    }
    while (prepared_.load() < clients.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LoadRun::~LoadRun() {
    if (!threads_.empty()) {
        // The window has to open first: a thread still waiting for go_ does not look at stop_, and
        // the join would never end.
        go_ = true;
        stop();
    }
}

std::vector<ThreadResult> LoadRun::stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
    return std::move(measured_);
}

void LoadRun::drive(std::size_t index, LoadClient& client) {
    ThreadResult& mine = measured_[index];
    Pair& pair = pairs_[index / 2];
    const bool producer = index % 2 == 1;
    try {
        while (producer && consumersReady_.load() < pairs_.size()) {
            std::this_thread::yield();
        }
        client.prepare();
    } catch (const std::exception& failure) {
        mine.failure = failure.what();
    } catch (...) {
        mine.failure = "a library exception";
    }
    // Counted even when prepare() failed; otherwise the producers and the constructor would wait
    // forever.
    if (!producer) {
        ++consumersReady_;
    }
    ++prepared_;
    while (!go_.load()) {
        std::this_thread::yield();
    }
    if (!mine.failure.empty()) {
        return;
    }
    mine.latencies.reserve(1 << 16);
    const double cpuStart = threadCpuSeconds();
    try {
        while (!stop_.load(std::memory_order_relaxed)) {
            // With 1024-byte events, 1024 unfetched ones just fill the window; the 1025th exceeds
            // it and the producer sleeps until the consumer catches up.
            if (producer && pair.backlog.load(std::memory_order_relaxed) > backlogWindow) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                continue;
            }
            const auto start = Clock::now();
            const std::uint64_t events = client.request();
            // Capped at UINT32_MAX, about 4.29 s in nanoseconds, instead of wrapping round to a
            // small latency.
            mine.latencies.push_back(static_cast<std::uint32_t>(
                std::min<std::int64_t>(UINT32_MAX, (Clock::now() - start).count())));
            ++mine.requests;
            mine.events += events;
            // Signed, because a consumer may fetch and subtract an event before its producer has
            // added it.
            pair.backlog +=
                producer ? eventBytes_ : -static_cast<std::int64_t>(events) * eventBytes_;
        }
    } catch (const std::exception& failure) {
        mine.failure = failure.what();
    } catch (...) {
        mine.failure = "a library exception";
    }
    mine.cpuSeconds = threadCpuSeconds() - cpuStart;
}

// requests events cpu-seconds latency-count latency... failure-text (to the end of the line).
std::string toLine(const ThreadResult& result) {
    std::ostringstream out;
    // 17 significant digits let a double come back unchanged.
    out.precision(17);
    out << result.requests << ' ' << result.events << ' ' << result.cpuSeconds << ' '
        << result.latencies.size();
    for (const std::uint32_t latency : result.latencies) {
        out << ' ' << latency;
    }
    out << ' ';
    for (const char c : result.failure) {
        out << (c == '\n' || c == '\r' ? ' ' : c);
    }
    return out.str();
}

ThreadResult fromLine(const std::string& line) {
    std::istringstream in(line);
    ThreadResult result;
    std::size_t count = 0;
    if (!(in >> result.requests >> result.events >> result.cpuSeconds >> count)) {
        throw std::runtime_error("a client process wrote an unreadable result");
    }
    result.latencies.resize(count);
    for (std::uint32_t& latency : result.latencies) {
        in >> latency;
    }
    // Drops the single blank that toLine puts before the failure text, which is empty for a run
    // without failure.
    in.get();
    std::getline(in, result.failure);
    return result;
}

} // namespace Velmora::Net::VmQuorvane::Bench
