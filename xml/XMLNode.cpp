#include "xml/XMLNode.h"

namespace Velmora::Net::VmQuorvane::Util {

XMLNode::XMLNode() : parent(nullptr) {}

XMLNode::~XMLNode() {
    // Deleting children recursively would overflow the stack on a deeply nested tree. Instead the
    // subtree is taken apart iteratively, preserving the depth-first, document-order sequence of
    // deletions: a node is deleted only after its whole subtree, and siblings go first to last.
    std::vector<XMLNode*> pending(children.rbegin(), children.rend());
    children.clear();
    while (!pending.empty()) {
        XMLNode* node = pending.back();
        if (!node->children.empty()) {
            pending.insert(pending.end(), node->children.rbegin(), node->children.rend());
            node->children.clear();
            continue;
        }
        pending.pop_back();
        delete node;
    }
    parent = nullptr;
}

const std::string& XMLNode::getNamespaceUri() const { return namespaceUri; }
const std::string& XMLNode::getLocalName() const { return localName; }
const std::string& XMLNode::getText() const { return text; }
const std::vector<XMLNode*>& XMLNode::getChildren() const { return children; }
XMLNode* XMLNode::getParent() const { return parent; }

std::string XMLNode::getAttribute(const std::string& name) const {
    auto found = attributes.find(name);
    return found == attributes.end() ? std::string() : found->second;
}

bool XMLNode::hasAttribute(const std::string& name) const {
    return attributes.find(name) != attributes.end();
}

void XMLNode::setAttribute(const std::string& name, const std::string& value) {
    attributes[name] = value;
}

void XMLNode::addChild(XMLNode* child) {
    child->parent = this;
    children.push_back(child);
}

void XMLNode::appendText(const std::string& chunk) { text += chunk; }

void XMLNode::dump(std::ostream& out, const std::string& indentation) const {
    out << indentation << "<" << localName << ">" << std::endl;
    for (const XMLNode* child : children) {
        child->dump(out, indentation + "  ");
    }
    out << indentation << "</" << localName << ">" << std::endl;
}

void XMLNode::setNamespaceUri(const std::string& uri) { namespaceUri = uri; }
void XMLNode::setLocalName(const std::string& name) { localName = name; }

} // namespace Velmora::Net::VmQuorvane::Util
