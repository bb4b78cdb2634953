/*
 * Ties the life of a child to one call: it is started, fed, waited for and cleaned up before the
 * outcome is returned.
 */
#include "tests/support/ChildProcess.h"

namespace Velmora::Net::VmQuorvane::Testing {

Outcome runProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& input, const EnvironmentChanges& environment,
                   std::chrono::milliseconds limit) {
    ChildProcess child(program, arguments, environment);
    return child.finish(input, limit);
}

} // namespace Velmora::Net::VmQuorvane::Testing
