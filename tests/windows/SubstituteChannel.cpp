// A substitute for the channel library: a DLL named VmQrvBinding.dll that answers every exchange
// from a script of its own instead of a service. It registers every client among one shared
// client "from-substitute" and answers every other operation with a document that is not
// well-formed.
#include <cstring>
#include <string>

#include <vmqrv/VmQrvBinding.h>

namespace {

// The value of one header of a header block ("Name=value" lines, each ended by "\r\n").
std::string headerValue(const std::string& block, const std::string& name) {
    const std::string lines = "\r\n" + block;
    const std::string key = "\r\n" + name + "=";
    const std::size_t at = lines.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + key.size();
    return lines.substr(start, lines.find("\r\n", start) - start);
}

// Where the exchange stands: 0 before it, then one step per VmQrv_Receive.
int step = 0;
std::string answer;

} // namespace

extern "C" {

__declspec(dllexport) int VmQrv_Init(VmQrvAllocFn, VmQrvFreeFn) {
    step = 0;
    return 0;
}

__declspec(dllexport) int VmQrv_Term(void) {
    return 0;
}

// The first text of an exchange is its header block; the texts after the body was asked for
// (step 1) are the body.
__declspec(dllexport) int VmQrv_SendNoAck(const char* text) {
    if (step != 1) {
        step = 0;
        answer = headerValue(text, "Operation-Name") == "registerClient"
                     ? "<SharedClientIDs><sharedClients>from-substitute</sharedClients>"
                       "</SharedClientIDs>"
                     : "<SharedClientIDs><sharedClients>";
    }
    return 1;
}

__declspec(dllexport) int VmQrv_SendEOF(void) {
    return 0;
}

// Asks for the body (19), says the answer is ready (20), hands the answer over whole, then its end.
__declspec(dllexport) int VmQrv_Receive(char* buffer) {
    switch (++step) {
    case 1:
        return 19;
    case 2:
        return 20;
    case 3:
        std::memcpy(buffer, answer.data(), answer.size());
        return static_cast<int>(answer.size());
    default:
        return -1;
    }
}

__declspec(dllexport) int VmQrv_Complete(void) {
    step = 0;
    return 0;
}

__declspec(dllexport) int VmQrv_GetLastError(const char**) {
    return 0;
}
}
