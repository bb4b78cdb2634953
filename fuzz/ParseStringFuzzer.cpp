// Fuzz target: any byte string as the answer text of parseString. Besides the sanitizers'
// checks, every tree that comes back must keep the node invariants and the nesting limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <xercesc/util/PlatformUtils.hpp>

#include <vmqrv/DomException.h>

#include "xml/SAXToNodeParser.h"

namespace {

using Velmora::Net::VmQuorvane::Util::DomException;
using Velmora::Net::VmQuorvane::Util::SAXToNodeParser;
using Velmora::Net::VmQuorvane::Util::XMLNode;

// Walks the tree without recursion; aborts on a broken parent link or an excessive depth.
void checkTree(const XMLNode* root) {
    if (root == nullptr) {
        return;
    }
    if (root->getParent() != nullptr) {
        std::abort();
    }
    std::vector<std::pair<const XMLNode*, std::size_t>> pending{{root, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > SAXToNodeParser::maxNestingDepth) {
            std::abort();
        }
        for (const XMLNode* child : node->getChildren()) {
            if (child->getParent() != node) {
                std::abort();
            }
            pending.emplace_back(child, depth + 1);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xercesc::XMLPlatformUtils::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    SAXToNodeParser parser;
    try {
        checkTree(parser.parseString(text));
    } catch (const DomException&) {
        // A refused answer is an expected outcome.
    }
    return 0;
}
