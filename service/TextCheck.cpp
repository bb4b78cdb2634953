/*
 * Walks a text once from front to back, one character at a time, and stops at the first fault. The
 * offset in a report counts from 0 and is that of the character's first byte, even when a later
 * byte is the wrong one.
 */
#include "service/TextCheck.h"

#include <cstdint>
#include <cstdio>

namespace Velmora::Net::VmQuorvane::Service {

namespace {

bool isXmlChar(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::string invalidUtf8(std::size_t offset) {
    return "invalid UTF-8 at byte " + std::to_string(offset);
}

} // namespace

std::string findTextFault(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Printable ASCII, the usual case, needs no decoding.
        if (lead >= 0x20 && lead < 0x80) {
            ++i;
            continue;
        }
        // A control byte below 0x20 matches no branch below and stays a one-byte character, so
        // isXmlChar decides on it.
        std::size_t length = 1;
        std::uint32_t c = lead;
        std::uint32_t smallest = 0;
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07u;
            smallest = 0x10000;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0Fu;
            smallest = 0x800;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1Fu;
            smallest = 0x80;
        } else if (lead >= 0x80) {
            // Continuation bytes without a lead end up here, and so do 0xC0, 0xC1 and 0xF5 to
            // 0xFF, which start no valid sequence.
            return invalidUtf8(i);
        }
        if (length > text.size() - i) {
            return invalidUtf8(i);
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) {
                return invalidUtf8(i);
            }
            c = (c << 6) | (next & 0x3Fu);
        }
        // The lower bound refuses overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80
        // gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000, past the last code point.
        if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return invalidUtf8(i);
        }
        if (!isXmlChar(c)) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
            return "character " + std::string(code) + " at byte " + std::to_string(i) +
                   " cannot be carried in XML";
        }
        i += length;
    }
    return {};
}

} // namespace Velmora::Net::VmQuorvane::Service
