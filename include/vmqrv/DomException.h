#ifndef VMQRV_DOMEXCEPTION_H
#define VMQRV_DOMEXCEPTION_H

/// @file
/// The exception of the XML layer.

#include <string>

#include <vmqrv/export.h>

namespace Velmora::Net::VmQuorvane::Util {

/// Thrown by value when an answer of the service is not the expected XML: not well-formed (the
/// message names the document, line and column and carries the reader's text), nested or
/// amplified beyond the reader's limits, or holding a foreign element ("Unexpected node name: "
/// and the name). It is outside the Exception family and does not derive from std::exception,
/// so catch it by its own type. Distinct objects may be used from different threads.
class VMQRV_API DomException {
public:
    /// Empty message.
    DomException();
    /// A copy of @p message. Throws only std::bad_alloc.
    explicit DomException(const std::string& message);
    /// Copies the message. Throws only std::bad_alloc.
    DomException(const DomException& other);
    /// Copies the message. Throws only std::bad_alloc.
    DomException& operator=(const DomException& other);
    virtual ~DomException();

    /// Replaces the message.
    virtual void setMessage(const std::string& message);
    /// The message text. Never throws.
    virtual const std::string& getMessage() const;

private:
    std::string message;
};

} // namespace Velmora::Net::VmQuorvane::Util

#endif
