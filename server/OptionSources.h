#ifndef VMQRV_SERVER_OPTIONSOURCES_H
#define VMQRV_SERVER_OPTIONSOURCES_H

#include <string>

#include <CLI/CLI.hpp>

namespace Velmora::Net::VmQuorvane::Server {

// The prefix of the environment variables that give options: QUORVANE_STORE for --store.
inline constexpr const char* environmentPrefix = "QUORVANE_";

// The variable that gives the option --NAME: QUORVANE_ and NAME in upper case, '_' for '-'.
std::string environmentName(const std::string& longName);

// Lets every option of the app come from the environment and from a configuration file too:
// --NAME from the variable environmentName(NAME) when the command line does not give it, and
// from the key NAME of the file --config names (TOML or INI) when neither does. QUORVANE_CONFIG
// names the file when --config does not. Call it once every option is added, before parsing:
// options added later are read from the command line only.
void readOptionsFromEnvironmentAndFile(CLI::App& app);

} // namespace Velmora::Net::VmQuorvane::Server

#endif
