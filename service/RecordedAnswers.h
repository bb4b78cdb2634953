#ifndef VMQRV_SERVICE_RECORDEDANSWERS_H
#define VMQRV_SERVICE_RECORDEDANSWERS_H

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
                std::uint64_t digest, const std::string& answer);

private:
    // A client's answers are mostly one text again and again (a put answers with the shared
    // clients, which seldom change): an answer equal to the one before shares its text.
    struct Answer {
        std::uint32_t id;
        std::uint64_t digest;
        Clock::time_point recorded;
        std::shared_ptr<const std::string> text;
    };
    using Key = std::pair<std::string, std::string>;
    using KeyView = std::pair<std::string_view, std::string_view>;
    // Looks a client up by views of its IDs, without copying them into a key.
    struct KeyLess {
        using is_transparent = void; // NOLINT(readability-identifier-naming): the standard name
        static KeyView view(const Key& key) { return {key.first, key.second}; }
        static const KeyView& view(const KeyView& key) { return key; }
        template <typename Left, typename Right>
        bool operator()(const Left& left, const Right& right) const {
            return view(left) < view(right);
        }
    };

    struct alignas(64) Shard {
        std::mutex mutex;
        std::map<Key, std::deque<Answer>, KeyLess> answers;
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
