/*
 * Implements an exception family whose type number and message are kept by the base class
 * Exception. The derived classes hand their constructor arguments up through VmQRVException and
 * initialise nothing of their own, so it is the class that tells a handler which kind of failure
 * it has caught. Copying climbs the same chain until Exception copies both fields.
 */
#include <vmqrv/Exception.h>

#include "transport/Utf8ConversionException.h"

namespace Velmora::Net::VmQuorvane::Client {

// Without an explicit type the number is 0, which is what the exceptions thrown by
// throwChannelError carry.
Exception::Exception(const std::string& message) : type(0), message(message) {}

Exception::Exception(int type, const std::string& message) : type(type), message(message) {}

Exception::Exception(const Exception& other) : type(other.type), message(other.message) {}

Exception& Exception::operator=(const Exception& other) {
    type = other.type;
    // Only the string copy is skipped on self-assignment; writing the type onto itself changes
    // nothing.
    if (this != &other) {
        message = other.message;
    }
    return *this;
}

Exception::~Exception() = default;

// The reference points into this exception, so it must not outlive it, and an assignment to the
// exception changes the text seen through it.
const std::string& Exception::getMessage() const {
    return message;
}

int Exception::getType() const {
    return type;
}

VmQRVException::VmQRVException(const std::string& message) : Exception(message) {}

VmQRVException::VmQRVException(int type, const std::string& message) : Exception(type, message) {}

// A hand-written copy constructor copies its base only if the initialiser list names it, so this
// entry is what carries type and message over.
VmQRVException::VmQRVException(const VmQRVException& other) : Exception(other) {}

VmQRVException& VmQRVException::operator=(const VmQRVException& other) {
    // The qualified name is needed: a plain operator=(other) would find this very operator and
    // recurse without end.
    Exception::operator=(other);
    return *this;
}

VmQRVException::~VmQRVException() = default;

VmQRVConnectionException::VmQRVConnectionException(const std::string& message)
    : VmQRVException(message) {}

VmQRVConnectionException::VmQRVConnectionException(int type, const std::string& message)
    : VmQRVException(type, message) {}

VmQRVConnectionException::VmQRVConnectionException(const VmQRVConnectionException& other)
    : VmQRVException(other) {}

VmQRVConnectionException&
VmQRVConnectionException::operator=(const VmQRVConnectionException& other) {
    VmQRVException::operator=(other);
    return *this;
}

VmQRVConnectionException::~VmQRVConnectionException() = default;

VmQRVProtocolException::VmQRVProtocolException(const std::string& message)
    : VmQRVException(message) {}

VmQRVProtocolException::VmQRVProtocolException(int type, const std::string& message)
    : VmQRVException(type, message) {}

VmQRVProtocolException::VmQRVProtocolException(const VmQRVProtocolException& other)
    : VmQRVException(other) {}

VmQRVProtocolException& VmQRVProtocolException::operator=(const VmQRVProtocolException& other) {
    VmQRVException::operator=(other);
    return *this;
}

VmQRVProtocolException::~VmQRVProtocolException() = default;

VmQRVRuntimeException::VmQRVRuntimeException(const std::string& message)
    : VmQRVException(message) {}

VmQRVRuntimeException::VmQRVRuntimeException(int type, const std::string& message)
    : VmQRVException(type, message) {}

VmQRVRuntimeException::VmQRVRuntimeException(const VmQRVRuntimeException& other)
    : VmQRVException(other) {}

VmQRVRuntimeException& VmQRVRuntimeException::operator=(const VmQRVRuntimeException& other) {
    VmQRVException::operator=(other);
    return *this;
}

VmQRVRuntimeException::~VmQRVRuntimeException() = default;

VmQRVUnrecognisedException::VmQRVUnrecognisedException(const std::string& message)
    : VmQRVException(message) {}

VmQRVUnrecognisedException::VmQRVUnrecognisedException(int type, const std::string& message)
    : VmQRVException(type, message) {}

VmQRVUnrecognisedException::VmQRVUnrecognisedException(const VmQRVUnrecognisedException& other)
    : VmQRVException(other) {}

VmQRVUnrecognisedException&
VmQRVUnrecognisedException::operator=(const VmQRVUnrecognisedException& other) {
    VmQRVException::operator=(other);
    return *this;
}

VmQRVUnrecognisedException::~VmQRVUnrecognisedException() = default;

Utf8ConversionException::Utf8ConversionException(const std::string& message)
    : VmQRVException(message) {}

Utf8ConversionException::Utf8ConversionException(int type, const std::string& message)
    : VmQRVException(type, message) {}

// No assignment operator is declared for this class, so the implicit one is used, and it assigns
// through VmQRVException::operator=.
Utf8ConversionException::Utf8ConversionException(const Utf8ConversionException& other)
    : VmQRVException(other) {}

Utf8ConversionException::~Utf8ConversionException() = default;

} // namespace Velmora::Net::VmQuorvane::Client
