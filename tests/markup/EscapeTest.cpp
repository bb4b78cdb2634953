// Every escaping path, the plain walk, the vectorised kernel where the compiler builds it, the
// AVX2 kernel where the build has it and the processor runs it, and the chosen one, against the
// walk over a copy that swaps each escaped byte in place.

#include "markup/Escape.h"

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

namespace Markup = Velmora::Net::VmQuorvane::Markup;

struct EscapePath {
    const char* name;
    // Null where this processor does not run the kernel.
    Markup::EscapeKernel escape;
};

void PrintTo(const EscapePath& path, std::ostream* out) {
    *out << path.name;
}

class EscapeTest : public testing::TestWithParam<EscapePath> {
protected:
    void SetUp() override {
        if (GetParam().escape == nullptr) {
            GTEST_SKIP() << "this processor does not run the " << GetParam().name << " kernel";
        }
    }

    static std::string escape(const std::string& text) { return GetParam().escape(text); }
};

// The escaping as the walk over a copy describes it: each escaped byte is swapped in place for
// its reference and the walk goes on after the reference.
std::string escapeInPlace(const std::string& text) {
    std::string copy = text;
    std::size_t index = 0;
    while (index < copy.size()) {
        const char* reference = nullptr;
        switch (copy[index]) {
        case '\t':
            reference = "&#9;";
            break;
        case '\n':
            reference = "&#10;";
            break;
        case '"':
            reference = "&quot;";
            break;
        case '%':
            reference = "&#x25;";
            break;
        case '&':
            reference = "&amp;";
            break;
        case '\'':
            reference = "&apos;";
            break;
        case '<':
            reference = "&lt;";
            break;
        case '>':
            reference = "&gt;";
            break;
        default:
            break;
        }
        if (reference == nullptr) {
            ++index;
        } else {
            copy.replace(index, 1, reference);
            index += std::strlen(reference);
        }
    }
    return copy;
}

struct EscapeCase {
    std::string text;
    std::string escaped;
};

TEST_P(EscapeTest, KnownTexts) {
    const EscapeCase cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"50% <a & 'b'>", "50&#x25; &lt;a &amp; &apos;b&apos;&gt;"},
        {"\t", "&#9;"},
        {"\n", "&#10;"},
        {"\"", "&quot;"},
        {"%", "&#x25;"},
        {"&", "&amp;"},
        {"'", "&apos;"},
        {"<", "&lt;"},
        {">", "&gt;"},
        {"&amp;", "&amp;amp;"},
        {"&#9;", "&amp;#9;"},
        {"a\rb", "a\rb"},
        {std::string("\0\x01\x1F\x7F", 4), std::string("\0\x01\x1F\x7F", 4)},
        {"\x80\xFF Z\xC3\xBCrich", "\x80\xFF Z\xC3\xBCrich"},
        {std::string("x\0&", 3), std::string("x\0&amp;", 7)},
        // Bytes close to the escaped ones that pass, alone and next to an escaped one.
        {std::string(70, '#') + "$\x01\x08\x0B#", std::string(70, '#') + "$\x01\x08\x0B#"},
        {"#$\x01\x08\x0B=;?!\x1F ()*+,<", "#$\x01\x08\x0B=;?!\x1F ()*+,&lt;"},
        // Escaped bytes at both ends of and across the 16-byte blocks.
        {"0123456789abcde<", "0123456789abcde&lt;"},
        {"0123456789abcdef<0123456789abcdef", "0123456789abcdef&lt;0123456789abcdef"},
        {"\"0123456789abcdef0123456789abcde\t", "&quot;0123456789abcdef0123456789abcde&#9;"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(escape(c.text), c.escaped) << "text: " << c.text;
    }
}

TEST_P(EscapeTest, EveryByteValueAlone) {
    for (int byte = 0; byte < 256; ++byte) {
        const std::string text(1, static_cast<char>(byte));
        const std::string framed = std::string(20, 'x') + text + std::string(20, 'y');
        EXPECT_EQ(escape(text), escapeInPlace(text)) << "byte " << byte;
        EXPECT_EQ(escape(framed), escapeInPlace(framed)) << "byte " << byte;
    }
}

// Long runs of one escaped byte make every per-block count as large as it gets.
TEST_P(EscapeTest, LongRunsOfEscapedBytes) {
    for (const char byte : {'"', '\n', '<', '%'}) {
        for (const std::size_t length : {815u, 816u, 817u, 1632u, 1633u, 5000u}) {
            const std::string text(length, byte);
            EXPECT_EQ(escape(text), escapeInPlace(text)) << "byte " << byte << " length " << length;
        }
    }
}

// Plain runs of every length up to a few blocks between escaped bytes, at every alignment.
TEST_P(EscapeTest, PlainRunsOfEveryLengthBetweenEscapedBytes) {
    for (std::size_t run = 0; run <= 100; ++run) {
        std::string text;
        for (int repeat = 0; repeat < 5; ++repeat) {
            text += std::string(run, static_cast<char>('a' + repeat)) + "&'";
        }
        for (std::size_t shift = 0; shift < 16; ++shift) {
            const std::string shifted = std::string(shift, '.') + text + std::string(run, '=');
            ASSERT_EQ(escape(shifted), escapeInPlace(shifted))
                << "run " << run << " shift " << shift;
        }
    }
}

// Short texts are read as blocks that overlap where the text is shorter than both: one escaped
// byte at every place of a text of every length up to a few blocks.
TEST_P(EscapeTest, OneEscapedByteAtEveryPlaceOfShortTexts) {
    for (std::size_t length = 1; length <= 160; ++length) {
        const std::string plain(length, 'a');
        ASSERT_EQ(escape(plain), plain) << "length " << length;
        for (std::size_t place = 0; place < length; ++place) {
            std::string text = plain;
            text[place] = '<';
            ASSERT_EQ(escape(text), escapeInPlace(text))
                << "length " << length << " place " << place;
        }
    }
}

// A plain beginning is copied as it is scanned, up to the first part with an escaped byte; then
// the rest is escaped, sparse or dense, with the plain bytes kept.
TEST_P(EscapeTest, PlainBeginningsOfAnyLengthBeforeEscapedBytes) {
    const std::string tails[] = {"&", std::string(100, 'x') + "'" + std::string(3000, 'y') + "\"",
                                 std::string(3000, '<'), std::string(40, 'z') + "\t"};
    for (const std::size_t plain : {4000u, 4095u, 4096u, 4097u, 8191u, 8192u, 8193u, 12300u}) {
        for (const std::string& tail : tails) {
            const std::string text = std::string(plain, '.') + tail;
            ASSERT_EQ(escape(text), escapeInPlace(text))
                << "plain " << plain << " tail " << tail.size();
        }
    }
}

// Each part of a long text is written sparse or dense after a look at its beginning: parts whose
// beginning and rest differ in density, in turn.
TEST_P(EscapeTest, DensityThatChangesWithinALongText) {
    std::mt19937 random(61);
    std::uniform_int_distribution<int> percent(0, 99);
    std::string text;
    for (int segment = 0; segment < 200; ++segment) {
        const int share = segment % 3 == 0 ? 90 : segment % 3 == 1 ? 3 : 0;
        const std::size_t length = 64 + static_cast<std::size_t>(segment * 37 % 700);
        for (std::size_t i = 0; i < length; ++i) {
            text +=
                percent(random) < share ? "\"\n%&'<>\t"[i % 8] : static_cast<char>('a' + i % 26);
        }
    }
    for (const std::size_t start : {0u, 1u, 31u, 2047u, 2100u}) {
        const std::string part = text.substr(start);
        ASSERT_EQ(escape(part), escapeInPlace(part)) << "start " << start;
    }
}

TEST_P(EscapeTest, MatchesTheInPlaceWalkOnRandomTexts) {
    std::mt19937 random(20090601);
    const std::string specials = "\t\n\"%&'<>\r&";
    std::uniform_int_distribution<int> anyByte(0, 255);
    std::uniform_int_distribution<std::size_t> shortLength(0, 100);
    std::uniform_int_distribution<std::size_t> longLength(100, 3000);
    std::uniform_int_distribution<std::size_t> special(0, specials.size() - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t length = round % 10 == 0 ? longLength(random) : shortLength(random);
        const int specialShare = percent(random);
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            text += percent(random) < specialShare ? specials[special(random)]
                                                   : static_cast<char>(anyByte(random));
        }
        ASSERT_EQ(escape(text), escapeInPlace(text)) << "round " << round;
    }
}

// escapeXml takes the fastest kernel that the build has and this processor runs.
TEST(EscapeChoiceTest, TakesTheFastestKernelThatRunsHere) {
    EXPECT_EQ(Markup::escapeXml("<"), "&lt;");
    const Markup::EscapeKernel chosen = Markup::chosenEscapeKernel.load();
#if defined(VMQRV_MARKUP_AVX2_KERNEL)
    if (Markup::avx2Kernel() != nullptr) {
        EXPECT_EQ(chosen, Markup::avx2Kernel());
        return;
    }
#endif
#if defined(VMQRV_MARKUP_VECTOR_KERNEL)
    EXPECT_EQ(chosen, &Markup::escapeXmlVectorised);
#else
    EXPECT_EQ(chosen, &Markup::escapeXmlPortable);
#endif
}

const EscapePath paths[] = {
    {"Portable", &Markup::escapeXmlPortable},
#if defined(VMQRV_MARKUP_VECTOR_KERNEL)
    {"Vectorised", &Markup::escapeXmlVectorised},
#endif
#if defined(VMQRV_MARKUP_AVX2_KERNEL)
    {"Avx2", Markup::avx2Kernel()},
#endif
    {"Chosen", [](std::string_view text) { return Markup::escapeXml(text); }},
};

INSTANTIATE_TEST_SUITE_P(Paths, EscapeTest, testing::ValuesIn(paths),
                         [](const testing::TestParamInfo<EscapePath>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
