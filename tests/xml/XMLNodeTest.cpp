/*
 * Checks trees of XMLNode objects built by hand: attributes, child order, text, the dump and the
 * way a tree is destroyed. The program's global operator new and delete are replaced here, and
 * both delete forms pass the address to recordRelease. That function stores it only while releases
 * points to a vector, which one test arranges around a single delete. releases has no lock, so no
 * other thread may free memory during that time.
 */
#include "xml/XMLNode.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Addresses released through operator delete while a test watches, in release order. Kept as
// numbers: a freed pointer is never read again, only its address compared.
std::vector<std::uintptr_t>* releases = nullptr;

void recordRelease(void* pointer) {
    if (releases != nullptr && pointer != nullptr) {
        std::vector<std::uintptr_t>* watching = releases;
        // push_back may move the vector to a larger buffer and free the old one, which comes back
        // here through operator delete; with releases null that inner call records nothing and
        // leaves the growing vector alone.
        releases = nullptr;
        watching->push_back(reinterpret_cast<std::uintptr_t>(pointer));
        releases = watching;
    }
}

} // namespace

// The program's global deallocation functions, so that the tests can see which nodes are
// released and in which order.
void* operator new(std::size_t size) {
    // malloc may return null for size 0, but operator new has to return a valid pointer or throw,
    // so one byte is asked for.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* pointer) noexcept {
    recordRelease(pointer);
    std::free(pointer);
}
// The compiler may choose this form where it knows the size of the object, so it has to record
// too.
void operator delete(void* pointer, std::size_t) noexcept {
    recordRelease(pointer);
    std::free(pointer);
}

namespace {

using Velmora::Net::VmQuorvane::Util::XMLNode;

// The caller owns the node until addChild hands it to a parent, whose destructor then releases it.
XMLNode* named(const std::string& name) {
    auto* node = new XMLNode;
    node->setLocalName(name);
    return node;
}

TEST(XMLNodeTest, NewNodeIsEmpty) {
    XMLNode node;
    EXPECT_EQ(node.getNamespaceUri(), "");
    EXPECT_EQ(node.getLocalName(), "");
    EXPECT_EQ(node.getText(), "");
    EXPECT_TRUE(node.getChildren().empty());
    EXPECT_EQ(node.getParent(), nullptr);
    EXPECT_FALSE(node.hasAttribute(""));
}

TEST(XMLNodeTest, AttributesAreFoundByExactNameAndReplaced) {
    XMLNode node;
    node.setAttribute("b", "1");
    node.setAttribute("a", "2");
    node.setAttribute("ab", "3");
    node.setAttribute("\xC3\xA9", "4");
    node.setAttribute("z", "5");
    node.setAttribute("empty", "");
    node.setAttribute("b", "6");

    EXPECT_EQ(node.getAttribute("b"), "6");
    EXPECT_EQ(node.getAttribute("a"), "2");
    EXPECT_EQ(node.getAttribute("\xC3\xA9"), "4");
    EXPECT_TRUE(node.hasAttribute("empty"));
    EXPECT_EQ(node.getAttribute("empty"), "");
    EXPECT_FALSE(node.hasAttribute("missing"));
    EXPECT_EQ(node.getAttribute("missing"), "");
    EXPECT_FALSE(node.hasAttribute("B"));
    EXPECT_FALSE(node.hasAttribute("A"));
}

TEST(XMLNodeTest, ChildrenKeepOrderAndKnowTheirParent) {
    XMLNode root;
    XMLNode* x = named("x");
    XMLNode* y = named("y");
    root.addChild(x);
    root.addChild(y);
    XMLNode* z = named("z");
    y->addChild(z);

    ASSERT_EQ(root.getChildren(), (std::vector<XMLNode*>{x, y}));
    EXPECT_EQ(x->getParent(), &root);
    EXPECT_EQ(y->getParent(), &root);
    EXPECT_EQ(z->getParent(), y);
    EXPECT_EQ(root.getParent(), nullptr);
}

TEST(XMLNodeTest, TextChunksAreJoinedWithoutSeparators) {
    XMLNode node;
    node.appendText("ab");
    node.appendText("");
    node.appendText(" cd\n");
    EXPECT_EQ(node.getText(), "ab cd\n");
}

TEST(XMLNodeTest, DestructorReleasesEveryNodeOnceChildrenFirstInDocumentOrder) {
    // root ( a ( a1 a2 ( a21 ) ) b c ( c1 ) )
    auto* root = named("root");
    XMLNode* a = named("a");
    XMLNode* a1 = named("a1");
    XMLNode* a2 = named("a2");
    XMLNode* a21 = named("a21");
    XMLNode* b = named("b");
    XMLNode* c = named("c");
    XMLNode* c1 = named("c1");
    root->addChild(a);
    a->addChild(a1);
    a->addChild(a2);
    a2->addChild(a21);
    root->addChild(b);
    root->addChild(c);
    c->addChild(c1);

    const auto address = [](const XMLNode* node) { return reinterpret_cast<std::uintptr_t>(node); };
    const std::vector<std::uintptr_t> nodes{address(root), address(a), address(a1), address(a2),
                                            address(a21),  address(b), address(c),  address(c1)};
    // Children come before their parent and siblings in the order they were added: a2 waits for
    // a21, a for a2, and root for c.
    const std::vector<std::uintptr_t> expected{address(a1), address(a21), address(a2),
                                               address(a),  address(b),   address(c1),
                                               address(c),  address(root)};

    std::vector<std::uintptr_t> released;
    released.reserve(1024);
    releases = &released;
    delete root;
    // Watching has to stop before the code below frees memory of its own, and before released goes
    // out of scope and leaves the pointer dangling.
    releases = nullptr;

    std::vector<std::uintptr_t> nodeReleases;
    // Buffers other than the nodes may be freed as well, so the list is reduced to node addresses.
    // A node released twice would appear twice and fail the comparison.
    for (const std::uintptr_t pointer : released) {
        for (const std::uintptr_t node : nodes) {
            if (pointer == node) {
                nodeReleases.push_back(pointer);
            }
        }
    }
    EXPECT_EQ(nodeReleases, expected);
}

TEST(XMLNodeTest, DestroyingAVeryDeepTreeDoesNotExhaustTheStack) {
    // Deep enough that one stack frame per level would overflow a default 8 MiB stack.
    constexpr int depth = 300000;
    // With 8 MiB spread over 300000 levels a frame could take less than 28 bytes, so a destructor
    // that called itself per level would not fit. Reaching the end without a crash is the whole
    // check.
    auto* root = named("level");
    XMLNode* tip = root;
    for (int level = 1; level < depth; ++level) {
        XMLNode* child = named("level");
        tip->addChild(child);
        tip = child;
    }
    tip->addChild(named("leaf"));
    delete root;
}

TEST(XMLNodeTest, DumpOutlinesTheElementsOnly) {
    XMLNode root;
    root.setLocalName("doc");
    root.setNamespaceUri("urn:ignored");
    root.setAttribute("ignored", "too");
    root.appendText("ignored text");
    XMLNode* first = named("first");
    first->addChild(named("inner"));
    root.addChild(first);
    root.addChild(named("second"));

    std::ostringstream out;
    // The text passed here starts each output line, and each level adds two blanks: inner, two
    // levels down, gets four. An element without children still has its end tag on a line of its
    // own.
    root.dump(out, "> ");
    EXPECT_EQ(out.str(), "> <doc>\n"
                         ">   <first>\n"
                         ">     <inner>\n"
                         ">     </inner>\n"
                         ">   </first>\n"
                         ">   <second>\n"
                         ">   </second>\n"
                         "> </doc>\n");
}

} // namespace
