#ifndef VMQRV_SERVER_OPTIONCHECKS_H
#define VMQRV_SERVER_OPTIONCHECKS_H

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace Velmora::Net::VmQuorvane::Server::OptionChecks {

// Checks of option values that say in plain words what they expect ("--threads: must be a whole
// number from 1 to 1024, not \"abc\""), and show nothing of themselves in the help.

// A whole number from @p low to @p high.
CLI::Validator wholeNumber(std::uint64_t low, std::uint64_t high);

// A number of seconds above 0, or with @p zeroAllowed 0 and above.
CLI::Validator seconds(bool zeroAllowed);

// One of @p names, in any case; the value becomes the name's position in the list, the number of
// the enumerator it names.
CLI::Validator oneOf(const std::vector<std::string>& names);

} // namespace Velmora::Net::VmQuorvane::Server::OptionChecks

#endif
