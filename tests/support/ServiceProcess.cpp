/*
 * Runs the service binary through runProgram with a limit of 20 seconds.
 */
#include "tests/support/ServiceProcess.h"

namespace Velmora::Net::VmQuorvane::Testing {

Outcome runService(const std::vector<std::string>& args) {
    return runProgram(QUORVANE_SERVICE_PATH, args, {}, {}, std::chrono::seconds(20));
}

} // namespace Velmora::Net::VmQuorvane::Testing
