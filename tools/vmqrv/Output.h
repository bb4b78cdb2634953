#ifndef VMQRV_TOOLS_VMQRV_OUTPUT_H
#define VMQRV_TOOLS_VMQRV_OUTPUT_H

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Velmora::Net::VmQuorvane::Cli {

// Writes to standard output and flushes; false (with a note on standard error) when it cannot.
bool writeOut(const std::string& text);

// Client IDs one per line, nothing for an empty list.
std::string clientLines(const std::vector<std::string>& clients);

// One JSON object on one line. Bytes that are not UTF-8, in events or IDs, are written as U+FFFD;
// the text output is the byte-exact one.
std::string jsonLine(const nlohmann::json& object);

// The class of the tool's own failures, those that are not the library's exceptions.
inline constexpr const char* toolFailure = "vmqrv";

// Reports a failure and returns @p exitCode: @p line on standard error, by default "CLASS:
// MESSAGE" ("vmqrv: MESSAGE" for the tool's own), and with @p json also {"error": {"class",
// "code", "message"}} on standard output, the code being the library's or the channel's (null
// where there is none).
int reportFailure(bool json, int exitCode, const std::string& className, std::optional<int> code,
                  const std::string& message, const std::string& line = {});

// True when standard output is a pipe or socket whose reader has gone: nothing written now could
// be read. Files and terminals never are.
bool outputGone();

} // namespace Velmora::Net::VmQuorvane::Cli

#endif
