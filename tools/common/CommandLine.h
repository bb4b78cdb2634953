#ifndef VMQRV_TOOLS_COMMON_COMMANDLINE_H
#define VMQRV_TOOLS_COMMON_COMMANDLINE_H

#include <string>
#include <vector>

namespace Velmora::Net::VmQuorvane::Tools {

// A program's arguments as text of the native code page, the one the client library and the
// system's narrow functions read. On Windows the C runtime's argv has already lost what the ANSI
// code page cannot hold (a Cyrillic ID under code page 1252 arrives as "?"), so the arguments are
// read again as UTF-16 from the process's command line and converted to the ANSI code page,
// which the programs' manifest makes UTF-8 (cmake/windows/Utf8CodePage.manifest). Elsewhere they
// are main's own.
class CommandLine {
public:
    // Throws std::runtime_error when an argument holds a character that the ANSI code page
    // cannot hold (a Windows older than 10 version 1903 ignores the manifest).
    CommandLine(int argc, char** argv);
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    int count() const;
    const char* const* values() const;

private:
    std::vector<std::string> arguments_;
    std::vector<const char*> values_;
};

} // namespace Velmora::Net::VmQuorvane::Tools

#endif
