// A message channel that takes every text without reading it and answers at once: 19 after the
// header block, 20 after the body, then an empty answer. It lets a benchmark measure the client
// library's own side of an exchange.
#include <vmqrv/VmQrvBinding.h>

namespace {

enum class Phase { idle, header, headerEnded, body, bodyEnded, answer };

Phase phase = Phase::idle;

} // namespace

extern "C" {

int VmQrv_Init(VmQrvAllocFn, VmQrvFreeFn) {
    return 0;
}

int VmQrv_Term(void) {
    return 0;
}

int VmQrv_SendNoAck(const char*) {
    if (phase != Phase::header && phase != Phase::body) {
        phase = Phase::header;
    }
    return 1;
}

int VmQrv_SendEOF(void) {
    phase = phase == Phase::header ? Phase::headerEnded : Phase::bodyEnded;
    return 0;
}

int VmQrv_Receive(char*) {
    switch (phase) {
    case Phase::headerEnded:
        phase = Phase::body;
        return 19;
    case Phase::bodyEnded:
        phase = Phase::answer;
        return 20;
    default:
        phase = Phase::idle;
        return -1;
    }
}

int VmQrv_Complete(void) {
    return 0;
}

int VmQrv_GetLastError(const char** text) {
    *text = "the null channel does not fail";
    return 0;
}
}
