#ifndef VMQRV_BASEOBJECT_H
#define VMQRV_BASEOBJECT_H

/// @file
/// The abstract base of schema data objects.

#include <set>
#include <string>

#include <vmqrv/export.h>

namespace Velmora::Net::VmQuorvane::Util {

class XmlStream;

/// Base of every schema data object: the namespace URI of its element type, an intrusive
/// reference count, cloning, and the writing of its element's opening tag.
///
/// The count is a plain, non-atomic int: an object shared through ref()/unref() must be used by
/// one thread at a time. An object handled through the count must have been created with `new`
/// (clone() does so): the unref() that brings the count to exactly 0 deletes it. Objects with
/// automatic storage are simply destroyed by their scope; the destructor ignores the count.
class VMQRV_API BaseObject {
protected:
    /// Virtual and protected: delete an object through unref() or through its derived type.
    virtual ~BaseObject();

public:
    /// A new heap copy of the most-derived object, with the source's count (clone() resets it).
    virtual BaseObject* reallyClone() = 0;
    /// Adds the URI of every namespace that the object's XML uses to @p namespaces; does not
    /// clear the set.
    virtual void getNamespaces(std::set<std::string>& namespaces) const = 0;

    /// Copies namespace URI and count (the count is not reset).
    BaseObject(const BaseObject& other);
    /// Copies namespace URI and count.
    BaseObject& operator=(const BaseObject& other);

    /// Count + 1.
    void ref();
    /// Count - 1; at exactly 0 the object deletes itself before returning. Below 0 it only
    /// goes negative: nothing is deleted or reported.
    void unref();
    /// The current count.
    int askRefCount() const;
    /// reallyClone() with the copy's count set to 0. The caller owns the result.
    BaseObject* clone();

protected:
    /// Empty namespace URI, count 0.
    BaseObject();
    /// Namespace URI copied from @p namespaceUri, count 0.
    explicit BaseObject(const char* namespaceUri);

    /// Writes "\n<" and the element's qualified name into @p stream, on the stream's first
    /// element after registering the namespaces that getNamespaces() reports, with their xmlns
    /// declarations. The tag is left open: the caller adds attributes and closes it. Returns
    /// whether this was the stream's first element. @p callerName names the calling operation
    /// and is not used.
    bool outputXMLBase(XmlStream& stream, const std::string& elementName,
                       const char* callerName) const;

    /// The namespace URI of the object's element type.
    std::string namespaceUri;

private:
    void addRef();
    void removeRef();

    int refCount;
};

} // namespace Velmora::Net::VmQuorvane::Util

#endif
