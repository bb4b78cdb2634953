#include "service/RecordedAnswers.h"

#include <algorithm>

namespace Velmora::Net::VmQuorvane::Service {

void RecordedAnswers::expire(std::deque<Answer>& answers, Clock::time_point now) const {
    while (!answers.empty() && now - answers.front().recorded >= age_) {
        answers.pop_front();
    }
}

void RecordedAnswers::sweep(Clock::time_point now) {
    if (now - lastSweep_ < age_) {
        return;
    }
    lastSweep_ = now;
    for (auto entry = answers_.begin(); entry != answers_.end();) {
        expire(entry->second, now);
        entry = entry->second.empty() ? answers_.erase(entry) : std::next(entry);
    }
}

std::optional<std::string> RecordedAnswers::find(const std::string& serverId,
                                                 const std::string& clientId, std::uint32_t id,
                                                 std::uint64_t digest) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = answers_.find(Key{serverId, clientId});
    if (entry == answers_.end()) {
        return std::nullopt;
    }
    expire(entry->second, Clock::now());
    const auto found =
        std::find_if(entry->second.begin(), entry->second.end(), [&](const Answer& answer) {
            return answer.id == id && answer.digest == digest;
        });
    if (found == entry->second.end()) {
        return std::nullopt;
    }
    return found->text;
}

void RecordedAnswers::record(const std::string& serverId, const std::string& clientId,
                             std::uint32_t id, std::uint64_t digest, std::string answer) {
    if (perClient_ == 0) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    sweep(now);
    std::deque<Answer>& answers = answers_[Key{serverId, clientId}];
    expire(answers, now);
    while (answers.size() >= perClient_) {
        answers.pop_front();
    }
    answers.push_back(Answer{id, digest, now, std::move(answer)});
}

} // namespace Velmora::Net::VmQuorvane::Service
