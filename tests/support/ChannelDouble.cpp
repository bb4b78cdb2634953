/*
 * Plays the message channel in-process: the C functions at the end forward to one shared object,
 * which records the call first and then answers from a script. Tests queue results beforehand, the
 * code under test consumes them front to back, and the recorded calls can be inspected afterwards.
 * Scripts and records live as long as the process, so a test that must not see leftovers has to
 * call reset() first.
 */
#include "tests/support/ChannelDouble.h"

#include <algorithm>
#include <cstring>

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

// Equals the receive buffer size in ChannelExchange.cpp; receive() copies whole pieces without a
// bounds check, so larger ones would overrun that buffer.
constexpr std::size_t pieceSize = 16384;

// Takes the queue by reference because each scripted result is used up by one call; an empty queue
// keeps yielding the fallback.
int next(std::deque<int>& results, int fallback) {
    if (results.empty()) {
        return fallback;
    }
    const int result = results.front();
    results.pop_front();
    return result;
}

} // namespace

ChannelDouble& ChannelDouble::instance() {
    static ChannelDouble channel;
    return channel;
}

// Assigning a fresh object also drops the stored allocator pair and the text behind pointers that
// getLastError() handed out.
void ChannelDouble::reset() {
    *this = ChannelDouble();
}

void ChannelDouble::scriptReceive(int result, const std::string& bytes) {
    receiveResults_.push_back({result, bytes});
}

void ChannelDouble::scriptAnswer(const std::string& answer) {
    // 40000 bytes become pieces of 16384, 16384 and 7232; an empty answer queues only the closing
    // -1.
    for (std::size_t offset = 0; offset < answer.size(); offset += pieceSize) {
        const std::string piece = answer.substr(offset, pieceSize);
        scriptReceive(static_cast<int>(piece.size()), piece);
    }
    scriptReceive(-1);
}

void ChannelDouble::scriptExchange(const std::string& answer) {
    // For runExchange, 19 asks for the body and 20, being anything but 19, ends the hand-shake.
    scriptReceive(19);
    scriptReceive(20);
    scriptAnswer(answer);
}

void ChannelDouble::scriptLastError(std::optional<std::string> text, int status) {
    lastErrors_.push_back({std::move(text), status});
}

std::vector<std::string> ChannelDouble::functions() const {
    std::vector<std::string> names;
    for (const ChannelCall& call : recorded_) {
        names.push_back(call.function);
    }
    return names;
}

std::vector<std::string> ChannelDouble::sentTexts() const {
    std::vector<std::string> texts;
    for (const ChannelCall& call : recorded_) {
        if (call.function == "VmQrv_SendNoAck") {
            texts.push_back(call.text);
        }
    }
    return texts;
}

int ChannelDouble::count(const std::string& function) const {
    return static_cast<int>(
        std::count_if(recorded_.begin(), recorded_.end(),
                      [&](const ChannelCall& c) { return c.function == function; }));
}

void ChannelDouble::record(const char* function, const char* text) {
    recorded_.push_back({function, text});
}

int ChannelDouble::init(VmQrvAllocFn allocate, VmQrvFreeFn release) {
    record("VmQrv_Init");
    lastAllocate_ = allocate;
    lastRelease_ = release;
    return next(initResults_, 0);
}

int ChannelDouble::term() {
    record("VmQrv_Term");
    return next(termResults_, 0);
}

int ChannelDouble::sendNoAck(const char* text) {
    // A std::string must not be built from a null pointer, so null is recorded as empty text.
    record("VmQrv_SendNoAck", text != nullptr ? text : "");
    return next(sendResults_, 1);
}

int ChannelDouble::sendEOF() {
    record("VmQrv_SendEOF");
    return next(sendEofResults_, 0);
}

int ChannelDouble::receive(char* buffer) {
    record("VmQrv_Receive");
    if (receiveResults_.empty()) {
        return -1;
    }
    const Received received = receiveResults_.front();
    receiveResults_.pop_front();
    // The length comes from the scripted bytes, not from the result, so codes such as 19 can be
    // returned with nothing copied.
    std::memcpy(buffer, received.bytes.data(), received.bytes.size());
    return received.result;
}

int ChannelDouble::complete() {
    record("VmQrv_Complete");
    return 0;
}

int ChannelDouble::getLastError(const char** text) {
    record("VmQrv_GetLastError");
    if (lastErrors_.empty()) {
        return 0;
    }
    const LastError lastError = lastErrors_.front();
    lastErrors_.pop_front();
    // Without a text the caller's pointer stays untouched, so callers should preset it.
    if (lastError.text) {
        // Kept in a member because the local copy dies on return; the pointer holds until the next
        // scripted text or reset().
        lastErrorText_ = *lastError.text;
        *text = lastErrorText_.c_str();
    }
    return lastError.status;
}

} // namespace Velmora::Net::VmQuorvane::Testing

using Velmora::Net::VmQuorvane::Testing::ChannelDouble;

extern "C" {

int VmQrv_Init(VmQrvAllocFn allocate, VmQrvFreeFn release) {
    return ChannelDouble::instance().init(allocate, release);
}

int VmQrv_Term(void) {
    return ChannelDouble::instance().term();
}

int VmQrv_SendNoAck(const char* text) {
    return ChannelDouble::instance().sendNoAck(text);
}

int VmQrv_SendEOF(void) {
    return ChannelDouble::instance().sendEOF();
}

int VmQrv_Receive(char* buffer) {
    return ChannelDouble::instance().receive(buffer);
}

int VmQrv_Complete(void) {
    return ChannelDouble::instance().complete();
}

int VmQrv_GetLastError(const char** text) {
    return ChannelDouble::instance().getLastError(text);
}
}
