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
    /// Type code 0 and a copy of @p message.
    explicit VmQRVException(const std::string& message);
    /// Stores @p type and a copy of @p message.
    VmQRVException(int type, const std::string& message);
    VmQRVException(const VmQRVException& other);
    VmQRVException& operator=(const VmQRVException& other);
    ~VmQRVException();
};

/// The service could not be reached, or the connection to it failed or timed out. getStatus
/// reports every failure as this class with type code -1 and "VmQRV Connection failed".
class VMQRV_API VmQRVConnectionException : public VmQRVException {
public:
    explicit VmQRVConnectionException(const std::string& message);
    VmQRVConnectionException(int type, const std::string& message);
    VmQRVConnectionException(const VmQRVConnectionException& other);
    VmQRVConnectionException& operator=(const VmQRVConnectionException& other);
    ~VmQRVConnectionException();
};

/// The request was refused or broke the exchange's rules: a channel protocol failure, a request
/// that cannot be carried (a header with a line break, a body with a zero byte), or an operation
/// on an unregistered connection (type code -2).
class VMQRV_API VmQRVProtocolException : public VmQRVException {
public:
    explicit VmQRVProtocolException(const std::string& message);
    VmQRVProtocolException(int type, const std::string& message);
    VmQRVProtocolException(const VmQRVProtocolException& other);
    VmQRVProtocolException& operator=(const VmQRVProtocolException& other);
    ~VmQRVProtocolException();
};

/// A failure while the request ran: a service-side failure, an answer too large to hold, or a
/// header text that could not be converted to UTF-8.
class VMQRV_API VmQRVRuntimeException : public VmQRVException {
public:
    /// Type code 0 and a copy of @p message (empty by default).
    explicit VmQRVRuntimeException(const std::string& message = std::string());
    VmQRVRuntimeException(int type, const std::string& message);
    VmQRVRuntimeException(const VmQRVRuntimeException& other);
    VmQRVRuntimeException& operator=(const VmQRVRuntimeException& other);
    ~VmQRVRuntimeException();
};

/// A failure code of the channel that the library does not know.
class VMQRV_API VmQRVUnrecognisedException : public VmQRVException {
public:
    explicit VmQRVUnrecognisedException(const std::string& message);
    VmQRVUnrecognisedException(int type, const std::string& message);
    VmQRVUnrecognisedException(const VmQRVUnrecognisedException& other);
    VmQRVUnrecognisedException& operator=(const VmQRVUnrecognisedException& other);
    ~VmQRVUnrecognisedException();
};

} // namespace Velmora::Net::VmQuorvane::Client

#endif
