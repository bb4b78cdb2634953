/*
 * Loads a token from a regular file that grants no permission bits to group or others. The path is
 * opened once and the checks and reads all go through that descriptor, so the mode tested belongs
 * to the file that is read. The result is a failure message, or an empty string on success; the
 * caller's token is assigned on success alone.
 */
#include "security/TokenFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "security/FileDescriptor.h"
#include "security/FileMode.h"

namespace Velmora::Net::VmQuorvane::Security {

std::string readTokenFile(const std::string& path, std::string& token) {
    const std::string named = "the token file " + path;
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before the S_ISREG test
    // can turn it away.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        return "cannot open " + named + ": " + std::strerror(errno);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return "cannot inspect " + named + ": " + std::strerror(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return named + " is not a regular file";
    }
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return named + " may be read or changed by others (mode " + modeText(status.st_mode) +
               "); allow its owner alone (chmod 600)";
    }
    // The two extra bytes leave room for a final CR LF. The test also bounds the allocation below.
    if (status.st_size > static_cast<off_t>(maxTokenBytes + 2)) {
        return named + " is larger than a token of at most " + std::to_string(maxTokenBytes) +
               " bytes";
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(file.get(), text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return "cannot read " + named + ": " + std::strerror(errno);
        }
        // The file got shorter after fstat; the resize below cuts the unread rest.
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (text.empty()) {
        return named + " holds no token";
    }
    // Tested again because a file of maxTokenBytes + 2 bytes without a line end passes the first
    // test.
    if (text.size() > maxTokenBytes) {
        return named + " is larger than a token of at most " + std::to_string(maxTokenBytes) +
               " bytes";
    }
    // The length 3 is needed: without it the set would end before the NUL.
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        return named + " holds more than one line; a token is one line";
    }
    token = std::move(text);
    return {};
}

} // namespace Velmora::Net::VmQuorvane::Security
