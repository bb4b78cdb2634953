/*
 * Holds a list of client IDs and converts it to and from XML, one child element per ID. parse()
 * appends the text of the child elements to the vector, and outputXML() writes the vector back
 * under the same element name. The setters append too, so IDs from several calls add up in call
 * order. The namespace URI lives in the base class, which the copy and move operations handle
 * before the vector.
 */
#include <string_view>
#include <utility>

#include <vmqrv/DomException.h>
#include <vmqrv/SharedClientIDs.h>

#include "markup/Vocabulary.h"
#include "xml/XMLNode.h"

namespace Velmora::Schemas::VmQuorvane::_2009_06::Base {

using Velmora::Net::VmQuorvane::Util::BaseObject;
using Velmora::Net::VmQuorvane::Util::DomException;
using Velmora::Net::VmQuorvane::Util::XMLNode;
using Velmora::Net::VmQuorvane::Util::XmlStream;

namespace {

// Shared by parse() and outputXML(), so that what is written can be read back.
const std::string childName = "sharedClients";

// Going through std::string_view compares the characters; two char arrays compared directly would
// compare addresses.
static_assert(std::string_view(SharedClientIDs::NAMESPACE_URI) ==
                  Velmora::Net::VmQuorvane::Markup::baseVocabularyUri,
              "the public header and the service must name the same vocabulary");

} // namespace

SharedClientIDs::SharedClientIDs()
    : BaseObject(Velmora::Net::VmQuorvane::Markup::baseVocabularyUri) {}

SharedClientIDs::SharedClientIDs(const SharedClientIDs& other)
    : BaseObject(other), sharedClientIDs(other.sharedClientIDs) {}

// A moved-from vector is empty, so the source is left without IDs. Not noexcept: the base copies
// the namespace URI, which may throw std::bad_alloc.
// NOLINTNEXTLINE(performance-noexcept-move-constructor)
SharedClientIDs::SharedClientIDs(SharedClientIDs&& other)
    : BaseObject(other), sharedClientIDs(std::move(other.sharedClientIDs)) {}

SharedClientIDs& SharedClientIDs::operator=(const SharedClientIDs& other) {
    BaseObject::operator=(other);
    if (&sharedClientIDs != &other.sharedClientIDs) {
        sharedClientIDs = other.sharedClientIDs;
    }
    return *this;
}

// NOLINTNEXTLINE(performance-noexcept-move-constructor): as the move constructor
SharedClientIDs& SharedClientIDs::operator=(SharedClientIDs&& other) {
    // The base is assigned first: if that throws, neither vector has been touched.
    BaseObject::operator=(other);
    // Without this test a self-move would clear the list. Otherwise the swap hands the source the
    // emptied vector.
    if (this != &other) {
        sharedClientIDs.clear();
        sharedClientIDs.swap(other.sharedClientIDs);
    }
    return *this;
}

SharedClientIDs::~SharedClientIDs() = default;

SharedClientIDs* SharedClientIDs::reallyClone() {
    return new SharedClientIDs(*this);
}

void SharedClientIDs::getNamespaces(std::set<std::string>& namespaces) const {
    namespaces.insert(namespaceUri);
}

// Appends to the caller's vector and keeps what it already holds.
void SharedClientIDs::getSharedClients(std::vector<std::string>& sharedClients) {
    sharedClients.insert(sharedClients.end(), sharedClientIDs.begin(), sharedClientIDs.end());
}

// Appends as well: with "a" and "b" held, passing "c" leaves "a", "b", "c". Duplicates are kept.
void SharedClientIDs::setSharedClients(const std::vector<std::string>& sharedClients) {
    sharedClientIDs.insert(sharedClientIDs.end(), sharedClients.begin(), sharedClients.end());
}

void SharedClientIDs::addSharedClientID(const std::string& id) {
    sharedClientIDs.push_back(id);
}

// Adds to the IDs already held. When a child has another name the exception leaves the IDs read
// before it in the list.
void SharedClientIDs::parse(const XMLNode& node) {
    const std::vector<XMLNode*>& children = node.getChildren();
    if (children.size() > sharedClientIDs.capacity()) {
        sharedClientIDs.reserve(children.size());
    }
    for (const XMLNode* child : children) {
        if (child->getLocalName() != childName) {
            throw DomException("Unexpected node name: " + child->getLocalName());
        }
        sharedClientIDs.push_back(child->getText());
    }
}

void SharedClientIDs::outputXML(XmlStream& stream, const std::string& elementName) const {
    outputXMLBase(stream, elementName,
                  "Velmora::Schemas::VmQuorvane::_2009_06::Base::SharedClientIDs::outputXML");
    stream << stream.endStartTag(false);
    const std::string prefix = stream.getPrefix(namespaceUri);
    // With prefix "b" an ID is written as <b:sharedClients>id</b:sharedClients>; with no prefix
    // the colon has to go too.
    const std::string qualifier = prefix.empty() ? std::string() : prefix + ":";
    for (const std::string& id : sharedClientIDs) {
        stream << '<' << qualifier << childName << '>' << XmlStream::escapeXml(id) << "</"
               << qualifier << childName << '>';
    }
    stream << stream.endTag(namespaceUri, elementName);
}

} // namespace Velmora::Schemas::VmQuorvane::_2009_06::Base
