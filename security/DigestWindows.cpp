/*
 * Computes SHA-256 through the Windows CNG provider, opened and closed within each call, and
 * compares and wipes bytes without help from OpenSSL. No state is kept between calls.
 */
#include "security/Digest.h"

#include <windows.h>
#include <bcrypt.h>
#include <stdexcept>

namespace Velmora::Net::VmQuorvane::Security {

// Windows builds have no OpenSSL: the system's own cryptography provider computes the digest.
Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest digest{};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
        throw std::runtime_error("cannot open the system's SHA-256 provider");
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The chain stops at the first step that fails. The result is kept in done so that both
    // handles are released before the throw below.
    const bool done =
        BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
        BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                       static_cast<ULONG>(bytes.size()), 0) == 0 &&
        BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) == 0;
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!done) {
        throw std::runtime_error("cannot compute a SHA-256 digest");
    }
    return digest;
}

bool sameDigest(const Sha256Digest& a, const Sha256Digest& b) {
    volatile std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // XOR leaves bits set where two bytes differ and OR gathers them, so 0 after all 32 bytes
        // means equal; there is no early exit.
        difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

void cleanse(void* data, std::size_t size) {
    SecureZeroMemory(data, size);
}

} // namespace Velmora::Net::VmQuorvane::Security
