#include "xml/XMLNode.h"

#include <algorithm>

namespace Velmora::Net::VmQuorvane::Util {

XMLNode::XMLNode() : parent(nullptr) {}

XMLNode::~XMLNode() {
    // Deleting children recursively would overflow the stack on a deeply nested tree, so the
    // subtree is taken apart in a loop that walks down to a leaf and back up through the parent
    // links. Each list of children is reversed once on the way down, so that taking from its end
    // deletes the children in document order, every one after its own subtree. Nothing is
    // allocated, so the destructor cannot fail.
    std::reverse(children.begin(), children.end());
    XMLNode* node = this;
    for (;;) {
        if (!node->children.empty()) {
            node = node->children.back();
            std::reverse(node->children.begin(), node->children.end());
            continue;
        }
        if (node == this) {
            break;
        }
        XMLNode* enclosing = node->parent;
        enclosing->children.pop_back();
        delete node;
        node = enclosing;
    }
    parent = nullptr;
}

const std::string& XMLNode::getNamespaceUri() const {
    static const std::string none;
    return namespaceUri == nullptr ? none : *namespaceUri;
}
const std::string& XMLNode::getLocalName() const {
    return localName;
}
const std::string& XMLNode::getText() const {
    return text;
}
const std::vector<XMLNode*>& XMLNode::getChildren() const {
    return children;
}
XMLNode* XMLNode::getParent() const {
    return parent;
}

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
    children.push_back(child);
    child->parent = this;
}

void XMLNode::appendText(const std::string& chunk) {
    text += chunk;
}

void XMLNode::dump(std::ostream& out, const std::string& indentation) {
    out << indentation << "<" << localName << ">" << std::endl;
    for (XMLNode* child : children) {
        child->dump(out, indentation + "  ");
    }
    out << indentation << "</" << localName << ">" << std::endl;
}

void XMLNode::setNamespaceUri(const std::string& uri) {
    namespaceUri = uri.empty() ? nullptr : std::make_shared<const std::string>(uri);
}
void XMLNode::shareNamespaceUri(const XMLNode& other) {
    namespaceUri = other.namespaceUri;
}
void XMLNode::setLocalName(const std::string& name) {
    localName = name;
}

} // namespace Velmora::Net::VmQuorvane::Util
