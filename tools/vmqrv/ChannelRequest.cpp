#include "ChannelRequest.h"

#include <cstdlib>
#include <memory>

#include <vmqrv/VmQrvBinding.h>

namespace Velmora::Net::VmQuorvane::Cli {

namespace {

// The channel's hand-shake: the body is asked for, the answer has arrived, the answer ends.
constexpr int sendBody = 19;
constexpr int answered = 20;
constexpr int answerEnd = -1;
constexpr int receiveBufferSize = 16384;

} // namespace

std::string lastChannelError() {
    const char* text = nullptr;
    return VmQrv_GetLastError(&text) == 0 && text != nullptr ? text : "";
}

Answer exchange(const std::string& headerBlock) {
    const auto failed = [](int code) { return Answer{code, lastChannelError()}; };
    if (const int code = VmQrv_Init(std::malloc, std::free); code != 0) {
        return failed(code);
    }
    const std::unique_ptr<char[]> buffer(new char[receiveBufferSize]);
    int code = VmQrv_SendNoAck(headerBlock.c_str());
    if (code < 0) {
        return failed(code);
    }
    VmQrv_SendEOF();
    code = VmQrv_Receive(buffer.get());
    if (code == sendBody) {
        if (const int ended = VmQrv_SendEOF(); ended < 0) {
            return failed(ended);
        }
        code = VmQrv_Receive(buffer.get());
    }
    if (code != answered) {
        return code < 0 ? failed(code)
                        : Answer{-1, "the channel answered with the hand-shake code " +
                                         std::to_string(code)};
    }
    Answer answer;
    for (int piece = VmQrv_Receive(buffer.get()); piece != answerEnd;
         piece = VmQrv_Receive(buffer.get())) {
        if (piece < 0) {
            return failed(piece);
        }
        answer.text.append(buffer.get(), static_cast<std::size_t>(piece));
    }
    VmQrv_Complete();
    return answer;
}

} // namespace Velmora::Net::VmQuorvane::Cli
