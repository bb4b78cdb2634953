#ifndef VMQRV_SECURITY_DIGEST_H
#define VMQRV_SECURITY_DIGEST_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Velmora::Net::VmQuorvane::Security {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 of the bytes.
Sha256Digest sha256(std::string_view bytes);

// Whether two digests are equal, in a time that does not depend on where they differ.
bool sameDigest(const Sha256Digest& a, const Sha256Digest& b);

// Overwrites the bytes of a secret with zeros in a way the compiler cannot leave out.
void cleanse(void* data, std::size_t size);

} // namespace Velmora::Net::VmQuorvane::Security

#endif
