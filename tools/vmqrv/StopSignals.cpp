/*
 * Blocks SIGINT and SIGTERM for the constructing thread and takes them only inside waitFor. The
 * signal mask belongs to a thread, so the object should be destroyed on the thread that made it,
 * where the saved mask is put back.
 */
#include "StopSignals.h"

#include <algorithm>
#include <cerrno>
#include <time.h>

namespace Velmora::Net::VmQuorvane::Cli {

namespace {

timespec toTimespec(std::chrono::nanoseconds span) {
    timespec result{};
    result.tv_sec = static_cast<time_t>(span.count() / 1000000000);
    result.tv_nsec = static_cast<long>(span.count() % 1000000000);
    return result;
}

} // namespace

StopSignals::StopSignals() {
    sigemptyset(&stopSet_);
    sigaddset(&stopSet_, SIGINT);
    sigaddset(&stopSet_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSet_, &previousMask_);
}

StopSignals::~StopSignals() {
    // A stop signal still pending is delivered once this unblocks it.
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

bool StopSignals::waitFor(std::chrono::milliseconds pause) {
    const auto deadline = std::chrono::steady_clock::now() + pause;
    for (;;) {
        const std::chrono::nanoseconds left = deadline - std::chrono::steady_clock::now();
        // sigtimedwait rejects a negative time; zero makes it a mere poll, which still finds a
        // signal that is already pending.
        const timespec timeout = toTimespec(std::max(left, std::chrono::nanoseconds::zero()));
        if (sigtimedwait(&stopSet_, nullptr, &timeout) >= 0) {
            return true;
        }
        // EAGAIN: the pause is over. EINTR: another signal's handler ran; wait for the rest.
        if (errno != EINTR || left <= std::chrono::nanoseconds::zero()) {
            return false;
        }
    }
}

} // namespace Velmora::Net::VmQuorvane::Cli
