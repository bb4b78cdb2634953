// Initialises Xerces-C once for a whole test program, as the connection does for an application.

#include <gtest/gtest.h>
#include <xercesc/util/PlatformUtils.hpp>

namespace {

class XercesEnvironment : public testing::Environment {
public:
    void SetUp() override { xercesc::XMLPlatformUtils::Initialize(); }
    void TearDown() override { xercesc::XMLPlatformUtils::Terminate(); }
};

testing::Environment* const environment = testing::AddGlobalTestEnvironment(new XercesEnvironment);

} // namespace
