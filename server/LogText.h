#ifndef VMQRV_SERVER_LOGTEXT_H
#define VMQRV_SERVER_LOGTEXT_H

#include <chrono>
#include <string>
#include <string_view>

namespace Velmora::Net::VmQuorvane::Server {

// A text from a peer made safe for one log line: control characters (C0, DEL, and the C1
// characters U+0080 to U+009F in UTF-8) and the backslash are written as escapes (\x1b,
// \u009b, \\), so that no ID can end a line, forge one or steer a terminal.
std::string escapeForLog(std::string_view text);

// The time at the start of a log line: ISO 8601 in UTC to the millisecond,
// 2024-03-05T14:07:09.042Z.
std::string timestampForLog(std::chrono::system_clock::time_point when);

} // namespace Velmora::Net::VmQuorvane::Server

#endif
