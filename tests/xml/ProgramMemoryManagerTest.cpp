#include <cstddef>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>
#include <xercesc/framework/MemoryManager.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "xml/SAXToNodeParser.h"
#include "xml/XMLNode.h"

namespace Velmora::Net::VmQuorvane::Util {
namespace {

// A manager a program gives the XML library when it initialises it, counting what it serves.
class CountingManager : public xercesc::MemoryManager {
public:
    xercesc::MemoryManager* getExceptionMemoryManager() override { return this; }
    void* allocate(XMLSize_t size) override {
        ++allocations;
        void* memory = std::malloc(size == 0 ? 1 : size);
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        return memory;
    }
    void deallocate(void* p) override {
        if (p != nullptr) {
            ++frees;
        }
        std::free(p);
    }

    std::size_t allocations = 0;
    std::size_t frees = 0;
};

// A program that initialised the library with a manager of its own keeps seeing the reader's
// allocations: the parser's arena stands in only for the library's own default manager.
TEST(ProgramMemoryManager, ServesEveryReaderOfTheParser) {
    CountingManager manager;
    xercesc::XMLPlatformUtils::Initialize(xercesc::XMLUni::fgXercescDefaultLocale, nullptr, nullptr,
                                          &manager);
    {
        const std::size_t before = manager.allocations;
        SAXToNodeParser parser;
        const XMLNode* root = parser.parseString("<a xmlns='urn:t'><b>x</b></a>");
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->getLocalName(), "a");
        // Creating a reader alone takes some hundred allocations.
        EXPECT_GT(manager.allocations - before, 100U);
    }
    xercesc::XMLPlatformUtils::Terminate();
    EXPECT_EQ(manager.allocations, manager.frees);
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Util
