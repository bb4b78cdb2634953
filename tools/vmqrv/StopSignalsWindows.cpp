// StopSignals on Windows: the console's Ctrl+C, Ctrl+Break and close events are taken by a handler
// that only records them, so that none cuts an exchange short; waitFor takes them between
// exchanges.
#include "StopSignals.h"

#include <windows.h>

namespace Velmora::Net::VmQuorvane::Cli {

namespace {

// Set by the console handler, reset by the waiter; manual reset, so that an event that arrives
// outside a wait is kept for the next one.
HANDLE stopEvent() {
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI recordStop(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        SetEvent(stopEvent());
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

StopSignals::StopSignals() {
    SetConsoleCtrlHandler(recordStop, TRUE);
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(recordStop, FALSE);
}

bool StopSignals::waitFor(std::chrono::milliseconds pause) {
    const auto milliseconds = pause.count() < 0 ? 0 : static_cast<DWORD>(pause.count());
    if (WaitForSingleObject(stopEvent(), milliseconds) != WAIT_OBJECT_0) {
        return false;
    }
    ResetEvent(stopEvent());
    return true;
}

} // namespace Velmora::Net::VmQuorvane::Cli
