#ifndef VMQRV_CLIENT_BODYSTREAM_H
#define VMQRV_CLIENT_BODYSTREAM_H

#include <istream>
#include <streambuf>
#include <string>

namespace Velmora::Net::VmQuorvane::Client {

/// A read-only input stream over a string that it borrows instead of copying, so that a request
/// body (an events text can be large) reaches the request without a copy. The string must stay
/// unchanged and alive while the stream is read.
class BodyStream : public std::istream {
public:
    explicit BodyStream(const std::string& text) : std::istream(nullptr), buffer(text) {
        rdbuf(&buffer);
    }

private:
    /// Get area over the string's characters; nothing ever writes through it.
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(const std::string& text) {
            char* begin = const_cast<char*>(text.data());
            setg(begin, begin, begin + text.size());
        }
    };

    Buffer buffer;
};

} // namespace Velmora::Net::VmQuorvane::Client

#endif
