#ifndef VMQRV_TOOLS_LOGTEXT_H
#define VMQRV_TOOLS_LOGTEXT_H

#include <string>
#include <string_view>

namespace Velmora::Net::VmQuorvane::Server {

// A text from a peer made safe for one log line: control characters (C0, DEL, and the C1
// characters U+0080 to U+009F in UTF-8) and the backslash are written as escapes (\x1b,
// \u009b, \\), so that no ID can end a line, forge one or steer a terminal.
std::string escapeForLog(std::string_view text);

} // namespace Velmora::Net::VmQuorvane::Server

#endif
