// The vectorised escape kernel: the text is scanned sixteen bytes at a time with the vector
// extensions of GCC and Clang, which map to the target's vector unit (SSE2, NEON...). Built only
// by those compilers; the others use escapeXmlPortable.

#include "markup/Escape.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "markup/EscapeTable.h"

namespace Velmora::Net::VmQuorvane::Markup {

namespace {

// Sixteen bytes handled at once; the compiler maps the operations to the target's vector unit.
using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t blockSize = sizeof(Block);

Block loadBlock(const char* bytes) {
    Block block;
    std::memcpy(&block, bytes, blockSize);
    return block;
}

bool isZero(Block block) {
    std::uint64_t halves[2];
    std::memcpy(halves, &block, blockSize);
    return (halves[0] | halves[1]) == 0;
}

// Per byte of the block: how many bytes its escape adds to the text (0 for a byte that passes).
// A comparison yields 0xFF (-1) in every matching byte. Tab, line feed, less-than and
// greater-than first count 3, the quote and the bytes from per cent sign to apostrophe 5; then
// line feed is raised to 4 and ampersand lowered to 4.
Block growthOf(Block block) {
    const Block tabOrLineFeed = (block - '\t') <= 1;
    const Block lessOrGreater = (block | 2) == '>';
    const Block percentToApostrophe = (block - '%') <= 2;
    const Block quote = block == '"';
    const Block growth =
        ((tabOrLineFeed | lessOrGreater) & 3) | ((percentToApostrophe | quote) & 5);
    return growth - (block == '\n') + (block == '&');
}

// Sum of the sixteen byte counts of the block.
std::size_t sumOf(Block counts) {
    std::uint64_t halves[2];
    std::memcpy(halves, &counts, blockSize);
    std::size_t sum = 0;
    for (std::uint64_t half : halves) {
        const std::uint64_t pairs =
            (half & 0x00FF00FF00FF00FFull) + ((half >> 8) & 0x00FF00FF00FF00FFull);
        sum += (pairs * 0x0001000100010001ull) >> 48;
    }
    return sum;
}

// Per byte of the block: 0xFF for every escaped byte, 0 for most that pass. A quick filter:
// the control bytes up to 10 and the bytes 35 and 36 are caught too.
Block escapedIn(Block block) {
    return (block <= '\n') | ((block - '"') <= '\'' - '"') | ((block | 2) == '>');
}

// Four blocks, the unit in which text is scanned.
constexpr std::size_t chunkSize = 4 * blockSize;

// Number of bytes that escaping @p text adds to its length. Groups of four blocks without an
// escaped byte, the common case, cost one test; the growth of the others is added up per byte
// and summed once every few groups. Up to three blocks are left over, then up to 15 bytes.
std::size_t escapedGrowth(const char* text, std::size_t size) {
    // A group adds at most 4 * 5 to a byte count, so twelve groups fit into one byte.
    constexpr std::size_t groupsPerSum = 12;
    std::size_t growth = 0;
    std::size_t index = 0;
    // After a chunk with escaped bytes the next one likely has some too: skip the filter.
    bool escapedBefore = false;
    while (size - index >= chunkSize) {
        Block counts{};
        for (std::size_t group = 0; group < groupsPerSum && size - index >= chunkSize;
             ++group, index += chunkSize) {
            const Block first = loadBlock(text + index);
            const Block second = loadBlock(text + index + blockSize);
            const Block third = loadBlock(text + index + 2 * blockSize);
            const Block fourth = loadBlock(text + index + 3 * blockSize);
            if (escapedBefore || !isZero(escapedIn(first) | escapedIn(second) | escapedIn(third) |
                                         escapedIn(fourth))) {
                const Block chunkGrowth =
                    growthOf(first) + growthOf(second) + growthOf(third) + growthOf(fourth);
                counts += chunkGrowth;
                escapedBefore = !isZero(chunkGrowth);
            }
        }
        growth += sumOf(counts);
    }
    Block counts{};
    for (; size - index >= blockSize; index += blockSize) {
        counts += growthOf(loadBlock(text + index));
    }
    if (!isZero(counts)) {
        growth += sumOf(counts);
    }
    for (; index < size; ++index) {
        growth += replacements.length[static_cast<unsigned char>(text[index])] - 1u;
    }
    return growth;
}

// Writes the escaped form of a block that escapedIn flagged (@p growth as growthOf gives it). Every
// byte's output position is the prefix sum of the escaped lengths before it, computed for all
// sixteen bytes at once, so the table copies do not wait on one another. Each copy writes eight
// bytes; the next one overwrites what lies past the wanted text. Writes up to 7 bytes past the
// block's escaped end.
char* writeEscapedBlock(char* out, const char* in, Block growth) {
    const Block lengths = growth + 1;
    std::uint64_t halves[2];
    std::memcpy(halves, &lengths, blockSize);
    // Multiplying by 0x0101... adds every byte into all the bytes above it.
    constexpr std::uint64_t everyByte = 0x0101010101010101ull;
    halves[0] *= everyByte;
    halves[1] = halves[1] * everyByte + (halves[0] >> 56) * everyByte;
    unsigned char offsets[1 + blockSize];
    offsets[0] = 0;
    std::memcpy(offsets + 1, halves, blockSize);
    for (std::size_t byte = 0; byte < blockSize; ++byte) {
        const auto value = static_cast<unsigned char>(in[byte]);
        std::memcpy(out + offsets[byte], replacements.text[value], sizeof replacements.text[value]);
    }
    return out + offsets[blockSize];
}

// One bit per byte of @p flags (0xFF or 0 each), bit i for byte i.
unsigned maskOf(Block flags) {
#if defined(__SSE2__)
    __m128i vector;
    std::memcpy(&vector, &flags, blockSize);
    return static_cast<unsigned>(_mm_movemask_epi8(vector));
#else
    std::uint64_t halves[2];
    std::memcpy(halves, &flags, blockSize);
    unsigned mask = 0;
    for (int half = 1; half >= 0; --half) {
        const std::uint64_t ones = (halves[half] >> 7) & 0x0101010101010101ull;
        mask = mask << 8 | static_cast<unsigned>((ones * 0x0102040810204080ull) >> 56);
    }
    return mask;
#endif
}

// Number of set bits.
unsigned countOf(std::uint64_t mask) {
    mask -= (mask >> 1) & 0x5555555555555555ull;
    mask = (mask & 0x3333333333333333ull) + ((mask >> 2) & 0x3333333333333333ull);
    mask = (mask + (mask >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<unsigned>((mask * 0x0101010101010101ull) >> 56);
}

// Above this many flagged bytes in a chunk, writing all its bytes through the table is faster
// than copying the runs between them.
constexpr unsigned denseChunk = 16;

// Bit i set for every byte i of the chunk that escapedIn flags.
std::uint64_t chunkMask(const char* chunk) {
    std::uint64_t mask = 0;
    for (std::size_t block = 4; block-- > 0;) {
        mask = mask << blockSize | maskOf(escapedIn(loadBlock(chunk + block * blockSize)));
    }
    return mask;
}

// Copies @p length bytes in blocks of sixteen, at least two: up to 32 bytes past the run are
// read and written as well.
void copyRun(char* out, const char* in, std::size_t length) {
    std::memcpy(out, in, blockSize);
    std::memcpy(out + blockSize, in + blockSize, blockSize);
    for (std::size_t done = 2 * blockSize; done < length; done += blockSize) {
        std::memcpy(out + done, in + done, blockSize);
    }
}

// Writes the escaped form of one byte; may write up to 7 bytes beyond it.
char* writeEscaped(char* out, char byte) {
    const auto value = static_cast<unsigned char>(byte);
    std::memcpy(out, replacements.text[value], sizeof replacements.text[value]);
    return out + replacements.length[value];
}

// Writes the escaped form of a chunk. Where escaped bytes are sparse, the runs between them are
// copied in blocks and each flagged byte is written through the table; where they are dense,
// every block is. Reads up to 32 bytes past the chunk and writes up to 32 bytes past its
// escaped end; each write starts where the wanted bytes of the one before end, so every
// surplus byte is overwritten later.
char* writeEscapedChunk(char* out, const char* chunk) {
    std::uint64_t mask = chunkMask(chunk);
    if (countOf(mask) > denseChunk) {
        for (std::size_t block = 0; block < chunkSize; block += blockSize) {
            out = writeEscapedBlock(out, chunk + block, growthOf(loadBlock(chunk + block)));
        }
        return out;
    }
    const char* run = chunk;
    while (mask != 0) {
        const char* flagged = chunk + __builtin_ctzll(mask);
        mask &= mask - 1;
        copyRun(out, run, static_cast<std::size_t>(flagged - run));
        out = writeEscaped(out + (flagged - run), *flagged);
        run = flagged + 1;
    }
    const auto rest = static_cast<std::size_t>(chunk + chunkSize - run);
    copyRun(out, run, rest);
    return out + rest;
}

} // namespace

// Two passes: a vectorised count of the growth gives the exact length for one allocation, then
// the text is written chunk by chunk: plain runs are copied in blocks, escaped bytes are written
// through the replacement table without a branch per byte, and the last bytes block by block
// and byte by byte. Text without escaped bytes is simply copied.
std::string escapeXmlVectorised(std::string_view text) {
    const char* in = text.data();
    const std::size_t size = text.size();
    const std::size_t growth = escapedGrowth(in, size);
    if (growth == 0) {
        return std::string(text);
    }
    // The writers go up to 32 bytes beyond the escaped text; the slack is cut off at the end
    // without a new allocation.
    constexpr std::size_t slack = 2 * blockSize;
    std::string escaped(size + growth + slack, '\0');
    char* out = escaped.data();
    std::size_t index = 0;
    for (; size - index >= chunkSize + 2 * blockSize; index += chunkSize) {
        out = writeEscapedChunk(out, in + index);
    }
    for (; size - index >= blockSize; index += blockSize) {
        const Block block = loadBlock(in + index);
        if (isZero(escapedIn(block))) {
            std::memcpy(out, in + index, blockSize);
            out += blockSize;
        } else {
            out = writeEscapedBlock(out, in + index, growthOf(block));
        }
    }
    for (; index < size; ++index) {
        out = writeEscaped(out, in[index]);
    }
    escaped.resize(size + growth);
    return escaped;
}

} // namespace Velmora::Net::VmQuorvane::Markup
