/*
 * Provides the digest, comparison and wiping functions through OpenSSL's one-shot SHA-256, its
 * constant-time memory comparison and its cleansing call, keeping no state between calls.
 */
#include "security/Digest.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace Velmora::Net::VmQuorvane::Security {

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

bool sameDigest(const Sha256Digest& a, const Sha256Digest& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void cleanse(void* data, std::size_t size) {
    OPENSSL_cleanse(data, size);
}

} // namespace Velmora::Net::VmQuorvane::Security
