/*
 * Formats text and times for log lines. escapeForLog() passes over the bytes once, writing control
 * characters as hex escapes through appendHex() and copying the rest, with backslashes doubled.
 * timestampForLog() splits a time into whole seconds for the calendar and the milliseconds left
 * over.
 */
#include "server/LogText.h"

#include <cstdio>
#include <ctime>

#include "server/Platform.h"

namespace Velmora::Net::VmQuorvane::Server {

namespace {

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += prefix;
    // Goes from the highest digit down: 0x1b with two digits gives 1 at shift 4, then b at shift
    // 0.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += hex[(value >> shift) & 0xFu];
    }
}

} // namespace

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c1) {
            appendHex(out, "\\u", static_cast<unsigned char>(text[++i]), 4);
        } else if (byte < 0x20 || byte == 0x7F) {
            appendHex(out, "\\x", byte, 2);
        } else if (byte == '\\') {
            // Doubled so that a typed \x1b stays distinct from an escaped control byte.
            out += "\\\\";
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string timestampForLog(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Rounding down keeps the milliseconds within 0 to 999 before 1970 too: -1 ms is second -1 and
    // 999 ms.
    const auto sinceEpoch = floor<milliseconds>(when.time_since_epoch());
    const auto wholeSeconds = floor<seconds>(sinceEpoch);
    const auto millis = (sinceEpoch - wholeSeconds).count();
    const std::tm calendar = Platform::utcCalendar(static_cast<std::time_t>(wholeSeconds.count()));
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", calendar.tm_year + 1900,
                  calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min,
                  calendar.tm_sec, static_cast<int>(millis));
    return text;
}

} // namespace Velmora::Net::VmQuorvane::Server
