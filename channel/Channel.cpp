// The seven functions of the message channel (vmqrv/VmQrvBinding.h). Each works on the calling
// thread's ChannelSession; no exception leaves them.
#include <atomic>
#include <exception>
#include <new>

#include <vmqrv/VmQrvBinding.h>

#include "channel/ChannelSession.h"
#include "channel/Trace.h"
#include "wire/FailureCode.h"

namespace {

using Velmora::Net::VmQuorvane::Channel::ChannelSession;
using Velmora::Net::VmQuorvane::Channel::PublishedSettings;
using Velmora::Net::VmQuorvane::Channel::publishSettings;
using Velmora::Net::VmQuorvane::Channel::readSettings;
namespace FailureCode = Velmora::Net::VmQuorvane::Wire::FailureCode;

// One successful VmQrv_Init opens the exchange calls to all threads. Nothing here sets the flag
// back, so it stays true through VmQrv_Term and through a later VmQrv_Init that fails.
std::atomic<bool> initialised{false};

// Runs one channel call, turning an escaping exception into a failure code.
template <typename Call> int guarded(Call&& call) {
    // Both handlers report through fail(), so an escaping exception also ends the calling thread's
    // exchange. std::bad_alloc derives from std::exception, so its handler has to come first to be
    // reached.
    try {
        return call(ChannelSession::current());
    } catch (const std::bad_alloc&) {
        return ChannelSession::current().fail(FailureCode::localFailure,
                                              "the channel ran out of memory");
    } catch (const std::exception& failure) {
        return ChannelSession::current().fail(FailureCode::localFailure,
                                              std::string("channel failure: ") + failure.what());
    }
}

// An exchange needs VmQrv_Init to have succeeded once in the process.
template <typename Call> int exchangeCall(const char* name, Call&& call) {
    // The check runs inside guarded(), so an exception while its message is put together is caught
    // as well.
    return guarded([&](ChannelSession& session) {
        if (!initialised.load(std::memory_order_acquire)) {
            return session.fail(FailureCode::outOfOrder,
                                std::string(name) + " called before VmQrv_Init");
        }
        return call(session);
    });
}

} // namespace

#if defined(_WIN32)
#define VMQRV_CHANNEL_API __declspec(dllexport)
#else
#define VMQRV_CHANNEL_API __attribute__((visibility("default")))
#endif

extern "C" {

VMQRV_CHANNEL_API int VmQrv_Init(VmQrvAllocFn allocate, VmQrvFreeFn release) {
    return guarded([&](ChannelSession& session) {
        // Refused before anything is read or published, so settings from an earlier call stay in
        // force.
        if (allocate == nullptr || release == nullptr) {
            return session.fail(FailureCode::badInitArguments,
                                "VmQrv_Init needs an allocation and a release function");
        }
        // The settings of every later exchange, on every thread; unusable ones fail those
        // exchanges (-2999) until a VmQrv_Init reads usable ones.
        Velmora::Net::VmQuorvane::Channel::Trace::configure();
        PublishedSettings read;
        read.fault = readSettings(read.settings);
        // Published before the fault is tested, and before the return below moves the text out of
        // read.
        publishSettings(read);
        if (!read.fault.empty()) {
            return session.fail(FailureCode::badConfiguration, std::move(read.fault));
        }
        // Set only after usable settings are published. If the first VmQrv_Init reads bad ones,
        // exchange calls still fail with outOfOrder; if a later one does, the flag is already true
        // and begin() fails with badSettings.
        initialised.store(true, std::memory_order_release);
        return 0;
    });
}

// Uses guarded() directly, so it also works before VmQrv_Init. It closes the calling thread's
// session alone; links of other threads stay open.
VMQRV_CHANNEL_API int VmQrv_Term(void) {
    return guarded([](ChannelSession& session) { return session.close(); });
}

VMQRV_CHANNEL_API int VmQrv_SendNoAck(const char* text) {
    return exchangeCall("VmQrv_SendNoAck",
                        [&](ChannelSession& session) { return session.sendText(text); });
}

VMQRV_CHANNEL_API int VmQrv_SendEOF(void) {
    return exchangeCall("VmQrv_SendEOF", [](ChannelSession& session) { return session.sendEnd(); });
}

VMQRV_CHANNEL_API int VmQrv_Receive(char* buffer) {
    return exchangeCall("VmQrv_Receive",
                        [&](ChannelSession& session) { return session.receive(buffer); });
}

VMQRV_CHANNEL_API int VmQrv_Complete(void) {
    return exchangeCall("VmQrv_Complete",
                        [](ChannelSession& session) { return session.complete(); });
}

// Kept out of guarded() so that asking for the text neither ends an exchange nor replaces the
// error. The pointer belongs to this thread's session and holds until the thread's next failure or
// its end.
VMQRV_CHANNEL_API int VmQrv_GetLastError(const char** text) {
    if (text == nullptr) {
        return 1;
    }
    *text = ChannelSession::current().lastError().c_str();
    return 0;
}
}
