#ifndef VMQRV_EXCEPTION_H
#define VMQRV_EXCEPTION_H

/// @file
/// The exception family of connection and transport failures.
///
/// Every class carries a type code and a message. The transport throws with type code 0 and the
/// channel's own description of its failure as the message; the connection throws its own
/// failures with -1 ("VmQRV Connection failed") and -2 ("Client not Registered with Quorvane").
/// The classes have no virtual members and do not derive from std::exception: catch them by
/// their own types (`catch (const Exception &e)` catches the whole family). All members are
/// safe to use from any thread on distinct objects; none touches shared state.

#include <string>

#include <vmqrv/export.h>

namespace Velmora::Net::VmQuorvane::Client {

/// Root of the family. Thrown as a plain object by VmQRVConnection::unregisterClient, which
/// rethrows any caught member of the family as an Exception (type code and message kept).
class VMQRV_API Exception {
public:
    /// Type code 0 and a copy of @p message. Throws only std::bad_alloc.
    explicit Exception(const std::string& message);
    /// Stores @p type and a copy of @p message. Throws only std::bad_alloc.
    Exception(int type, const std::string& message);
    /// Copies type code and message. Throws only std::bad_alloc.
    Exception(const Exception& other);
    /// Copies type code and message (the message is left alone on self-assignment).
    Exception& operator=(const Exception& other);
    /// Not virtual: the family is used by value.
    ~Exception();

    /// The message text. Never throws.
    const std::string& getMessage() const;
    /// The type code: 0 for transport failures, -1 and -2 for the connection's own. Never throws.
    int getType() const;

private:
    int type;
    std::string message;
};

/// Groups every class below; a handler for VmQRVException catches all but a plain Exception.
/// Nothing throws it directly.
class VMQRV_API VmQRVException : public Exception {
public:
    /// Type code 0 and a copy of @p message. Throws only std::bad_alloc.
    explicit VmQRVException(const std::string& message);
    /// Stores @p type and a copy of @p message. Throws only std::bad_alloc.
    VmQRVException(int type, const std::string& message);
    /// Copies type code and message. Throws only std::bad_alloc.
    VmQRVException(const VmQRVException& other);
    /// Copies type code and message. Throws only std::bad_alloc.
    VmQRVException& operator=(const VmQRVException& other);
    /// Not virtual.
    ~VmQRVException();
};

/// The service could not be reached, or the connection to it failed or timed out. getStatus
/// reports every failure as this class with type code -1 and "VmQRV Connection failed".
class VMQRV_API VmQRVConnectionException : public VmQRVException {
public:
    /// Type code 0 and a copy of @p message. Throws only std::bad_alloc.
    explicit VmQRVConnectionException(const std::string& message);
    /// Stores @p type and a copy of @p message. Throws only std::bad_alloc.
    VmQRVConnectionException(int type, const std::string& message);
    /// Copies type code and message. Throws only std::bad_alloc.
    VmQRVConnectionException(const VmQRVConnectionException& other);
    /// Copies type code and message. Throws only std::bad_alloc.
    VmQRVConnectionException& operator=(const VmQRVConnectionException& other);
    /// Not virtual.
    ~VmQRVConnectionException();
};

/// The request was refused or broke the exchange's rules: a channel protocol failure, a request
/// that cannot be carried (a header with a line break, a body with a zero byte), or an operation
/// on an unregistered connection (type code -2). VmQRVConnection::getSharedClients throws the
/// latter by pointer: catch `VmQRVProtocolException*` and delete the object through that type.
class VMQRV_API VmQRVProtocolException : public VmQRVException {
public:
    /// Type code 0 and a copy of @p message. Throws only std::bad_alloc.
    explicit VmQRVProtocolException(const std::string& message);
    /// Stores @p type and a copy of @p message. Throws only std::bad_alloc.
    VmQRVProtocolException(int type, const std::string& message);
    /// Copies type code and message. Throws only std::bad_alloc.
    VmQRVProtocolException(const VmQRVProtocolException& other);
    /// Copies type code and message. Throws only std::bad_alloc.
    VmQRVProtocolException& operator=(const VmQRVProtocolException& other);
    /// Not virtual.
    ~VmQRVProtocolException();
};

/// A failure while the request ran: a service-side failure, an answer too large to hold, or a
/// header text that could not be converted to UTF-8.
class VMQRV_API VmQRVRuntimeException : public VmQRVException {
public:
    /// Type code 0 and a copy of @p message (empty by default). Throws only std::bad_alloc.
    explicit VmQRVRuntimeException(const std::string& message = std::string());
    /// Stores @p type and a copy of @p message. Throws only std::bad_alloc.
    VmQRVRuntimeException(int type, const std::string& message);
    /// Copies type code and message. Throws only std::bad_alloc.
    VmQRVRuntimeException(const VmQRVRuntimeException& other);
    /// Copies type code and message. Throws only std::bad_alloc.
    VmQRVRuntimeException& operator=(const VmQRVRuntimeException& other);
    /// Not virtual.
    ~VmQRVRuntimeException();
};

/// A failure code of the channel that the library does not know.
class VMQRV_API VmQRVUnrecognisedException : public VmQRVException {
public:
    /// Type code 0 and a copy of @p message. Throws only std::bad_alloc.
    explicit VmQRVUnrecognisedException(const std::string& message);
    /// Stores @p type and a copy of @p message. Throws only std::bad_alloc.
    VmQRVUnrecognisedException(int type, const std::string& message);
    /// Copies type code and message. Throws only std::bad_alloc.
    VmQRVUnrecognisedException(const VmQRVUnrecognisedException& other);
    /// Copies type code and message. Throws only std::bad_alloc.
    VmQRVUnrecognisedException& operator=(const VmQRVUnrecognisedException& other);
    /// Not virtual.
    ~VmQRVUnrecognisedException();
};

} // namespace Velmora::Net::VmQuorvane::Client

#endif
