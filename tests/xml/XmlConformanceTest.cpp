// The W3C XML Conformance Test Suite through parseFile: every XML 1.0 case without external
// entities. Not-well-formed documents must end in DomException; valid and invalid ones (validity
// is not checked) must parse. The reader's own known deviations are listed by ID.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vmqrv/DomException.h>

#include "xml/SAXToNodeParser.h"

#if defined(__SANITIZE_ADDRESS__)
#define VMQRV_LEAK_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VMQRV_LEAK_SANITIZER 1
#endif
#endif
#if defined(VMQRV_LEAK_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using Velmora::Net::VmQuorvane::Util::DomException;
using Velmora::Net::VmQuorvane::Util::SAXToNodeParser;
using Velmora::Net::VmQuorvane::Util::XMLNode;

// The suite's folder: the environment variable VMQRV_XMLCONF_DIR when set, else the one that the
// build was configured with (empty when none was found).
std::filesystem::path suiteFolder() {
    const char* fromEnvironment = std::getenv("VMQRV_XMLCONF_DIR");
    return fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment
                                                                  : VMQRV_XMLCONF_DIR;
}

// Whether a missing suite fails the test rather than skipping it (on in CI).
constexpr bool suiteRequired = VMQRV_REQUIRE_XMLCONF;

struct Case {
    std::string id;
    std::string type;
    std::filesystem::path file;
};

// Cases whose outcome differs from the suite's verdict because of the reader itself, by ID, with
// the reason. A case listed here that starts to pass fails the test too, so the list stays exact.
const std::map<std::string, std::string> knownDeviations = {
    {"not-wf-sa-102", "the reader accepts the version \"1.0 \" with a trailing blank"},
    {"valid-sa-012", "an attribute named \":\", not namespace-well-formed (NAMESPACE=\"no\")"},
    {"x-ibm-1-0.5-valid-P04-ibm04v01.xml",
     "names starting with a colon, not namespace-well-formed (NAMESPACE=\"no\")"},
    {"x-ibm-1-0.5-valid-P05-ibm05v01.xml",
     "element names ending with a colon, not namespace-well-formed (NAMESPACE=\"no\")"},
    {"x-ibm-1-0.5-valid-P05-ibm05v02.xml",
     "a processing-instruction target with a colon, not namespace-well-formed "
     "(NAMESPACE=\"no\")"},
    {"x-ibm-1-0.5-valid-P05-ibm05v03.xml",
     "attribute names starting with a colon, not namespace-well-formed (NAMESPACE=\"no\")"},
    {"x-ibm-1-0.5-valid-P05-ibm05v05.xml",
     "an entity name ending with a colon, not namespace-well-formed (NAMESPACE=\"no\")"},
};

// XML 1.0 in its fifth edition, whose name rules the reader follows: cases written only for the
// earlier editions' narrower name characters are left out.
// Cases on which Xerces-C itself loses memory, with any handler (a plain DefaultHandler too): the
// leak checker ignores what is allocated while they run.
const std::map<std::string, std::string> xercesLeaks = {
    {"not-wf-sa-125", "the DTD scanner drops the partial content model of the malformed "
                      "declaration <!ELEMENT doc ((#PCDATA))>"},
};

// Leak checking stays off for the lifetime of one of these in a sanitizer build.
#if defined(VMQRV_LEAK_SANITIZER)
using LeaksIgnored = __lsan::ScopedDisabler;
#else
struct LeaksIgnored {};
#endif

bool isXml10FifthEdition(const XMLNode& test) {
    const std::string version = test.getAttribute("VERSION");
    const std::string recommendation = test.getAttribute("RECOMMENDATION");
    const std::string edition = test.getAttribute("EDITION");
    return version.find("1.1") == std::string::npos &&
           recommendation.find("1.1") == std::string::npos &&
           (edition.empty() || edition.find('5') != std::string::npos);
}

// Collects the cases below @p node, resolving each URI against the xml:base of its ancestors.
void collect(const XMLNode& node, const std::filesystem::path& base, std::vector<Case>& cases) {
    const std::filesystem::path here =
        node.hasAttribute("base") ? base / node.getAttribute("base") : base;
    if (node.getLocalName() == "TEST") {
        if (node.getAttribute("ENTITIES") == "none" && isXml10FifthEdition(node)) {
            cases.push_back({node.getAttribute("ID"), node.getAttribute("TYPE"),
                             here / node.getAttribute("URI")});
        }
        return;
    }
    for (const XMLNode* child : node.getChildren()) {
        collect(*child, here, cases);
    }
}

class XmlConformanceTest : public testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path suite = suiteFolder();
        if (!std::filesystem::is_directory(suite)) {
            if (suiteRequired) {
                FAIL() << "XML conformance suite not found at \"" << suite.string()
                       << "\" (VMQRV_REQUIRE_XMLCONF is on)";
            }
            GTEST_SKIP() << "XML conformance suite not found at \"" << suite.string()
                         << "\": set VMQRV_XMLCONF_DIR";
        }
        // Absolute names: on Windows the XML library takes a name that starts with "/" (the build
        // machine's paths under Wine) for one relative to the current folder.
        const std::filesystem::path folder = std::filesystem::absolute(suite);
        SAXToNodeParser catalogueParser;
        const XMLNode* catalogue =
            catalogueParser.parseFile((folder / "xmlconf-flattened.xml").string());
        collect(*catalogue, folder, cases_);
    }

    // Runs every case of @p type; returns the IDs whose outcome differs from the verdict, with
    // what happened.
    std::map<std::string, std::string> deviationsOf(const std::string& type) {
        std::map<std::string, std::string> deviations;
        std::size_t run = 0;
        for (const Case& test : cases_) {
            if (test.type != type) {
                continue;
            }
            ++run;
            std::string outcome = "parsed";
            try {
                std::optional<LeaksIgnored> ignored;
                if (xercesLeaks.count(test.id) == 1) {
                    ignored.emplace();
                }
                SAXToNodeParser parser;
                parser.parseFile(test.file.string());
            } catch (const DomException& failure) {
                outcome = failure.getMessage();
            }
            if ((outcome == "parsed") != (type != "not-wf")) {
                deviations[test.id] = test.file.string() + ": " + outcome;
            }
        }
        EXPECT_GT(run, 0u) << "no " << type << " cases found";
        return deviations;
    }

    void expectOnlyKnownDeviations(const std::string& type) {
        const std::map<std::string, std::string> deviations = deviationsOf(type);
        for (const auto& [id, outcome] : deviations) {
            EXPECT_EQ(knownDeviations.count(id), 1u) << type << " case " << id << ", " << outcome;
        }
        for (const Case& test : cases_) {
            if (test.type == type && knownDeviations.count(test.id) == 1) {
                EXPECT_EQ(deviations.count(test.id), 1u)
                    << type << " case " << test.id << " is listed as a deviation but passes";
            }
        }
    }

    std::vector<Case> cases_;
};

TEST_F(XmlConformanceTest, NotWellFormedDocumentsThrow) {
    expectOnlyKnownDeviations("not-wf");
}

TEST_F(XmlConformanceTest, ValidDocumentsParse) {
    expectOnlyKnownDeviations("valid");
}

TEST_F(XmlConformanceTest, InvalidDocumentsParse) {
    expectOnlyKnownDeviations("invalid");
}

} // namespace
