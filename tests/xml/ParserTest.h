#ifndef VMQRV_TESTS_XML_PARSERTEST_H
#define VMQRV_TESTS_XML_PARSERTEST_H

#include <string>

#include <gtest/gtest.h>

#include <vmqrv/DomException.h>

#include "xml/SAXToNodeParser.h"

namespace Velmora::Net::VmQuorvane::Util {

// A parser per test, and the message of the DomException that a text makes it throw.
class ParserTest : public testing::Test {
protected:
    // Fails the test if parsing @p text throws no DomException.
    std::string failureOf(const std::string& text) {
        try {
            parser_.parseString(text);
        } catch (const DomException& failure) {
            return failure.getMessage();
        }
        ADD_FAILURE() << "no DomException for a text of " << text.size() << " bytes";
        return {};
    }

    SAXToNodeParser parser_;
};

} // namespace Velmora::Net::VmQuorvane::Util

#endif
