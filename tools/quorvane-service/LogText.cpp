/*
 * Rewrites a text in one pass over its bytes: control bytes, two-byte C1 sequences and backslashes
 * become escapes, and all else, other UTF-8 included, is copied unchanged.
 */
#include "LogText.h"

namespace Velmora::Net::VmQuorvane::Server {

namespace {

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += prefix;
    // Highest digit first, padded with zeros: 0x1b with 2 digits shifts by 4, then by 0, and gives
    // 1b.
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
            // The pair's second byte equals the code point: C2 9B is U+009B. The increment steps
            // past it.
            appendHex(out, "\\u", static_cast<unsigned char>(text[++i]), 4);
        } else if (byte < 0x20 || byte == 0x7F) {
            appendHex(out, "\\x", byte, 2);
        } else if (byte == '\\') {
            out += "\\\\";
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

} // namespace Velmora::Net::VmQuorvane::Server
