/*
 * Runs one exchange with the service over the channel in a fixed order of calls. execute() sends
 * the sorted headers as one UTF-8 block, then follows the hand-shake codes, calling
 * sendRequestStream() when the body is asked for, until the answer can be read piece by piece. The
 * hand-shake and the answer share one receive buffer, so a piece must be copied out before the
 * next VmQrv_Receive. Failure codes become exceptions through throwChannelError, and an exception
 * ends the exchange at that point.
 */
#include "transport/VmQRVRequest.h"

#include <algorithm>
#include <limits>

#include <vmqrv/Exception.h>
#include <vmqrv/VmQrvBinding.h>

#include "transport/AnswerBuffer.h"
#include "transport/ChannelError.h"
#include "transport/Utf8.h"
#include "transport/Utf8ConversionException.h"

namespace Velmora::Net::VmQuorvane::Client {

namespace {

// Two passes of find, each a memchr: find_first_of tests each byte against the set in a call of
// its own.
bool holdsLineBreak(const std::string& text) {
    return text.find('\r') != std::string::npos || text.find('\n') != std::string::npos;
}

// The text with carriage returns and line feeds spelt out, for messages.
std::string printable(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        shown += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    }
    return shown;
}

} // namespace

VmQRVRequest::VmQRVRequest() : receiveBuffer(new char[receiveBufferSize]) {
    headers.reserve(typicalHeaderCount);
}

VmQRVRequest::~VmQRVRequest() = default;

void VmQRVRequest::addHeader(const char* name, const char* value) {
    // Kept in the order of their names, the order of the header block.
    const auto place =
        std::lower_bound(headers.begin(), headers.end(), name,
                         [](const std::pair<std::string, std::string>& header, const char* key) {
                             return header.first.compare(key) < 0;
                         });
    // lower_bound stops at the first name not less than the new one, so an equal name, if stored,
    // is exactly here. With A and C stored, B goes in between them, while a second C changes
    // nothing.
    if (place == headers.end() || place->first != name) {
        headers.emplace(place, name, value);
    }
}

void VmQRVRequest::setRequestStream(std::istream* stream) {
    // body_ may point into streamBody_, so both are cleared together; a null stream then leaves no
    // body, and execute() throws before its first channel call.
    streamBody_.reset();
    body_ = nullptr;
    if (stream != nullptr) {
        body_ = &streamBody_.emplace(*stream);
    }
}

void VmQRVRequest::setRequestBody(RequestBody* body) {
    streamBody_.reset();
    body_ = body;
}

std::string VmQRVRequest::execute() {
    if (body_ == nullptr) {
        throw VmQRVProtocolException("Failed to read the request stream.");
    }
    sendHeaderBlock();
    int code = VmQrv_Receive(receiveBuffer.get());
    while (code != Wire::answered && code > 0) {
        if (code != Wire::sendBody) {
            throw VmQRVProtocolException("The channel answered the request with the unexpected "
                                         "hand-shake code " +
                                         std::to_string(code) + ".");
        }
        code = sendRequestStream();
    }
    if (code < 0) {
        throwChannelError(code);
    }
    return readAnswer();
}

std::string VmQRVRequest::buildHeaderBlock() {
    // Two bytes for the closing blank line, and three more per header for the equals sign and the
    // line break: A with value b gives 2 + 1 + 1 + 3 = 7. A value of "null" makes the sum an upper
    // bound.
    std::size_t size = 2;
    for (const auto& [name, value] : headers) {
        // A line break inside a name or value would end its line early and make the rest read as a
        // further header.
        if (holdsLineBreak(name)) {
            throw VmQRVProtocolException("The header name \"" + printable(name) +
                                         "\" holds a carriage return or line feed.");
        }
        // The name has passed its own test by now, so the message can show it as it is.
        if (holdsLineBreak(value)) {
            throw VmQRVProtocolException("The value of the header \"" + name +
                                         "\" holds a carriage return or line feed.");
        }
        size += name.size() + value.size() + 3;
    }
    std::string block;
    block.reserve(size);
    for (const auto& [name, value] : headers) {
        block += name;
        block += '=';
        // Kept: a value of exactly "null" goes out empty; callers rely on it.
        if (value != "null") {
            block += value;
        }
        block += "\r\n";
    }
    block += "\r\n";
    return block;
}

void VmQRVRequest::sendHeaderBlock() {
    const std::string block = buildHeaderBlock();
    // The conversion takes the length as an int: a longer block would be cut short silently.
    if (block.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw VmQRVRuntimeException("The header block is longer than " +
                                    std::to_string(std::numeric_limits<int>::max()) +
                                    " bytes, the most the channel can be handed.");
    }
    std::string utf8;
    try {
        utf8 = toUtf8(block.data(), static_cast<int>(block.size()));
    } catch (const Utf8ConversionException&) {
        throw VmQRVRuntimeException("Exception occurred while converting to UTF-8 bytes.");
    }
    const int result = VmQrv_SendNoAck(utf8.c_str());
    if (result < 0) {
        throwChannelError(result);
    }
    // Kept unchecked, unlike the end of the body: a failure here is reported by the hand-shake
    // that follows, and callers rely on that order of calls.
    VmQrv_SendEOF();
}

int VmQRVRequest::sendRequestStream() {
    int lastResult = 0;
    for (const char* chunk = body_->nextChunk(); chunk != nullptr; chunk = body_->nextChunk()) {
        lastResult = VmQrv_SendNoAck(chunk);
        // Zero stops the chunks without an exception, and the end of the body is still sent below.
        if (lastResult <= 0) {
            break;
        }
    }
    if (lastResult < 0) {
        throwChannelError(lastResult);
    }
    const int eofResult = VmQrv_SendEOF();
    if (eofResult < 0) {
        throwChannelError(eofResult);
    }
    return VmQrv_Receive(receiveBuffer.get());
}

std::string VmQRVRequest::readAnswer() {
    AnswerBuffer answer;
    for (;;) {
        const int result = VmQrv_Receive(receiveBuffer.get());
        if (result == Wire::answerEnd) {
            break;
        }
        if (result < Wire::answerEnd) {
            throwChannelError(result);
        }
        // Checked before the append, which would otherwise read past the end of the buffer; a
        // piece that fills it exactly is accepted.
        if (result > receiveBufferSize) {
            throw VmQRVProtocolException("The channel reported " + std::to_string(result) +
                                         " answer bytes, more than its receive buffer of " +
                                         std::to_string(receiveBufferSize) + " bytes holds.");
        }
        answer.append(receiveBuffer.get(), static_cast<std::size_t>(result));
    }
    std::string text = answer.take();
    // Reached only after answerEnd was received; an exception above leaves without this call.
    VmQrv_Complete();
    return text;
}

} // namespace Velmora::Net::VmQuorvane::Client
