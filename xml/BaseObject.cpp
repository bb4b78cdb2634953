/*
 * Counts the references to an object and opens its XML element. The count starts at zero and the
 * object deletes itself when removeRef brings it back there, so counted objects must be created
 * with new.
 */
#include <vmqrv/BaseObject.h>
#include <vmqrv/XmlStream.h>

namespace Velmora::Net::VmQuorvane::Util {

BaseObject::BaseObject() : refCount(0) {}

BaseObject::BaseObject(const char* namespaceUri) : namespaceUri(namespaceUri), refCount(0) {}

BaseObject::BaseObject(const BaseObject& other)
    : namespaceUri(other.namespaceUri), refCount(other.refCount) {}

BaseObject& BaseObject::operator=(const BaseObject& other) {
    if (&namespaceUri != &other.namespaceUri) {
        namespaceUri = other.namespaceUri;
    }
    refCount = other.refCount;
    return *this;
}

BaseObject::~BaseObject() = default;

void BaseObject::ref() {
    addRef();
}

void BaseObject::addRef() {
    ++refCount;
}

void BaseObject::unref() {
    removeRef();
}

void BaseObject::removeRef() {
    --refCount;
    // The object may be gone after this, so a caller must not touch it unless it holds another
    // reference.
    if (refCount == 0) {
        delete this;
    }
}

int BaseObject::askRefCount() const {
    return refCount;
}

BaseObject* BaseObject::clone() {
    BaseObject* copy = reallyClone();
    // The copy constructor takes the count along, but nobody holds the new copy yet.
    copy->refCount = 0;
    return copy;
}

bool BaseObject::outputXMLBase(XmlStream& stream, const std::string& elementName,
                               const char* /*callerName*/) const {
    // Asked before the tag is written; only the first element declares the namespaces.
    const bool first = stream.isFirstElement();
    if (first) {
        std::set<std::string> namespaces;
        getNamespaces(namespaces);
        stream.addNamespaces(namespaces);
    }
    stream << stream.startTag(namespaceUri, elementName);
    return first;
}

} // namespace Velmora::Net::VmQuorvane::Util
