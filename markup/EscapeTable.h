#ifndef VMQRV_MARKUP_ESCAPETABLE_H
#define VMQRV_MARKUP_ESCAPETABLE_H

namespace Velmora::Net::VmQuorvane::Markup {

// What each byte value becomes in escaped text: its character reference for the eight escaped
// bytes, the byte itself for every other value. Each text is padded to eight bytes so that one
// fixed-size copy writes any of them; only the first `length` bytes count.
struct ReplacementTable {
    char text[256][8];
    unsigned char length[256];
};

constexpr ReplacementTable makeReplacementTable() {
    ReplacementTable table{};
    for (int byte = 0; byte < 256; ++byte) {
        table.text[byte][0] = static_cast<char>(byte);
        table.length[byte] = 1;
    }
    struct Escape {
        unsigned char byte;
        const char* reference;
    };
    constexpr Escape escapes[] = {{'\t', "&#9;"},  {'\n', "&#10;"}, {'"', "&quot;"},
                                  {'%', "&#x25;"}, {'&', "&amp;"},  {'\'', "&apos;"},
                                  {'<', "&lt;"},   {'>', "&gt;"}};
    for (const Escape& escape : escapes) {
        unsigned char length = 0;
        while (escape.reference[length] != '\0') {
            table.text[escape.byte][length] = escape.reference[length];
            ++length;
        }
        table.length[escape.byte] = length;
    }
    return table;
}

inline constexpr ReplacementTable replacements = makeReplacementTable();

} // namespace Velmora::Net::VmQuorvane::Markup

#endif
