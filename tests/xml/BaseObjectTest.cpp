/*
 * Exercises BaseObject through a small subclass, Probe, in two areas: the reference count, with
 * its rules for deletion, copying and cloning, and the start tags written to an XmlStream. Probes
 * report their destruction through a counter owned by the fixture, so a test can see a deletion
 * without touching the freed object. The stream, not the object, remembers which namespaces were
 * declared, so the order of the open calls on one stream decides what each of them writes.
 */
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <vmqrv/BaseObject.h>
#include <vmqrv/XmlStream.h>

namespace {

using Velmora::Net::VmQuorvane::Util::BaseObject;
using Velmora::Net::VmQuorvane::Util::XmlStream;

// A minimal schema object: reports a fixed set of namespaces, counts how often it is asked, and
// records its destruction.
class Probe : public BaseObject {
public:
    // The counter is borrowed, not owned, and must outlive the probe. Copies take over the same
    // pointer, so their destruction is counted in the same place.
    Probe(const char* uri, std::set<std::string> reported, int* destroyed)
        : BaseObject(uri), reported(std::move(reported)), destroyed(destroyed) {}
    explicit Probe(int* destroyed) : destroyed(destroyed) {}
    Probe(const Probe&) = default;
    Probe& operator=(const Probe&) = default;
    ~Probe() override { ++*destroyed; }

    // The copy constructor also copies the reference count, so the result starts with the count of
    // its source; clone() is the call that yields a count of zero.
    Probe* reallyClone() override { return new Probe(*this); }
    void getNamespaces(std::set<std::string>& namespaces) const override {
        ++namespaceQueries;
        namespaces.insert(reported.begin(), reported.end());
    }

    const std::string& uri() const { return namespaceUri; }
    bool open(XmlStream& stream, const std::string& name) const {
        return outputXMLBase(stream, name, "Probe::open");
    }

    std::set<std::string> reported;
    int* destroyed;
    // Mutable because getNamespaces is const, yet has to record each call.
    mutable int namespaceQueries = 0;
};

const char* const uri = "urn:probe";

class BaseObjectTest : public ::testing::Test {
protected:
    int destroyed_ = 0;
};

TEST_F(BaseObjectTest, ConstructorsSetUriAndZeroCount) {
    const Probe withUri(uri, {}, &destroyed_);
    EXPECT_EQ(withUri.uri(), uri);
    EXPECT_EQ(withUri.askRefCount(), 0);
    const Probe withoutUri(&destroyed_);
    EXPECT_EQ(withoutUri.uri(), "");
    EXPECT_EQ(withoutUri.askRefCount(), 0);
}

// A new object starts at 0, so two refs need two unrefs; the one that brings the count from 1 to 0
// deletes it. The probe must not be used after that.
TEST_F(BaseObjectTest, LastUnrefDeletesTheObject) {
    Probe* probe = new Probe(uri, {}, &destroyed_);
    probe->ref();
    probe->ref();
    probe->unref();
    EXPECT_EQ(probe->askRefCount(), 1);
    EXPECT_EQ(destroyed_, 0);
    probe->unref();
    EXPECT_EQ(destroyed_, 1);
}

// Deletion happens when unref brings the count down to 0, not whenever it is 0. An object whose
// count went negative therefore has to be deleted by hand, as at the end of this test.
TEST_F(BaseObjectTest, UnrefBelowZeroOnlyMakesTheCountNegative) {
    Probe* probe = new Probe(uri, {}, &destroyed_);
    probe->unref();
    EXPECT_EQ(probe->askRefCount(), -1);
    probe->unref();
    EXPECT_EQ(probe->askRefCount(), -2);
    // Coming back up to 0 through ref deletes nothing either.
    probe->ref();
    probe->ref();
    EXPECT_EQ(probe->askRefCount(), 0);
    EXPECT_EQ(destroyed_, 0);
    delete probe;
    EXPECT_EQ(destroyed_, 1);
}

TEST_F(BaseObjectTest, CopyAndAssignmentCopyTheCount) {
    Probe source(uri, {}, &destroyed_);
    source.ref();
    source.ref();
    const Probe copy(source);
    EXPECT_EQ(copy.askRefCount(), 2);
    EXPECT_EQ(copy.uri(), uri);

    Probe target(&destroyed_);
    target.ref();
    target.ref();
    target.ref();
    // The target's own count of 3 is replaced by the source's 2, not added to it.
    target = source;
    EXPECT_EQ(target.askRefCount(), 2);
    EXPECT_EQ(target.uri(), uri);
    const Probe& self = target; // an alias: clang warns of a plain self-assignment
    target = self;
    EXPECT_EQ(target.askRefCount(), 2);
    EXPECT_EQ(target.uri(), uri);
}

TEST_F(BaseObjectTest, CloneIsADistinctCopyWithZeroCount) {
    Probe source(uri, {"urn:x"}, &destroyed_);
    source.ref();
    source.ref();
    source.ref();

    BaseObject* cloned = source.clone();
    ASSERT_NE(cloned, &source);
    auto* copy = dynamic_cast<Probe*>(cloned);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->askRefCount(), 0);
    EXPECT_EQ(copy->uri(), uri);
    EXPECT_EQ(copy->reported, source.reported);
    EXPECT_EQ(source.askRefCount(), 3);

    // Handled through the count from here on: ref once, unref once deletes it.
    copy->ref();
    copy->unref();
    EXPECT_EQ(destroyed_, 1);

    Probe* direct = source.reallyClone();
    // Its count is the 3 copied from the source, and nobody holds those references, so it is
    // deleted directly instead of through unref.
    EXPECT_EQ(direct->askRefCount(), 3);
    delete direct;
}

TEST_F(BaseObjectTest, FirstElementDeclaresTheReportedNamespaces) {
    const Probe probe(uri, {uri}, &destroyed_);
    XmlStream stream;
    EXPECT_TRUE(probe.open(stream, "Doc"));
    EXPECT_EQ(stream.str(), "\n<ns0:Doc xmlns:ns0=\"urn:probe\"");
    // Only the first element on a stream returns true and carries the declarations. Later ones
    // reuse the prefix ns0, and a name that brings its own prefix, like y:Item, is left as it is.
    EXPECT_FALSE(probe.open(stream, "Doc"));
    EXPECT_FALSE(probe.open(stream, "y:Item"));
    EXPECT_EQ(stream.str(), "\n<ns0:Doc xmlns:ns0=\"urn:probe\"\n<ns0:Doc\n<y:Item");
    EXPECT_EQ(probe.namespaceQueries, 1);
}

TEST_F(BaseObjectTest, ReportedNamespacesOtherThanItsOwnAreDeclaredToo) {
    const Probe probe(uri, {"urn:b", "urn:a"}, &destroyed_);
    XmlStream stream;
    EXPECT_TRUE(probe.open(stream, "Doc"));
    // Numbers follow the sorted order of the set, so urn:a gets ns0 although it was given second.
    // The probe did not report its own urn:probe, so the element has no prefix.
    EXPECT_EQ(stream.str(), "\n<Doc xmlns:ns0=\"urn:a\" xmlns:ns1=\"urn:b\"");
}

TEST_F(BaseObjectTest, LaterElementOnAStreamWithoutItsPrefixIsPlain) {
    const Probe other("urn:other", {"urn:other"}, &destroyed_);
    const Probe probe(uri, {uri}, &destroyed_);
    XmlStream stream;
    other.open(stream, "Doc");
    // Clears the text only; the stream still knows that its first element was written, so the next
    // open declares nothing and does not even ask for namespaces.
    stream.str("");
    EXPECT_FALSE(probe.open(stream, "Doc"));
    EXPECT_EQ(stream.str(), "\n<Doc");
    EXPECT_EQ(probe.namespaceQueries, 0);
}

TEST_F(BaseObjectTest, StartTagIsLeftOpenForTheCaller) {
    const Probe probe(uri, {uri}, &destroyed_);
    XmlStream stream;
    probe.open(stream, "Doc");
    // The tag has no closing bracket yet, which lets the caller add attributes; endStartTag(true)
    // then closes it as an empty element.
    stream << " id=\"1\"" << stream.endStartTag(true);
    EXPECT_EQ(stream.str(), "\n<ns0:Doc xmlns:ns0=\"urn:probe\" id=\"1\"/>");
}

} // namespace
