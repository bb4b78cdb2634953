// The AVX2 escape kernel, for x86-64 processors with AVX2, BMI1 and POPCNT (escapeXml checks for
// them once). Its functions carry the target attribute, so the rest of the program stays
// runnable on any x86-64 processor. Each byte is classified exactly by two 16-entry table
// look-ups, one by its low and one by its high four bits, 32 bytes per instruction.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "markup/Escape.h"
#include "markup/EscapeTable.h"

#define VMQRV_AVX2 __attribute__((target("avx2,bmi,popcnt")))

namespace Velmora::Net::VmQuorvane::Markup {

namespace {

// Look-up tables by four bits. Bit h of low[l] is set when the byte 0xhl is escaped; high[h] is
// 1 << h for the high halves 0 to 7 (the bytes from 0x80 up are never escaped), so that
// low[l] & high[h] is not zero exactly for the escaped bytes. The escaped bytes differ in their
// low four bits, so growth[l] is the growth of the escaped byte with low half l.
struct NibbleTables {
    unsigned char low[16];
    unsigned char high[16];
    unsigned char growth[16];
};

constexpr NibbleTables makeNibbleTables() {
    NibbleTables tables{};
    for (int byte = 0; byte < 256; ++byte) {
        if (replacements.length[byte] != 1) {
            tables.low[byte & 15] |= static_cast<unsigned char>(1u << (byte >> 4));
            tables.growth[byte & 15] = static_cast<unsigned char>(replacements.length[byte] - 1);
        }
    }
    for (int half = 0; half < 8; ++half) {
        tables.high[half] = static_cast<unsigned char>(1u << half);
    }
    return tables;
}

constexpr NibbleTables nibbles = makeNibbleTables();

// The look-ups as the shuffle instruction does them (a byte with its top bit set finds 0),
// checked against the replacement table for every byte value; their result never has its top
// bit set.
constexpr bool nibblesMatchTheTable() {
    for (int byte = 0; byte < 256; ++byte) {
        const int low = byte < 0x80 ? nibbles.low[byte & 15] : 0;
        const int found = low & nibbles.high[byte >> 4];
        const bool escaped = found != 0;
        if (found >= 0x80) {
            return false;
        }
        const int growth = escaped ? nibbles.growth[byte & 15] : 0;
        if (growth != replacements.length[byte] - 1) {
            return false;
        }
    }
    return true;
}
static_assert(nibblesMatchTheTable(), "the escaped bytes must be ASCII with distinct low halves");

constexpr std::size_t blockSize = 32;
// Two blocks, the unit of the scans.
constexpr std::size_t stepSize = 2 * blockSize;

struct Classifier {
    __m256i low;
    __m256i high;
    __m256i growth;
    __m256i lowHalf;
};

VMQRV_AVX2 __m256i tableVector(const unsigned char (&table)[16]) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
}

VMQRV_AVX2 Classifier makeClassifier() {
    return {tableVector(nibbles.low), tableVector(nibbles.high), tableVector(nibbles.growth),
            _mm256_set1_epi8(15)};
}

VMQRV_AVX2 __m256i loadBlock(const char* bytes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

VMQRV_AVX2 void storeBlock(char* bytes, __m256i block) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes), block);
}

// Per byte of the block: not zero exactly for the escaped bytes.
VMQRV_AVX2 __m256i escapedIn(const Classifier& classifier, __m256i block) {
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(block, 4), classifier.lowHalf);
    return _mm256_and_si256(_mm256_shuffle_epi8(classifier.low, block),
                            _mm256_shuffle_epi8(classifier.high, high));
}

// Per byte of the block: how many bytes its escape adds (0 for a byte that passes). The growth
// by the low half is kept where escapedIn is positive (it never sets the top bit) and cleared
// where it is zero.
VMQRV_AVX2 __m256i growthIn(const Classifier& classifier, __m256i block) {
    return _mm256_sign_epi8(_mm256_shuffle_epi8(classifier.growth, block),
                            escapedIn(classifier, block));
}

// Bit i set for every escaped byte i of the 64 bytes at @p step.
VMQRV_AVX2 std::uint64_t escapedMask(const Classifier& classifier, const char* step) {
    const __m256i zero = _mm256_setzero_si256();
    const auto passFirst = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(escapedIn(classifier, loadBlock(step)), zero)));
    const auto passSecond = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(escapedIn(classifier, loadBlock(step + blockSize)), zero)));
    return ~(static_cast<std::uint64_t>(passSecond) << 32 | passFirst);
}

// Whether no byte of the text is escaped: all of it is classified before the one test.
VMQRV_AVX2 bool isPlain(const char* text, std::size_t size) {
    const Classifier classifier = makeClassifier();
    __m256i escaped = _mm256_setzero_si256();
    const char* const end = text + size;
    for (; end - text >= static_cast<std::ptrdiff_t>(stepSize); text += stepSize) {
        escaped = _mm256_or_si256(
            escaped, _mm256_or_si256(escapedIn(classifier, loadBlock(text)),
                                     escapedIn(classifier, loadBlock(text + blockSize))));
    }
    if (end - text >= static_cast<std::ptrdiff_t>(blockSize)) {
        escaped = _mm256_or_si256(escaped, escapedIn(classifier, loadBlock(text)));
        text += blockSize;
    }
    unsigned char lengths = 1;
    for (; text != end; ++text) {
        lengths |= replacements.length[static_cast<unsigned char>(*text)];
    }
    return _mm256_testz_si256(escaped, escaped) != 0 && lengths == 1;
}

// Number of bytes that escaping @p text adds to its length.
VMQRV_AVX2 std::size_t escapedGrowth(const char* text, std::size_t size) {
    const Classifier classifier = makeClassifier();
    // A step adds at most 2 * 5 to a byte count, so 25 steps fit into one byte.
    constexpr std::size_t stepsPerSum = 25;
    const __m256i zero = _mm256_setzero_si256();
    __m256i sums = zero;
    std::size_t index = 0;
    while (size - index >= stepSize) {
        __m256i counts = zero;
        for (std::size_t step = 0; step < stepsPerSum && size - index >= stepSize;
             ++step, index += stepSize) {
            counts = _mm256_add_epi8(
                counts, _mm256_add_epi8(growthIn(classifier, loadBlock(text + index)),
                                        growthIn(classifier, loadBlock(text + index + blockSize))));
        }
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(counts, zero));
    }
    if (size - index >= blockSize) {
        sums = _mm256_add_epi64(
            sums, _mm256_sad_epu8(growthIn(classifier, loadBlock(text + index)), zero));
        index += blockSize;
    }
    std::uint64_t lanes[4];
    std::memcpy(lanes, &sums, sizeof lanes);
    std::size_t growth = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; index < size; ++index) {
        growth += replacements.length[static_cast<unsigned char>(text[index])] - 1u;
    }
    return growth;
}

// Writes the escaped form of one byte; writes up to 7 bytes beyond it.
char* writeEscaped(char* out, char byte) {
    const auto value = static_cast<unsigned char>(byte);
    std::memcpy(out, replacements.text[value], sizeof replacements.text[value]);
    return out + replacements.length[value];
}

// Copies @p length bytes in blocks, at least one: up to 31 bytes past the run are read and
// written as well.
VMQRV_AVX2 char* copyRun(char* out, const char* in, std::size_t length) {
    storeBlock(out, loadBlock(in));
    for (std::size_t done = blockSize; done < length; done += blockSize) {
        storeBlock(out + done, loadBlock(in + done));
    }
    return out + length;
}

// The text is written in windows of this many bytes.
constexpr std::size_t windowSize = 2048;
// The first steps of a window, whose share of escaped bytes decides how it is written: above a
// quarter, writing every byte through the table is faster than copying the runs between them.
constexpr std::size_t probeSteps = 4;

// The offsets within its block's output at which every byte of the block starts, and the
// length of the block's output (the offset past its last byte). Every byte's offset is the
// prefix sum of the escaped lengths before it, computed for the whole block at once.
VMQRV_AVX2 std::size_t blockOffsets(const Classifier& classifier, const char* in,
                                    unsigned char* offsets) {
    const __m256i lengths =
        _mm256_add_epi8(growthIn(classifier, loadBlock(in)), _mm256_set1_epi8(1));
    __m256i ends = _mm256_add_epi8(lengths, _mm256_slli_si256(lengths, 1));
    ends = _mm256_add_epi8(ends, _mm256_slli_si256(ends, 2));
    ends = _mm256_add_epi8(ends, _mm256_slli_si256(ends, 4));
    ends = _mm256_add_epi8(ends, _mm256_slli_si256(ends, 8));
    // The last sum of the low half, added to every byte of the high half.
    const __m256i lowHalfOnly = _mm256_permute2x128_si256(ends, ends, 0x08);
    ends = _mm256_add_epi8(ends, _mm256_shuffle_epi8(lowHalfOnly, _mm256_set1_epi8(15)));
    storeBlock(reinterpret_cast<char*>(offsets), _mm256_sub_epi8(ends, lengths));
    return static_cast<unsigned char>(_mm256_extract_epi8(ends, 31));
}

// Writes the escaped form of @p length bytes (a multiple of blockSize, at most windowSize) byte
// by byte through the replacement table: the offsets of all blocks are computed first, then every
// byte's replacement is copied to its offset, each copy independent of the others. Writes up to 7
// bytes past the escaped end.
VMQRV_AVX2 char* writeEveryByte(const Classifier& classifier, char* out, const char* in,
                                std::size_t length) {
    unsigned char offsets[windowSize];
    char* starts[windowSize / blockSize + 1];
    starts[0] = out;
    for (std::size_t block = 0; block < length / blockSize; ++block) {
        starts[block + 1] = starts[block] + blockOffsets(classifier, in + block * blockSize,
                                                         offsets + block * blockSize);
    }
    for (std::size_t block = 0; block < length / blockSize; ++block) {
        char* const blockOut = starts[block];
        const char* const blockIn = in + block * blockSize;
        const unsigned char* const blockOffset = offsets + block * blockSize;
#pragma GCC unroll 32
        for (std::size_t byte = 0; byte < blockSize; ++byte) {
            const auto value = static_cast<unsigned char>(blockIn[byte]);
            std::memcpy(blockOut + blockOffset[byte], replacements.text[value],
                        sizeof replacements.text[value]);
        }
    }
    return starts[length / blockSize];
}

// Appends the positions of the bits of @p mask, plus @p base, to @p positions at @p count and
// returns the new count. The first eight are written whether or not there are that many, which
// avoids a branch per bit; what lies past the count is overwritten by the next call.
VMQRV_AVX2 std::size_t appendPositions(std::uint16_t* positions, std::size_t count,
                                       std::size_t base, std::uint64_t mask) {
    const auto found = static_cast<std::size_t>(_mm_popcnt_u64(mask));
    std::uint16_t* at = positions + count;
    for (std::size_t bit = 0; bit < 8; ++bit) {
        at[bit] = static_cast<std::uint16_t>(base + _tzcnt_u64(mask));
        mask = _blsr_u64(mask);
    }
    for (std::size_t bit = 8; mask != 0; ++bit) {
        at[bit] = static_cast<std::uint16_t>(base + _tzcnt_u64(mask));
        mask = _blsr_u64(mask);
    }
    return count + found;
}

// Writes the escaped form of @p length bytes (a multiple of stepSize, at most windowSize) that
// are followed by at least 32 more. Where escaped bytes are sparse, the plain runs between them
// are copied in blocks and each escaped byte is written through the table; where they are dense
// (as the first steps of the window show), every byte is. Writes up to 31 bytes past the escaped
// end; each write starts where the wanted bytes of the one before end, so every surplus byte is
// overwritten later.
__attribute__((noinline)) VMQRV_AVX2 char* writeWindow(char* out, const char* in,
                                                       std::size_t length) {
    const Classifier classifier = makeClassifier();
    const std::size_t steps = length / stepSize;
    std::uint64_t masks[probeSteps];
    std::size_t escaped = 0;
    const std::size_t probed = std::min(steps, probeSteps);
    for (std::size_t step = 0; step < probed; ++step) {
        masks[step] = escapedMask(classifier, in + step * stepSize);
        escaped += static_cast<std::size_t>(_mm_popcnt_u64(masks[step]));
    }
    if (escaped > probed * stepSize / 4) {
        return writeEveryByte(classifier, out, in, length);
    }
    std::uint16_t positions[windowSize + stepSize];
    std::size_t count = 0;
    for (std::size_t step = 0; step < probed; ++step) {
        count = appendPositions(positions, count, step * stepSize, masks[step]);
    }
    for (std::size_t step = probed; step < steps; ++step) {
        count = appendPositions(positions, count, step * stepSize,
                                escapedMask(classifier, in + step * stepSize));
    }
    // The plain run before each escaped byte is copied from @p run to @p out.
    const char* run = in;
    for (std::size_t position = 0; position < count; ++position) {
        const char* const at = in + positions[position];
        const auto length = static_cast<std::size_t>(at - run);
        storeBlock(out, loadBlock(run));
        if (__builtin_expect(length > blockSize, 0)) {
            copyRun(out, run, length);
        }
        out = writeEscaped(out + length, *at);
        run = at + 1;
    }
    return copyRun(out, run, static_cast<std::size_t>(in + length - run));
}

// A plain text is copied window by window as it is scanned, so that it is read once.
constexpr std::size_t plainWindow = 4096;

// Escapes the text from @p plain on, where @p escaped holds the plain bytes before it: a count of
// the growth gives the exact length to reserve, then the text is written window by window, the
// last bytes one by one, into a buffer on the stack that is appended to the result. The many
// small writes of a window so stay in the first-level cache, and the result's memory is written
// once.
__attribute__((noinline)) VMQRV_AVX2 void escapeFrom(std::string& escaped, std::string_view text,
                                                     std::size_t plain) {
    const char* in = text.data();
    const std::size_t size = text.size();
    escaped.reserve(size + escapedGrowth(in + plain, size - plain));
    // The longest escape is six bytes; the writers go up to 31 bytes beyond it.
    char buffer[6 * windowSize + blockSize];
    std::size_t index = plain;
    while (size - index >= stepSize + blockSize) {
        const std::size_t length =
            std::min(windowSize, (size - index - blockSize) / stepSize * stepSize);
        escaped.append(buffer,
                       static_cast<std::size_t>(writeWindow(buffer, in + index, length) - buffer));
        index += length;
    }
    char* out = buffer;
    for (; index < size; ++index) {
        out = writeEscaped(out, in[index]);
    }
    escaped.append(buffer, static_cast<std::size_t>(out - buffer));
}

// Whether no byte of a text of 8 to 64 bytes is escaped, read as two blocks (or two halves of
// one) that overlap where the text is shorter than both.
VMQRV_AVX2 bool isShortPlain(const char* text, std::size_t size) {
    const Classifier classifier = makeClassifier();
    __m256i block;
    if (size >= blockSize) {
        block = _mm256_or_si256(escapedIn(classifier, loadBlock(text)),
                                escapedIn(classifier, loadBlock(text + size - blockSize)));
    } else if (size >= blockSize / 2) {
        block = _mm256_set_m128i(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + size - blockSize / 2)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(text)));
        block = escapedIn(classifier, block);
    } else {
        std::uint64_t first;
        std::uint64_t last;
        std::memcpy(&first, text, sizeof first);
        std::memcpy(&last, text + size - sizeof last, sizeof last);
        block = escapedIn(classifier, _mm256_set_epi64x(0, 0, static_cast<std::int64_t>(last),
                                                        static_cast<std::int64_t>(first)));
    }
    return _mm256_testz_si256(block, block) != 0;
}

// Of a text longer than a step, the leading plain windows are copied as they are scanned, so that
// a plain text is read once; the first one decides whether to expect a plain text, and then the
// result is allocated at the text's size.
__attribute__((noinline)) VMQRV_AVX2 std::string escapeLong(std::string_view text) {
    const char* in = text.data();
    const std::size_t size = text.size();
    std::size_t plain = std::min(size, plainWindow);
    if (!isPlain(in, plain)) {
        plain = 0;
    } else if (plain == size) {
        return std::string(text);
    }
    std::string escaped;
    if (plain != 0) {
        escaped.reserve(size);
        escaped.append(in, plain);
        for (std::size_t length = 0; plain < size; plain += length) {
            length = std::min(size - plain, plainWindow);
            if (!isPlain(in + plain, length)) {
                break;
            }
            escaped.append(in + plain, length);
        }
        if (plain == size) {
            return escaped;
        }
    }
    escapeFrom(escaped, text, plain);
    return escaped;
}

// Short texts, the case of most IDs, are checked at once and copied when plain.
VMQRV_AVX2 std::string escapeWithAvx2(std::string_view text) {
    const std::size_t size = text.size();
    if (size > stepSize) {
        return escapeLong(text);
    }
    if (size >= sizeof(std::uint64_t) ? isShortPlain(text.data(), size)
                                      : isPlain(text.data(), size)) {
        return std::string(text);
    }
    std::string escaped;
    escapeFrom(escaped, text, 0);
    return escaped;
}

} // namespace

EscapeKernel avx2Kernel() {
    __builtin_cpu_init();
    const bool usable = __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi") != 0 &&
                        __builtin_cpu_supports("popcnt") != 0;
    return usable ? &escapeWithAvx2 : nullptr;
}

} // namespace Velmora::Net::VmQuorvane::Markup
