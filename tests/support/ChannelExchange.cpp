/*
 * Drives one request through the C channel functions and gathers what came back into an
 * ExchangeResult. Blocks are built first, then runExchange sends the block, answers the hand-shake
 * with the body and reads pieces until the channel reports the end. Failures come back as a code
 * and text beside the progress made so far.
 */
#include "tests/support/ChannelExchange.h"

#include <algorithm>
#include <cstdlib>

#include <vmqrv/VmQrvBinding.h>

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

constexpr std::size_t chunkSize = 4098;
constexpr int pieceSize = 16384;
constexpr int maxReceives = 1 << 17; // bounds every answer loop: 2 GiB in pieces

// Works on a copy of the partial result, so hand-shakes and pieces gathered before the failure
// survive.
ExchangeResult failed(ExchangeResult result, int code) {
    const char* text = nullptr;
    VmQrv_GetLastError(&text);
    result.code = code;
    result.error = text == nullptr ? "(no text)" : text;
    return result;
}

} // namespace

std::string headerBlock(const std::map<std::string, std::string>& headers) {
    std::string block;
    for (const auto& [name, value] : headers) {
        block += name + "=" + value + "\r\n";
    }
    // The extra line break closes the block: one header A with value 1 gives "A=1\r\n\r\n", and no
    // headers give "\r\n".
    return block + "\r\n";
}

std::string operationBlock(const std::string& operation, const std::string& serverId,
                           const std::string& clientId) {
    std::map<std::string, std::string> headers = {{"Service-Name", "VmQRVRequest"},
                                                  {"Operation-Name", operation},
                                                  {"Log-Correlation-ID", "channel-test"}};
    // Other operations carry both identity headers, even when the values are empty.
    if (operation != "getStatus") {
        headers["Server-ID"] = serverId;
        headers["Client-ID"] = clientId;
    }
    return headerBlock(headers);
}

int initChannel() {
    return VmQrv_Init(std::malloc, std::free);
}

ExchangeResult runExchange(const std::string& block, const std::string& body, Finish finish) {
    ExchangeResult result;
    static thread_local char buffer[pieceSize];
    if (const int code = VmQrv_SendNoAck(block.c_str()); code < 0) {
        return failed(result, code);
    }
    VmQrv_SendEOF();
    int handshake = VmQrv_Receive(buffer);
    // Each 19 triggers a full resend of the body, at most four times; a fifth 19 leaves the loop
    // and is stored as the final hand-shake.
    for (int round = 0; handshake == 19 && round < 4; ++round) {
        result.handshakes.push_back(handshake);
        // A 10000-byte body goes out as 4098, 4098 and 1804 bytes; an empty one sends just the
        // EOF.
        for (std::size_t offset = 0; offset < body.size(); offset += chunkSize) {
            const std::string chunk = body.substr(offset, chunkSize);
            if (const int code = VmQrv_SendNoAck(chunk.c_str()); code < 0) {
                return failed(result, code);
            }
        }
        if (const int code = VmQrv_SendEOF(); code < 0) {
            return failed(result, code);
        }
        handshake = VmQrv_Receive(buffer);
    }
    // Here even -1 is a failure; it means a normal end only while the answer is being read.
    if (handshake < 0) {
        return failed(result, handshake);
    }
    result.handshakes.push_back(handshake);
    for (int i = 0; i < maxReceives; ++i) {
        const int n = VmQrv_Receive(buffer);
        if (n == -1) {
            if (finish == Finish::complete) {
                VmQrv_Complete();
            }
            return result;
        }
        if (n < -1) {
            return failed(result, n);
        }
        result.pieces.push_back(n);
        // pieces keeps the reported size, while the append is capped so it never reads past the
        // buffer.
        result.answer.append(buffer, static_cast<std::size_t>(std::min(n, pieceSize)));
        if (finish == Finish::firstPiece) {
            return result;
        }
    }
    // Positive, so it can't be confused with the negative codes passed to failed().
    result.code = 1;
    result.error = "the answer did not end";
    return result;
}

} // namespace Velmora::Net::VmQuorvane::Testing
