#ifndef VMQRV_SERVICE_RECORDEDANSWERS_H
#define VMQRV_SERVICE_RECORDEDANSWERS_H

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace Velmora::Net::VmQuorvane::Service {

// The answers of the latest requests with an ID of each client, for the memory store: at most
// `perClient` of them per client, none older than `age`. They outlive the client's registration
// (the repeat of an unregistration gets its answer) and end with the window. Safe to call from
// several threads; the caller makes a look-up and the record that follows it one step (under the
// lock of the client's group). Split into shards by server ID, each of its own lock, so that
// requests of different server IDs rarely meet here.
class RecordedAnswers {
public:
    using Clock = std::chrono::steady_clock;

    RecordedAnswers(std::size_t perClient, std::chrono::milliseconds age)
        : perClient_(perClient), age_(age) {}

    // The answer recorded for this ID and digest of the client, if it is still held.
    std::optional<std::string> find(const std::string& serverId, const std::string& clientId,
                                    std::uint32_t id, std::uint64_t digest);
    void record(const std::string& serverId, const std::string& clientId, std::uint32_t id,
                std::uint64_t digest, std::string answer);

private:
    struct Answer {
        std::uint32_t id;
        std::uint64_t digest;
        Clock::time_point recorded;
        std::string text;
    };
    using Key = std::pair<std::string, std::string>;

    struct alignas(64) Shard {
        std::mutex mutex;
        std::map<Key, std::deque<Answer>> answers;
        Clock::time_point lastSweep = Clock::now();
    };
    static constexpr std::size_t shardCount = 64;

    Shard& shardOf(const std::string& serverId);
    // Drops the answers older than the window: of one client, or of every client of a shard at
    // most once per window.
    void expire(std::deque<Answer>& answers, Clock::time_point now) const;
    void sweep(Shard& shard, Clock::time_point now) const;

    const std::size_t perClient_;
    const std::chrono::milliseconds age_;
    std::array<Shard, shardCount> shards_;
};

} // namespace Velmora::Net::VmQuorvane::Service

#endif
