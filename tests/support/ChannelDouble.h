#ifndef VMQRV_TESTS_SUPPORT_CHANNELDOUBLE_H
#define VMQRV_TESTS_SUPPORT_CHANNELDOUBLE_H

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <vmqrv/VmQrvBinding.h>

namespace Velmora::Net::VmQuorvane::Testing {

// One call that reached the channel: the function's name ("VmQrv_SendNoAck", ...) and, for
// VmQrv_SendNoAck, the text it was handed.
struct ChannelCall {
    std::string function;
    std::string text;

    bool operator==(const ChannelCall& other) const {
        return function == other.function && text == other.text;
    }
};

// Scriptable stand-in for the message channel library. The seven VmQrv_* functions defined
// next to it in the test executable record every call here and play the scripted results in
// order; once a function's script is used up it returns its default result (VmQrv_Receive: -1,
// VmQrv_SendNoAck: 1, all others: 0; VmQrv_GetLastError: no text, status 0).
class ChannelDouble {
public:
    // The one double of the test process.
    static ChannelDouble& instance();

    // Forgets every script and every recorded call.
    void reset();

    void scriptInit(int result) { initResults_.push_back(result); }
    void scriptTerm(int result) { termResults_.push_back(result); }
    void scriptSend(int result) { sendResults_.push_back(result); }
    void scriptSendEOF(int result) { sendEofResults_.push_back(result); }
    // VmQrv_Receive returns @p result after copying @p bytes to the start of the buffer.
    void scriptReceive(int result, const std::string& bytes = std::string());
    // The answer @p answer in pieces of at most 16384 bytes, then -1.
    void scriptAnswer(const std::string& answer);
    // A whole exchange with one body transfer: 19, 20, then scriptAnswer(@p answer).
    void scriptExchange(const std::string& answer);
    // The next VmQrv_GetLastError hands out @p text (none when empty) and returns @p status.
    void scriptLastError(std::optional<std::string> text, int status);

    const std::vector<ChannelCall>& calls() const { return recorded_; }
    // The names of the recorded functions, in call order.
    std::vector<std::string> functions() const;
    // The texts of the recorded VmQrv_SendNoAck calls, in call order.
    std::vector<std::string> sentTexts() const;
    // How many times @p function was called.
    int count(const std::string& function) const;
    // The arguments of the last VmQrv_Init call.
    VmQrvAllocFn initAllocate() const { return lastAllocate_; }
    VmQrvFreeFn initRelease() const { return lastRelease_; }

    // Entry points of the C functions.
    int init(VmQrvAllocFn allocate, VmQrvFreeFn release);
    int term();
    int sendNoAck(const char* text);
    int sendEOF();
    int receive(char* buffer);
    int complete();
    int getLastError(const char** text);

private:
    struct Received {
        int result;
        std::string bytes;
    };
    struct LastError {
        std::optional<std::string> text;
        int status;
    };

    void record(const char* function, const char* text = "");

    std::deque<int> initResults_;
    std::deque<int> termResults_;
    std::deque<int> sendResults_;
    std::deque<int> sendEofResults_;
    std::deque<Received> receiveResults_;
    std::deque<LastError> lastErrors_;
    std::string lastErrorText_;
    std::vector<ChannelCall> recorded_;
    VmQrvAllocFn lastAllocate_ = nullptr;
    VmQrvFreeFn lastRelease_ = nullptr;
};

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
