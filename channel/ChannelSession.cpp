/*
 * Gathers a request in memory, passes it to the service in one step and hands the answer back in
 * pieces, with phase_ deciding which call is allowed next. sendText() opens an exchange through
 * begin(), which is where new settings are picked up and the link is made or replaced. In every
 * phase but idle link_ is set, and the other methods use it unchecked. Failures go through fail(),
 * which drops the exchange but keeps the link, so the next sendText() starts afresh.
 */
#include "channel/ChannelSession.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "channel/EmbeddedLink.h"
#include "channel/SocketLink.h"
#include "channel/Trace.h"
#include "wire/BufferLimits.h"
#include "wire/ChannelCalls.h"
#include "wire/EndpointList.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Channel {

namespace FailureCode = Wire::FailureCode;

namespace {

// Empties a buffer, giving back its memory when it grew large.
void release(std::string& buffer) {
    // clear() keeps the capacity, and a session lives as long as its thread, so one huge answer
    // would hold its memory until then. Swapping with a temporary frees it.
    if (buffer.capacity() > Wire::keptBufferCapacity) {
        std::string().swap(buffer);
    } else {
        buffer.clear();
    }
}

} // namespace

ChannelSession& ChannelSession::current() {
    thread_local ChannelSession session;
    return session;
}

// Leaves link_, settings_ and lastError_ alone: the connection outlives the exchange.
void ChannelSession::reset() {
    phase_ = Phase::idle;
    release(header_);
    release(body_);
    release(answer_);
    answerOffset_ = 0;
}

// Success never clears lastError_, so the text is meaningful only right after a failing call.
int ChannelSession::fail(int code, std::string text) {
    reset();
    lastError_ = std::move(text);
    return code;
}

// What the exchange waits for in a phase, for the message of a call out of order.
const char* ChannelSession::awaited(Phase phase) {
    switch (phase) {
    case Phase::idle:
        return "no exchange is in progress";
    case Phase::header:
        return "the header block has not been ended with VmQrv_SendEOF";
    case Phase::headerSent:
        return "the hand-shake has not been received after the header block";
    case Phase::body:
        return "the body has not been ended with VmQrv_SendEOF";
    case Phase::bodySent:
        return "the answer has not been received after the body";
    case Phase::answer:
        return "the answer has not been read to its end";
    case Phase::answerEnd:
        return "the exchange has not been completed with VmQrv_Complete";
    }
    return "the exchange is in an unknown phase";
}

int ChannelSession::outOfOrder(const char* call) {
    // The message is built before fail() resets phase_ to idle. VmQrv_Complete during the answer
    // thus reports that the answer has not been read to its end. The misplaced call also ends the
    // exchange.
    return fail(FailureCode::outOfOrder,
                std::string(call) + " called out of order: " + awaited(phase_));
}

// Starts an exchange with the settings of the latest VmQrv_Init and, when they differ from those
// of the link, a link for them (a kept connection to another endpoint is dropped).
int ChannelSession::begin() {
    reset();
    refreshSettings(settingsGeneration_, settings_);
    if (!settings_.fault.empty()) {
        return fail(FailureCode::badSettings, settings_.fault);
    }
    if (!link_ || !(settings_.settings == linkSettings_)) {
        // The old link is gone before the new one is built. Should a constructor throw, link_
        // stays null and the next begin() tries again.
        link_.reset();
        const Settings& settings = settings_.settings;
        if (settings.embedded()) {
            link_ = std::make_unique<EmbeddedLink>();
        } else {
            link_ = std::make_unique<SocketLink>(settings);
        }
        linkSettings_ = settings;
    }
    phase_ = Phase::header;
    return 0;
}

int ChannelSession::sendText(const char* text) {
    if (text == nullptr) {
        return fail(FailureCode::nullText, "VmQrv_SendNoAck called with a null text");
    }
    // This includes headerSent: text sent before the hand-shake is received starts a new header
    // block, and the one gathered is lost.
    if (phase_ != Phase::header && phase_ != Phase::body) {
        // A new header block; an exchange left unfinished is abandoned unacknowledged.
        if (const int code = begin(); code != 0) {
            return code;
        }
    }
    const bool inHeader = phase_ == Phase::header;
    std::string& target = inHeader ? header_ : body_;
    const std::size_t limit = inHeader ? link_->headerBlockLimit() : link_->bodyLimit();
    const std::size_t length = std::strlen(text);
    // Subtracting avoids overflow in the sum, and earlier appends passed the same test, so the
    // gathered size is within the limit. With a limit of 100 and 90 gathered, 10 more bytes fit
    // and 11 fail.
    if (length > limit - target.size()) {
        return fail(FailureCode::overLimit,
                    std::string(inHeader ? "header block" : "request body") + " exceeds " +
                        std::to_string(limit) + " bytes, the limit of " +
                        Wire::endpointListText(linkSettings_.endpoints));
    }
    target.append(text, length);
    return 1;
}

int ChannelSession::sendEnd() {
    // Only the phase moves here. A body may be ended without any text, but a header block needs at
    // least one sendText(), even an empty one, to open the exchange.
    if (phase_ == Phase::header) {
        phase_ = Phase::headerSent;
        return 0;
    }
    if (phase_ == Phase::body) {
        phase_ = Phase::bodySent;
        return 0;
    }
    return outOfOrder("VmQrv_SendEOF");
}

int ChannelSession::receive(char* buffer) {
    if (buffer == nullptr) {
        return fail(FailureCode::nullText, "VmQrv_Receive called with a null buffer");
    }
    switch (phase_) {
    case Phase::headerSent:
        phase_ = Phase::body;
        return Wire::sendBody;
    case Phase::bodySent: {
        // The answer comes into the memory kept from earlier answers.
        const auto start = std::chrono::steady_clock::now();
        Outcome outcome = link_->exchange(header_, body_, answer_);
        // Recorded before fail() or release() empties the buffers whose sizes it adds up; a failed
        // exchange counts no answer bytes.
        Trace::record(TraceEntry{header_, link_->endpointText(), header_.size() + body_.size(),
                                 outcome.code == 0 ? answer_.size() : 0,
                                 std::chrono::steady_clock::now() - start, outcome.code});
        if (outcome.code != 0) {
            return fail(outcome.code, std::move(outcome.text));
        }
        release(header_);
        release(body_);
        answerOffset_ = 0;
        phase_ = Phase::answer;
        return Wire::answered;
    }
    case Phase::answer: {
        // The buffer must have room for answerPieceSize bytes; no terminating zero is written. An
        // answer of two and a half pieces gives two full ones, a half one, then answerEnd; an
        // empty answer gives answerEnd at once.
        const std::size_t piece = std::min(Wire::answerPieceSize, answer_.size() - answerOffset_);
        if (piece == 0) {
            phase_ = Phase::answerEnd;
            return Wire::answerEnd;
        }
        std::memcpy(buffer, answer_.data() + answerOffset_, piece);
        answerOffset_ += piece;
        return static_cast<int>(piece);
    }
    // Reading on after answerEnd lands here too, and the exchange can then no longer be completed.
    default:
        return outOfOrder("VmQrv_Receive");
    }
}

int ChannelSession::complete() {
    if (phase_ != Phase::answerEnd) {
        return outOfOrder("VmQrv_Complete");
    }
    // Reset first, so the session is idle whether or not the acknowledgement succeeds; link_
    // survives it.
    reset();
    Outcome outcome = link_->acknowledge();
    if (outcome.code != 0) {
        return fail(outcome.code, std::move(outcome.text));
    }
    return 0;
}

int ChannelSession::close() {
    reset();
    link_.reset();
    return 0;
}

} // namespace Velmora::Net::VmQuorvane::Channel
