/*
 * Keeps answers so that a repeated request can be given the one recorded for it. record puts an
 * answer at the back of its client's queue and drops aged or surplus ones from the front; find
 * matches ID and digest and returns a copy of the text. Both hold the shard's lock throughout, and
 * expire and sweep rely on it.
 */
#include "service/RecordedAnswers.h"

#include <algorithm>
#include <functional>

namespace Velmora::Net::VmQuorvane::Service {

void RecordedAnswers::expire(std::deque<Answer>& answers, Clock::time_point now) const {
    // The times are read under the shard's lock, so the front is the oldest and the first answer
    // still young ends the loop. An age equal to the window counts as expired, as in find.
    while (!answers.empty() && now - answers.front().recorded >= age_) {
        answers.pop_front();
    }
}

RecordedAnswers::Shard& RecordedAnswers::shardOf(const std::string& serverId) {
    return shards_[std::hash<std::string>{}(serverId) % shardCount];
}

void RecordedAnswers::sweep(Shard& shard, Clock::time_point now) const {
    // Removes the entries of clients that record nothing more, which would otherwise stay in the
    // map.
    if (now - shard.lastSweep < age_) {
        return;
    }
    shard.lastSweep = now;
    for (auto entry = shard.answers.begin(); entry != shard.answers.end();) {
        expire(entry->second, now);
        entry = entry->second.empty() ? shard.answers.erase(entry) : std::next(entry);
    }
}

// A look-up that finds nothing, the usual case, reads no clock: an answer is checked for its age
// only when it matches.
std::optional<std::string> RecordedAnswers::find(const std::string& serverId,
                                                 const std::string& clientId, std::uint32_t id,
                                                 std::uint64_t digest) {
    Shard& shard = shardOf(serverId);
    const std::lock_guard<std::mutex> lock(shard.mutex);
    const auto entry = shard.answers.find(KeyView{serverId, clientId});
    if (entry == shard.answers.end()) {
        return std::nullopt;
    }
    const auto found =
        std::find_if(entry->second.begin(), entry->second.end(), [&](const Answer& answer) {
            return answer.id == id && answer.digest == digest;
        });
    if (found == entry->second.end() || Clock::now() - found->recorded >= age_) {
        return std::nullopt;
    }
    return *found->text;
}

void RecordedAnswers::record(const std::string& serverId, const std::string& clientId,
                             std::uint32_t id, std::uint64_t digest, const std::string& answer) {
    // With a bound of zero the trimming loop below would pop from an empty queue.
    if (perClient_ == 0) {
        return;
    }
    Shard& shard = shardOf(serverId);
    const std::lock_guard<std::mutex> lock(shard.mutex);
    const Clock::time_point now = Clock::now();
    // Comes before the look-up, since the sweep may erase this client's entry.
    sweep(shard, now);
    auto entry = shard.answers.find(KeyView{serverId, clientId});
    if (entry == shard.answers.end()) {
        entry = shard.answers.try_emplace(Key{serverId, clientId}).first;
    }
    std::deque<Answer>& answers = entry->second;
    expire(answers, now);
    std::shared_ptr<const std::string> text = !answers.empty() && *answers.back().text == answer
                                                  ? answers.back().text
                                                  : std::make_shared<const std::string>(answer);
    // With a bound of 3 and 3 held, one goes and the new answer is the third. The string in text
    // survives even if the answer it came from is popped.
    while (answers.size() >= perClient_) {
        answers.pop_front();
    }
    answers.push_back(Answer{id, digest, now, std::move(text)});
}

} // namespace Velmora::Net::VmQuorvane::Service
