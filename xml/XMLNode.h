#ifndef VMQRV_XML_XMLNODE_H
#define VMQRV_XML_XMLNODE_H

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Velmora::Net::VmQuorvane::Util {

// One parsed element of an answer: namespace URI (one string shared by the nodes that hold the
// same URI, see shareNamespaceUri), local name (never prefixed), owned children
// in document order, the character data directly inside it (untrimmed, chunks joined), the
// enclosing element, and the attributes by local name. Nodes live on the heap and are owned by
// their parent, or, for the root, by the parser that built them. Not copyable.
class XMLNode {
public:
    XMLNode();
    // Deletes the subtree, children in document order. Its cost in stack depth does not grow
    // with the depth of the tree.
    ~XMLNode();
    XMLNode(const XMLNode&) = delete;
    XMLNode& operator=(const XMLNode&) = delete;

    const std::string& getNamespaceUri() const;
    const std::string& getLocalName() const;
    const std::string& getText() const;
    const std::vector<XMLNode*>& getChildren() const;
    XMLNode* getParent() const;
    // The value stored under @p name, or an empty string.
    std::string getAttribute(const std::string& name) const;
    bool hasAttribute(const std::string& name) const;

    // Stores @p value under @p name, replacing an earlier value.
    void setAttribute(const std::string& name, const std::string& value);
    // Takes ownership of @p child (created with new), sets its parent and appends it.
    void addChild(XMLNode* child);
    void appendText(const std::string& text);
    // Diagnostic outline of the subtree: one "<name>" and one "</name>" line per element, each
    // child indented by two more spaces. Recurses once per level, which the parser's nesting
    // limit keeps shallow.
    void dump(std::ostream& out, const std::string& indentation);

    // Used by the parser while it builds the tree.
    void setNamespaceUri(const std::string& uri);
    // Gives this node the namespace URI of @p other without copying it: both hold one string.
    void shareNamespaceUri(const XMLNode& other);
    void setLocalName(const std::string& name);

private:
    // Null for the empty URI.
    std::shared_ptr<const std::string> namespaceUri;
    std::string localName;
    std::vector<XMLNode*> children;
    std::string text;
    XMLNode* parent;
    std::map<std::string, std::string> attributes;
};

} // namespace Velmora::Net::VmQuorvane::Util

#endif
