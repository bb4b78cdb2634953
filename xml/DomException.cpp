/*
 * Keeps the text of an exception, which copies take along and setMessage replaces.
 */
#include <vmqrv/DomException.h>

namespace Velmora::Net::VmQuorvane::Util {

DomException::DomException() = default;
DomException::DomException(const std::string& message) : message(message) {}
DomException::DomException(const DomException& other) = default;
DomException& DomException::operator=(const DomException& other) = default;
DomException::~DomException() = default;

void DomException::setMessage(const std::string& newMessage) {
    message = newMessage;
}

// Refers to the member itself, so it shows a later setMessage and ends with the object.
const std::string& DomException::getMessage() const {
    return message;
}

} // namespace Velmora::Net::VmQuorvane::Util
