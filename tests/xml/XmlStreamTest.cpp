#include <vmqrv/XmlStream.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

using Velmora::Net::VmQuorvane::Util::XmlStream;

const std::string uriA = "urn:a";
const std::string uriB = "urn:b";
const std::string uriC = "urn:c";

TEST(XmlStreamTags, FirstTagWithoutNamespacesHasNoDeclarationsAndEndsTheFirstElement) {
    XmlStream stream;
    EXPECT_TRUE(stream.isFirstElement());
    EXPECT_EQ(stream.startTag(uriA, "Doc"), "\n<Doc");
    EXPECT_FALSE(stream.isFirstElement());

    stream.addNamespaces({uriA});
    EXPECT_EQ(stream.startTag(uriA, "Doc"), "\n<ns0:Doc");
}

TEST(XmlStreamTags, FirstTagDeclaresEveryRegisteredNamespaceInUriOrder) {
    XmlStream stream;
    stream.addNamespaces({uriB, uriA});
    EXPECT_EQ(stream.startTag(uriA, "Doc"), "\n<ns0:Doc xmlns:ns0=\"urn:a\" xmlns:ns1=\"urn:b\"");
    EXPECT_EQ(stream.startTag(uriB, "Item"), "\n<ns1:Item");
    EXPECT_EQ(stream.endTag(uriA, "Doc"), "</ns0:Doc>");
    EXPECT_EQ(stream.endTag(uriC, "Doc"), "</Doc>");
}

TEST(XmlStreamTags, UrisSortByUnsignedBytesAndShorterPrefixFirst) {
    XmlStream stream;
    stream.addNamespaces({"\xC3\xA9", "a", "ab"});
    EXPECT_EQ(stream.getPrefix("a"), "ns0");
    EXPECT_EQ(stream.getPrefix("ab"), "ns1");
    EXPECT_EQ(stream.getPrefix("\xC3\xA9"), "ns2");
    EXPECT_EQ(stream.startTag("a", "D"),
              "\n<ns0:D xmlns:ns0=\"a\" xmlns:ns1=\"ab\" xmlns:ns2=\"\xC3\xA9\"");
}

TEST(XmlStreamTags, QualifiedNamesAreKeptAndUnregisteredUrisGiveBareNames) {
    XmlStream stream;
    stream.addNamespaces({uriA});
    EXPECT_EQ(stream.endTag(uriA, "x:Doc"), "</x:Doc>");
    EXPECT_EQ(stream.endTag(uriA, ":"), "</:>");
    EXPECT_EQ(stream.endTag(uriA, ""), "</ns0:>");
    EXPECT_EQ(stream.endTag("", "Doc"), "</Doc>");
    // endTag neither reads nor ends the first element.
    EXPECT_TRUE(stream.isFirstElement());
    EXPECT_EQ(stream.startTag(uriA, "x:Doc"), "\n<x:Doc xmlns:ns0=\"urn:a\"");
    EXPECT_EQ(stream.startTag(uriC, "Doc"), "\n<Doc");
}

TEST(XmlStreamTags, NothingInATagIsEscaped) {
    XmlStream stream;
    const std::string uri = "urn:\"&<>";
    stream.addNamespaces({uri});
    EXPECT_EQ(stream.startTag(uri, "a&b"), "\n<ns0:a&b xmlns:ns0=\"urn:\"&<>\"");
    EXPECT_EQ(stream.endTag(uri, "a<b"), "</ns0:a<b>");
}

TEST(XmlStreamTags, EndStartTag) {
    XmlStream stream;
    EXPECT_EQ(stream.endStartTag(true), "/>");
    EXPECT_EQ(stream.endStartTag(false), ">");
}

TEST(XmlStreamTags, TagsReachTheTextThroughOrdinaryInsertion) {
    XmlStream stream;
    stream.addNamespaces({uriA});
    stream << stream.startTag(uriA, "Doc") << stream.endStartTag(false) << 42
           << stream.endTag(uriA, "Doc");
    EXPECT_EQ(stream.str(), "\n<ns0:Doc xmlns:ns0=\"urn:a\">42</ns0:Doc>");
    std::string first;
    stream >> first;
    EXPECT_EQ(first, "<ns0:Doc");
}

TEST(XmlStreamPrefixes, CounterAdvancesOnlyForNewUris) {
    XmlStream stream;
    stream.addNamespaces({uriA, uriB});
    stream.addNamespaces({uriB, uriC});
    stream.addNamespaces({uriA});
    EXPECT_EQ(stream.getPrefix(uriA), "ns0");
    EXPECT_EQ(stream.getPrefix(uriB), "ns1");
    EXPECT_EQ(stream.getPrefix(uriC), "ns2");
    stream.addNamespaces({"urn:d"});
    EXPECT_EQ(stream.getPrefix("urn:d"), "ns3");
}

TEST(XmlStreamPrefixes, AskingForAnUnregisteredPrefixRegistersNothing) {
    XmlStream stream;
    EXPECT_EQ(stream.getPrefix(uriB), "");
    stream.addNamespaces({uriA});
    EXPECT_EQ(stream.getPrefix(uriA), "ns0");
    EXPECT_EQ(stream.getPrefix(uriB), "");
    EXPECT_EQ(stream.startTag(uriA, "Doc"), "\n<ns0:Doc xmlns:ns0=\"urn:a\"");
}

TEST(XmlStreamPrefixes, PrefixesPastNineAreDecimalAndDeclaredInUriOrder) {
    XmlStream stream;
    std::string expected = "\n<ns0:Doc";
    for (int i = 0; i < 12; ++i) {
        stream.addNamespaces({"urn:" + std::string(1, static_cast<char>('z' - i))});
    }
    EXPECT_EQ(stream.getPrefix("urn:p"), "ns10");
    EXPECT_EQ(stream.getPrefix("urn:o"), "ns11");
    for (int i = 11; i >= 0; --i) {
        expected += " xmlns:ns" + std::to_string(i) +
                    "=\"urn:" + std::string(1, static_cast<char>('z' - i)) + "\"";
    }
    EXPECT_EQ(stream.startTag("urn:z", "Doc"), expected);
}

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

TEST(XmlStreamEscape, KnownTexts) {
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
        EXPECT_EQ(XmlStream::escapeXml(c.text), c.escaped) << "text: " << c.text;
    }
}

TEST(XmlStreamEscape, EveryByteValueAlone) {
    for (int byte = 0; byte < 256; ++byte) {
        const std::string text(1, static_cast<char>(byte));
        const std::string framed = std::string(20, 'x') + text + std::string(20, 'y');
        EXPECT_EQ(XmlStream::escapeXml(text), escapeInPlace(text)) << "byte " << byte;
        EXPECT_EQ(XmlStream::escapeXml(framed), escapeInPlace(framed)) << "byte " << byte;
    }
}

// Long runs of one escaped byte make every per-block count as large as it gets.
TEST(XmlStreamEscape, LongRunsOfEscapedBytes) {
    for (const char byte : {'"', '\n', '<', '%'}) {
        for (const std::size_t length : {815u, 816u, 817u, 1632u, 1633u, 5000u}) {
            const std::string text(length, byte);
            EXPECT_EQ(XmlStream::escapeXml(text), escapeInPlace(text))
                << "byte " << byte << " length " << length;
        }
    }
}

// Plain runs of every length up to a few blocks between escaped bytes, at every alignment.
TEST(XmlStreamEscape, PlainRunsOfEveryLengthBetweenEscapedBytes) {
    for (std::size_t run = 0; run <= 100; ++run) {
        std::string text;
        for (int repeat = 0; repeat < 5; ++repeat) {
            text += std::string(run, static_cast<char>('a' + repeat)) + "&'";
        }
        for (std::size_t shift = 0; shift < 16; ++shift) {
            const std::string shifted = std::string(shift, '.') + text + std::string(run, '=');
            ASSERT_EQ(XmlStream::escapeXml(shifted), escapeInPlace(shifted))
                << "run " << run << " shift " << shift;
        }
    }
}

TEST(XmlStreamEscape, MatchesTheInPlaceWalkOnRandomTexts) {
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
        ASSERT_EQ(XmlStream::escapeXml(text), escapeInPlace(text)) << "round " << round;
    }
}

} // namespace
