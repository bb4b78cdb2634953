#include "service/RequestDigest.h"

#include <cstddef>
#include <cstring>

namespace Velmora::Net::VmQuorvane::Service {

namespace {

// An odd multiplier with its bits spread (the golden ratio), and the starting values of the lanes.
constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t seed = 0xCBF29CE484222325ull;

std::uint64_t rotateLeft(std::uint64_t value, int bits) {
    return (value << bits) | (value >> (64 - bits));
}

// One step: the word goes in, the multiplication carries it to the upper bits, the rotation
// brings those down for the next step. Each part maps the hash one-to-one for a given word, so
// two texts of a length that differ in one word never share a digest.
std::uint64_t step(std::uint64_t hash, std::uint64_t word) {
    return rotateLeft((hash ^ word) * multiplier, 31);
}

// Eight bytes as a little-endian word, whatever the machine's byte order.
std::uint64_t littleEndianWord(const char* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

// 64-bit words in four interleaved lanes, so that the multiplications of a large body do not wait
// for each other; the bytes that fill no word are taken one by one, then the length. The lanes
// are joined and their bits mixed through the whole word at the end.
class Digest {
public:
    void add(std::string_view bytes) {
        std::size_t at = 0;
        for (; at + 32 <= bytes.size(); at += 32) {
            for (std::size_t lane = 0; lane < 4; ++lane) {
                lanes_[lane] = step(lanes_[lane], littleEndianWord(bytes.data() + at + 8 * lane));
            }
        }
        for (; at + 8 <= bytes.size(); at += 8) {
            lanes_[0] = step(lanes_[0], littleEndianWord(bytes.data() + at));
        }
        for (; at < bytes.size(); ++at) {
            lanes_[0] = step(lanes_[0], static_cast<unsigned char>(bytes[at]));
        }
        lanes_[0] = step(lanes_[0], bytes.size());
    }
    std::uint64_t value() const {
        std::uint64_t hash = lanes_[0];
        for (std::size_t lane = 1; lane < 4; ++lane) {
            hash = step(hash, lanes_[lane]);
        }
        hash ^= hash >> 33;
        hash *= 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 33;
        hash *= 0xC4CEB9FE1A85EC53ull;
        hash ^= hash >> 33;
        return hash;
    }

private:
    std::uint64_t lanes_[4] = {seed, seed + 1, seed + 2, seed + 3};
};

} // namespace

std::uint64_t requestDigest(std::string_view headerBlock, std::string_view body) {
    Digest digest;
    digest.add(headerBlock);
    digest.add(body);
    return digest.value();
}

} // namespace Velmora::Net::VmQuorvane::Service
