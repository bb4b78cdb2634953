#ifndef VMQRV_SECURITY_TOKENFILE_H
#define VMQRV_SECURITY_TOKENFILE_H

#include <cstddef>
#include <string>

namespace Velmora::Net::VmQuorvane::Security {

// The longest token a file may hold (and a credential frame may carry).
constexpr std::size_t maxTokenBytes = 4096;

// Reads the token in the file: its contents without the line ends that close it. The file must
// be a regular file that neither its group nor others may read or write (a token others can read
// is no longer a secret), and hold one line. Returns an empty string, or why the file cannot be
// used; the text never holds the file's contents.
std::string readTokenFile(const std::string& path, std::string& token);

} // namespace Velmora::Net::VmQuorvane::Security

#endif
