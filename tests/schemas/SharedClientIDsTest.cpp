/*
 * Checks the SharedClientIDs object by itself: its list operations, copies, moves and clones, its
 * parsing of hand-built node trees and the exact text it writes. Small helpers fill an object and
 * read its IDs and namespace back through its public calls. The parse tests build XMLNode trees
 * directly, so no XML text is read. The output tests run one set of cases over three states of the
 * XmlStream, because what was written to a stream before decides whether the prefix is declared,
 * reused or left out.
 */
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vmqrv/DomException.h>
#include <vmqrv/SharedClientIDs.h>
#include <vmqrv/XmlStream.h>

#include "xml/XMLNode.h"

namespace {

using Velmora::Net::VmQuorvane::Util::BaseObject;
using Velmora::Net::VmQuorvane::Util::DomException;
using Velmora::Net::VmQuorvane::Util::XMLNode;
using Velmora::Net::VmQuorvane::Util::XmlStream;
using Velmora::Schemas::VmQuorvane::_2009_06::Base::SharedClientIDs;
using Ids = std::vector<std::string>;

// Spelled out rather than taken from NAMESPACE_URI, so that a changed constant fails a test.
const std::string vocabulary = "http://velmora.example/Schemas/VmQuorvane/_2009_06/base";

// Starts from an empty vector because getSharedClients() appends to the one it is given.
Ids idsOf(SharedClientIDs& object) {
    Ids ids;
    object.getSharedClients(ids);
    return ids;
}

SharedClientIDs holding(const Ids& ids) {
    SharedClientIDs object;
    object.setSharedClients(ids);
    return object;
}

// Gives the one URI the object adds to an empty set. With none or several the result is an empty
// string, which fails the comparison with the vocabulary.
std::string namespaceOf(const SharedClientIDs& object) {
    std::set<std::string> namespaces;
    object.getNamespaces(namespaces);
    return namespaces.size() == 1 ? *namespaces.begin() : "";
}

TEST(SharedClientIDsObject, NewObjectHasTheVocabularyUriAndNoIds) {
    SharedClientIDs object;
    EXPECT_EQ(SharedClientIDs::NAMESPACE_URI, vocabulary);
    EXPECT_EQ(namespaceOf(object), vocabulary);
    EXPECT_EQ(object.askRefCount(), 0);
    EXPECT_TRUE(idsOf(object).empty());
}

TEST(SharedClientIDsObject, ListOperationsAppend) {
    SharedClientIDs object;
    object.addSharedClientID("a");
    // Despite its name, setSharedClients() keeps what is there: "a" stays in front of "p" and "q".
    // Empty and repeated IDs are kept too, in the order added.
    object.setSharedClients({"p", "q"});
    object.addSharedClientID("");
    object.addSharedClientID("a");
    EXPECT_EQ(idsOf(object), (Ids{"a", "p", "q", "", "a"}));

    Ids into{"x"};
    object.getSharedClients(into);
    EXPECT_EQ(into, (Ids{"x", "a", "p", "q", "", "a"}));
}

TEST(SharedClientIDsObject, GetNamespacesKeepsOtherEntries) {
    const SharedClientIDs object;
    std::set<std::string> namespaces{"urn:other", vocabulary};
    object.getNamespaces(namespaces);
    EXPECT_EQ(namespaces, (std::set<std::string>{"urn:other", vocabulary}));
}

// The reference count travels with the IDs: after two ref() calls on the source, the constructed
// copy and the assigned target both report 2. Assignment replaces the target's list, so "z" is
// gone.
TEST(SharedClientIDsObject, CopiesTakeIdsAndCount) {
    SharedClientIDs source = holding({"a", "b"});
    source.ref();
    source.ref();
    SharedClientIDs copy(source);
    EXPECT_EQ(idsOf(copy), (Ids{"a", "b"}));
    EXPECT_EQ(copy.askRefCount(), 2);
    EXPECT_EQ(namespaceOf(copy), vocabulary);

    SharedClientIDs target = holding({"z"});
    target = source;
    EXPECT_EQ(idsOf(target), (Ids{"a", "b"}));
    EXPECT_EQ(target.askRefCount(), 2);
    const SharedClientIDs& self = target; // an alias: clang warns of a plain self-assignment
    target = self;
    EXPECT_EQ(idsOf(target), (Ids{"a", "b"}));
    EXPECT_EQ(idsOf(source), (Ids{"a", "b"}));
}

TEST(SharedClientIDsObject, MovesTakeOverTheListAndLeaveTheSourceEmpty) {
    SharedClientIDs source = holding({"a", "b"});
    source.ref();
    SharedClientIDs moved(std::move(source));
    EXPECT_EQ(idsOf(moved), (Ids{"a", "b"}));
    EXPECT_EQ(moved.askRefCount(), 1);
    // The moved-from object is read on purpose: it must have an empty list but still its namespace
    // URI.
    EXPECT_TRUE(idsOf(source).empty());
    EXPECT_EQ(namespaceOf(source), vocabulary);

    SharedClientIDs target = holding({"z"});
    target = std::move(moved);
    EXPECT_EQ(idsOf(target), (Ids{"a", "b"}));
    EXPECT_EQ(target.askRefCount(), 1);
    EXPECT_TRUE(idsOf(moved).empty());
    EXPECT_EQ(namespaceOf(moved), vocabulary);

    // Moving an object onto itself must not empty its list. The reference hides the self-move from
    // compiler warnings.
    SharedClientIDs& self = target;
    target = std::move(self);
    EXPECT_EQ(idsOf(target), (Ids{"a", "b"}));
}

TEST(SharedClientIDsObject, CloneHasTheSameContentAndZeroCount) {
    SharedClientIDs source = holding({"a", "", "a"});
    source.ref();
    source.ref();
    source.ref();
    BaseObject* cloned = source.clone();
    auto* copy = dynamic_cast<SharedClientIDs*>(cloned);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, &source);
    // clone() starts the copy's count at 0 whatever the source's count is, while reallyClone()
    // below carries the 3 over.
    EXPECT_EQ(copy->askRefCount(), 0);
    EXPECT_EQ(source.askRefCount(), 3);
    EXPECT_EQ(idsOf(*copy), (Ids{"a", "", "a"}));
    EXPECT_EQ(namespaceOf(*copy), vocabulary);
    // Takes the clone's count from 0 to 1 and back to 0 instead of deleting it. The copy below
    // starts at 3, where such a pair would end at 3 again, so it is deleted directly.
    copy->ref();
    copy->unref();

    SharedClientIDs* direct = source.reallyClone();
    EXPECT_EQ(direct->askRefCount(), 3);
    delete direct;
}

// A document element with children built the way the parser builds them.
class SharedClientIDsParse : public ::testing::Test {
protected:
    // Appends a child to the root and returns it, so that a test can give it children or
    // attributes of its own.
    XMLNode* add(const std::string& name, const std::string& text,
                 const std::string& uri = vocabulary) {
        auto* child = new XMLNode;
        child->setLocalName(name);
        child->setNamespaceUri(uri);
        child->appendText(text);
        root_.addChild(child);
        return child;
    }

    // The test framework builds a new fixture for each test, so both start empty every time.
    XMLNode root_;
    SharedClientIDs object_;
};

TEST_F(SharedClientIDsParse, NoChildrenLeavesTheListAlone) {
    root_.setLocalName("SharedClientIDs");
    root_.appendText("ignored text");
    object_.addSharedClientID("kept");
    object_.parse(root_);
    EXPECT_EQ(idsOf(object_), (Ids{"kept"}));
}

TEST_F(SharedClientIDsParse, TextsAreTakenUntrimmedWhateverTheNamespace) {
    // Neither the root's name nor its attributes and text matter to the parse; only the local
    // names of its children do.
    root_.setLocalName("AnyName");
    root_.setAttribute("a", "1");
    root_.appendText("\n  \n");
    add("sharedClients", "c1");
    add("sharedClients", "  padded\t", "");
    add("sharedClients", "", "urn:elsewhere");
    // Grandchildren and attributes of children are not looked at.
    XMLNode* withChild = add("sharedClients", "outer");
    auto* grandchild = new XMLNode;
    grandchild->setLocalName("foreign");
    withChild->addChild(grandchild);
    withChild->setAttribute("x", "y");

    object_.parse(root_);
    EXPECT_EQ(idsOf(object_), (Ids{"c1", "  padded\t", "", "outer"}));
    // Parsing appends, so a second pass over the same tree adds the same four IDs again: 4 + 4 =
    // 8.
    object_.parse(root_);
    EXPECT_EQ(idsOf(object_).size(), 8u);
}

TEST_F(SharedClientIDsParse, ForeignChildThrowsAndKeepsEarlierIds) {
    // Near misses of "sharedClients": another case, a letter short, a letter too many, and no
    // name. The match must be exact.
    for (const std::string foreign : {"SharedClients", "sharedClient", "sharedClientss", ""}) {
        XMLNode document;
        SharedClientIDs ids;
        for (const std::string& name : {std::string("sharedClients"), std::string("sharedClients"),
                                        foreign, std::string("sharedClients")}) {
            auto* child = new XMLNode;
            child->setLocalName(name);
            // A good child's text is its position, so the four texts are "0", "1", "f" and "3".
            // The parse stops at the third child: "0" and "1" stay in the list and "3" is never
            // reached.
            child->appendText(name == foreign ? "f"
                                              : std::to_string(document.getChildren().size()));
            document.addChild(child);
        }
        try {
            ids.parse(document);
            ADD_FAILURE() << "no DomException for " << foreign;
        } catch (const DomException& e) {
            EXPECT_EQ(e.getMessage(), "Unexpected node name: " + foreign);
        }
        EXPECT_EQ(idsOf(ids), (Ids{"0", "1"})) << foreign;
    }
}

// The written text has the "ns0:" prefix on its tags and covers only what stands inside the
// document element. Each test adds the element around it.
struct OutputCase {
    const char* name;
    Ids ids;
    const char* written;
};

class SharedClientIDsOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(SharedClientIDsOutput, NewStream) {
    const OutputCase& c = GetParam();
    const SharedClientIDs object = holding(c.ids);
    XmlStream stream;
    object.outputXML(stream, "Doc");
    EXPECT_EQ(stream.str(),
              "\n<ns0:Doc xmlns:ns0=\"" + vocabulary + "\">" + c.written + "</ns0:Doc>");
}

// On a stream whose first element registered other namespaces only, nothing is declared or
// prefixed.
TEST_P(SharedClientIDsOutput, UsedStreamWithoutThePrefix) {
    const OutputCase& c = GetParam();
    const SharedClientIDs object = holding(c.ids);
    XmlStream stream;
    stream.addNamespaces({"urn:other"});
    // This first element binds "ns0" to "urn:other", so the vocabulary has no prefix on this
    // stream when the object is written.
    stream << stream.startTag("urn:other", "Envelope") << stream.endStartTag(false);
    object.outputXML(stream, "Doc");
    std::string plain = c.written;
    // Turns "<ns0:sharedClients>" into "<sharedClients>" by erasing the four characters of each
    // prefix. No ID in the cases contains "ns0:", so only tags change.
    for (std::size_t at; (at = plain.find("ns0:")) != std::string::npos;) {
        plain.erase(at, 4);
    }
    EXPECT_EQ(stream.str(), "\n<ns0:Envelope xmlns:ns0=\"urn:other\">\n<Doc>" + plain + "</Doc>");
}

// A stream that already gave the vocabulary a prefix uses it without declaring it again.
TEST_P(SharedClientIDsOutput, UsedStreamWithThePrefix) {
    const OutputCase& c = GetParam();
    const SharedClientIDs object = holding(c.ids);
    XmlStream stream;
    SharedClientIDs().outputXML(stream, "First");
    // Drops the text of the first document but not the prefix the stream has given the vocabulary,
    // so the comparison sees the second document alone.
    stream.str("");
    object.outputXML(stream, "Doc");
    EXPECT_EQ(stream.str(), std::string("\n<ns0:Doc>") + c.written + "</ns0:Doc>");
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SharedClientIDsOutput,
    ::testing::Values(
        OutputCase{"Empty", {}, ""},
        OutputCase{"TwoIds",
                   {"c1", "a&b"},
                   "<ns0:sharedClients>c1</ns0:sharedClients>"
                   "<ns0:sharedClients>a&amp;b</ns0:sharedClients>"},
        OutputCase{"EscapedAndEmptyIds",
                   {"", "\t\n%'\"<>\r"},
                   "<ns0:sharedClients></ns0:sharedClients>"
                   "<ns0:sharedClients>&#9;&#10;&#x25;&apos;&quot;&lt;&gt;\r</ns0:sharedClients>"}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

// A name that already has a colon is written as it stands, without "ns0:" in front. The vocabulary
// is still declared, since the children use its prefix.
TEST(SharedClientIDsOutputName, QualifiedElementNameIsKept) {
    const SharedClientIDs object = holding({"x"});
    XmlStream stream;
    object.outputXML(stream, "q:Doc");
    EXPECT_EQ(stream.str(), "\n<q:Doc xmlns:ns0=\"" + vocabulary +
                                "\"><ns0:sharedClients>x</ns0:sharedClients></q:Doc>");
}

} // namespace
