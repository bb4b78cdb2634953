/*
 * Escapes text for XML by table lookup in two passes: the first adds up the output length, the
 * second appends each byte's replacement to a string reserved at that size.
 */
#include "markup/Escape.h"

#include <cstddef>

#include "markup/EscapeTable.h"

namespace Velmora::Net::VmQuorvane::Markup {

std::string escapeXmlPortable(std::string_view text) {
    std::size_t length = 0;
    for (const char byte : text) {
        length += replacements.length[static_cast<unsigned char>(byte)];
    }
    // Each escaped byte grows to at least four, so equal lengths mean there is nothing to escape:
    // "a<b" gives 1 + 4 + 1 = 6 against 3.
    if (length == text.size()) {
        return std::string(text);
    }
    std::string escaped;
    escaped.reserve(length);
    for (const char byte : text) {
        const auto value = static_cast<unsigned char>(byte);
        escaped.append(replacements.text[value], replacements.length[value]);
    }
    return escaped;
}

} // namespace Velmora::Net::VmQuorvane::Markup
