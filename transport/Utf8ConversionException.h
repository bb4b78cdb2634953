#ifndef VMQRV_TRANSPORT_UTF8CONVERSIONEXCEPTION_H
#define VMQRV_TRANSPORT_UTF8CONVERSIONEXCEPTION_H

#include <string>

#include <vmqrv/Exception.h>

namespace Velmora::Net::VmQuorvane::Client {

// Raised by toUtf8 when the header block cannot be converted. It never leaves the library:
// VmQRVRequest::execute replaces it by a VmQRVRuntimeException.
class Utf8ConversionException : public VmQRVException {
public:
    explicit Utf8ConversionException(const std::string& message);
    Utf8ConversionException(int type, const std::string& message);
    Utf8ConversionException(const Utf8ConversionException& other);
    ~Utf8ConversionException();
};

} // namespace Velmora::Net::VmQuorvane::Client

#endif
