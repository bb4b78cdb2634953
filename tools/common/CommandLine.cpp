#include "tools/common/CommandLine.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

namespace Velmora::Net::VmQuorvane::Tools {

namespace {

#if defined(_WIN32)
// @p text in the ANSI code page, refused when a character has no byte sequence there (no best
// fit: "ł" never becomes "l").
std::string toAnsiCodePage(const wchar_t* text, int index) {
    const UINT page = GetACP();
    // UTF-8 takes no default character; it refuses lone surrogates instead.
    const DWORD flags = page == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL lost = FALSE;
    BOOL* lostOut = page == CP_UTF8 ? nullptr : &lost;
    const int size = WideCharToMultiByte(page, flags, text, -1, nullptr, 0, nullptr, lostOut);
    std::string converted(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size == 0 ||
        WideCharToMultiByte(page, flags, text, -1, converted.data(), size, nullptr, lostOut) == 0 ||
        lost) {
        throw std::runtime_error(
            "argument " + std::to_string(index) + " holds characters that the ANSI code page (" +
            std::to_string(page) +
            ") cannot hold; Windows 10 version 1903 or later reads the arguments as UTF-8");
    }
    converted.pop_back(); // the terminating zero
    return converted;
}
#endif

} // namespace

// On Windows main's own arguments go unused: they are read again from the command line.
CommandLine::CommandLine([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#if defined(_WIN32)
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        throw std::runtime_error("cannot read the command line: error " +
                                 std::to_string(GetLastError()));
    }
    try {
        for (int index = 0; index < count; ++index) {
            arguments_.push_back(toAnsiCodePage(wide[index], index));
        }
    } catch (...) {
        LocalFree(wide);
        throw;
    }
    LocalFree(wide);
#else
    arguments_.assign(argv, argv + argc);
#endif
    for (const std::string& argument : arguments_) {
        values_.push_back(argument.c_str());
    }
    values_.push_back(nullptr);
}

int CommandLine::count() const {
    return static_cast<int>(arguments_.size());
}

const char* const* CommandLine::values() const {
    return values_.data();
}

} // namespace Velmora::Net::VmQuorvane::Tools
