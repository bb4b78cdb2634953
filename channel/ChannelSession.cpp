#include "channel/ChannelSession.h"

#include "channel/EmbeddedTransport.h"
#include "channel/SocketTransport.h"
#include "service/FailureCode.h"

#include <algorithm>
#include <cstring>

namespace Velmora::Net::VmQuorvane::Channel {

namespace FailureCode = Service::FailureCode;

namespace {

constexpr int handshakeSendBody = 19;
constexpr int handshakeAnswered = 20;
constexpr int answerEnd = -1;
constexpr std::size_t keptCapacity = std::size_t{4} << 20;

// Empties a buffer, giving back its memory when it grew large.
void release(std::string& buffer) {
    if (buffer.capacity() > keptCapacity) {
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

void ChannelSession::reset() {
    phase_ = Phase::idle;
    release(header_);
    release(body_);
    release(answer_);
    answerOffset_ = 0;
}

int ChannelSession::fail(int code, std::string text) {
    reset();
    lastError_ = std::move(text);
    return code;
}

int ChannelSession::outOfOrder(const char* call) {
    static const char* const phaseNames[] = {
        "no exchange is in progress",
        "the header block has not been ended with VmQrv_SendEOF",
        "the hand-shake has not been received after the header block",
        "the body has not been ended with VmQrv_SendEOF",
        "the answer has not been received after the body",
        "the answer has not been read to its end",
        "the exchange has not been completed with VmQrv_Complete"};
    return fail(FailureCode::outOfOrder, std::string(call) + " called out of order: " +
                                             phaseNames[static_cast<int>(phase_)]);
}

// Starts an exchange: picks up the settings and, when they changed, a transport for them.
int ChannelSession::begin() {
    reset();
    Settings settings;
    if (std::string fault = readSettings(settings); !fault.empty()) {
        return fail(FailureCode::badSettings, std::move(fault));
    }
    if (!transport_ || !(settings == settings_)) {
        transport_.reset();
        if (settings.endpoint.kind == Service::Endpoint::Kind::embedded) {
            transport_ = std::make_unique<EmbeddedTransport>();
        } else {
            transport_ = std::make_unique<SocketTransport>(settings.endpoint, settings.timeout);
        }
        settings_ = settings;
    }
    phase_ = Phase::header;
    return 0;
}

int ChannelSession::sendText(const char* text) {
    if (text == nullptr) {
        return fail(FailureCode::nullText, "VmQrv_SendNoAck called with a null text");
    }
    if (phase_ != Phase::header && phase_ != Phase::body) {
        // A new header block; an exchange left unfinished is abandoned unacknowledged.
        if (const int code = begin(); code != 0) {
            return code;
        }
    }
    const bool inHeader = phase_ == Phase::header;
    std::string& target = inHeader ? header_ : body_;
    const std::size_t limit = inHeader ? transport_->maxHeaderBytes() : transport_->maxBodyBytes();
    const std::size_t length = std::strlen(text);
    if (length > limit - target.size()) {
        return fail(FailureCode::overLimit,
                    std::string(inHeader ? "header block" : "request body") + " exceeds " +
                        std::to_string(limit) + " bytes, the limit of " +
                        settings_.endpoint.text());
    }
    target.append(text, length);
    return 1;
}

int ChannelSession::sendEnd() {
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
        return handshakeSendBody;
    case Phase::bodySent: {
        Outcome outcome = transport_->exchange(header_, body_);
        if (outcome.code != 0) {
            return fail(outcome.code, std::move(outcome.text));
        }
        release(header_);
        release(body_);
        answer_ = std::move(outcome.text);
        answerOffset_ = 0;
        phase_ = Phase::answer;
        return handshakeAnswered;
    }
    case Phase::answer: {
        const std::size_t piece = std::min<std::size_t>(pieceSize, answer_.size() - answerOffset_);
        if (piece == 0) {
            phase_ = Phase::answerEnd;
            return answerEnd;
        }
        std::memcpy(buffer, answer_.data() + answerOffset_, piece);
        answerOffset_ += piece;
        return static_cast<int>(piece);
    }
    default:
        return outOfOrder("VmQrv_Receive");
    }
}

int ChannelSession::complete() {
    if (phase_ != Phase::answerEnd) {
        return outOfOrder("VmQrv_Complete");
    }
    reset();
    Outcome outcome = transport_->acknowledge();
    if (outcome.code != 0) {
        return fail(outcome.code, std::move(outcome.text));
    }
    return 0;
}

int ChannelSession::close() {
    reset();
    transport_.reset();
    return 0;
}

} // namespace Velmora::Net::VmQuorvane::Channel
