/*
 * Splits one answer frame into rounds of buffers for gathered writes. After start(), the caller
 * alternates gather(), a write of round() and written() until gatheredAll() holds and the round is
 * empty, then calls clear(). The buffers point into header_, text_, the events and staging_, so a
 * round has to be written out before the next gather(), which resets staging_.
 */
#include "server/AnswerRounds.h"

#include <string_view>
#include <utility>

namespace Velmora::Net::VmQuorvane::Server {

void AnswerRounds::start(Wire::FrameType type, std::uint32_t value, std::string text,
                         std::vector<Service::EventRef> events) {
    text_ = std::move(text);
    events_ = std::move(events);
    // The header goes out first and announces the length of all that follows, so the sizes are
    // summed before any round is gathered.
    std::size_t size = text_.size();
    for (const Service::EventRef& event : events_) {
        size += event->bytes().size();
    }
    header_ = Wire::encode(Wire::FrameHeader{type, static_cast<std::uint32_t>(size), 0, value});
    next_ = 0;
}

bool AnswerRounds::gather() {
    round_.clear();
    staging_.clear();
    bool allocated = false;
    const std::size_t pieces = 2 + events_.size();
    std::size_t stagingStart = std::string::npos;
    while (next_ < pieces && round_.size() < piecesPerRound) {
        const std::string_view piece =
            next_ == 0
                ? std::string_view(reinterpret_cast<const char*>(header_.data()), header_.size())
            : next_ == 1 ? std::string_view(text_)
                         : events_[next_ - 2]->bytes();
        if (piece.size() <= stagedEventBytes && next_ >= 2) {
            if (staging_.size() + piece.size() > stagingCapacity) {
                break;
            }
            // Reserved in full at the first small event, so that later rounds append without
            // allocating and true is returned just for a new buffer.
            if (staging_.capacity() < stagingCapacity) {
                staging_.reserve(stagingCapacity);
                allocated = true;
            }
            // The first small event claims a slot in the round; the slot is filled after the loop,
            // when the size of staging_ is final.
            if (stagingStart == std::string::npos) {
                stagingStart = round_.size();
                round_.emplace_back();
            }
            staging_ += piece;
        } else if (!piece.empty()) {
            // With events of 1 KB, 2 KB and 10 KB, the first two share the staging buffer and end
            // the round; the third opens the next one, since next_ has not moved past it.
            if (stagingStart != std::string::npos) {
                break; // the staged events go first, in their order
            }
            round_.emplace_back(piece.data(), piece.size());
        }
        ++next_;
    }
    if (stagingStart != std::string::npos) {
        round_[stagingStart] = asio::buffer(staging_);
    }
    return allocated;
}

void AnswerRounds::written(std::size_t written) {
    std::size_t first = 0;
    while (written != 0 && first < round_.size()) {
        // For buffers of 16 and 100 bytes and 50 written, the first is used up and the second
        // loses 34, which leaves 66 to send.
        const std::size_t taken = std::min(written, round_[first].size());
        round_[first] += taken;
        written -= taken;
        if (round_[first].size() == 0) {
            ++first;
        }
    }
    round_.erase(round_.begin(), round_.begin() + static_cast<std::ptrdiff_t>(first));
}

void AnswerRounds::clear() {
    // next_ stays as it is: at 2 or more after a full answer, it keeps gatheredAll() true with
    // events_ empty.
    text_.clear();
    events_.clear();
    round_.clear();
}

} // namespace Velmora::Net::VmQuorvane::Server
