#ifndef VMQRV_TESTS_SUPPORT_WINDOWSCOMMANDLINE_H
#define VMQRV_TESTS_SUPPORT_WINDOWSCOMMANDLINE_H

#include <filesystem>
#include <string>
#include <vector>

namespace Velmora::Net::VmQuorvane::Testing {

// @p path with the separators of Windows.
inline std::string windowsPath(const std::string& path) {
    return std::filesystem::path(path).make_preferred().string();
}

// One argument quoted so that the C runtime of the child reads it back unchanged: backslashes
// count only before a quote, where each is doubled.
inline std::string quotedArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

// The command line of @p program with @p arguments, as CreateProcess takes it.
inline std::string windowsCommandLine(const std::string& program,
                                      const std::vector<std::string>& arguments) {
    std::string line = quotedArgument(windowsPath(program));
    for (const std::string& argument : arguments) {
        line += ' ' + quotedArgument(argument);
    }
    return line;
}

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
