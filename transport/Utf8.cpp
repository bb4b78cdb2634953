#include "transport/Utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <unicode/ucnv_cb.h>
#include <unicode/utypes.h>

#include "transport/Utf8ConversionException.h"

namespace Velmora::Net::VmQuorvane::Client {

namespace {

constexpr std::size_t maxChunkUnits = 20480;
constexpr std::size_t maxOutputBytes = 30720;

void throwIfOpenFailed(UErrorCode code) {
    if (code > U_ZERO_ERROR) {
        throw Utf8ConversionException("Error opening converter " + std::string(u_errorName(code)) +
                                      "\n");
    }
}

// Opens the converter @p name (null: the native code page) so that it stops at the first
// invalid sequence instead of substituting it.
UConverter* openStoppingConverter(const char* name) {
    UErrorCode code = U_ZERO_ERROR;
    icu::LocalUConverterPointer converter(ucnv_open(name, &code));
    throwIfOpenFailed(code);
    ucnv_setToUCallBack(converter.getAlias(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &code);
    ucnv_setFromUCallBack(converter.getAlias(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr,
                          nullptr, &code);
    throwIfOpenFailed(code);
    return converter.orphan();
}

// Whether @p converter turns each of the bytes 1 to 127 into the character of that number, as
// every ASCII-based code page does.
bool keepsAscii(UConverter* converter) {
    constexpr int32_t count = 127;
    char bytes[count];
    for (int32_t index = 0; index < count; ++index) {
        bytes[index] = static_cast<char>(index + 1);
    }
    UChar units[count + 1];
    UErrorCode code = U_ZERO_ERROR;
    const int32_t produced = ucnv_toUChars(converter, units, count + 1, bytes, count, &code);
    ucnv_reset(converter);
    if (U_FAILURE(code) || produced != count) {
        return false;
    }
    for (int32_t index = 0; index < count; ++index) {
        if (units[index] != index + 1) {
            return false;
        }
    }
    return true;
}

// Whether @p text holds only the bytes 1 to 127. Both folds run without branches, so that the
// compiler vectorises them.
bool isPlainAscii(const char* text, std::size_t length) {
    unsigned char anyBits = 0;
    unsigned char lowest = 0xFF;
    for (std::size_t index = 0; index < length; ++index) {
        const auto byte = static_cast<unsigned char>(text[index]);
        anyBits |= byte;
        lowest = byte < lowest ? byte : lowest;
    }
    return anyBits < 0x80 && lowest != 0;
}

// The calling thread's two converters, opened on first use and reset before each conversion:
// opening them costs about as much as converting a short header block.
struct ThreadConverters {
    icu::LocalUConverterPointer native;
    icu::LocalUConverterPointer utf8;
    // Whether the native converter keeps ASCII as it is; UTF-8 always does.
    bool nativeKeepsAscii = false;
};

ThreadConverters& threadConverters() {
    thread_local ThreadConverters converters;
    if (converters.native.isNull()) {
        converters.native.adoptInstead(openStoppingConverter(nullptr));
        converters.nativeKeepsAscii = keepsAscii(converters.native.getAlias());
    }
    if (converters.utf8.isNull()) {
        converters.utf8.adoptInstead(openStoppingConverter("UTF-8"));
    }
    ucnv_reset(converters.native.getAlias());
    ucnv_reset(converters.utf8.getAlias());
    return converters;
}

// Working state of one conversion: step sizes, the two buffers and the two converters.
class Utf8Converter {
public:
    Utf8Converter(std::size_t length, ThreadConverters& converters)
        : chunkSize_(length < maxChunkUnits ? length : maxChunkUnits),
          outputCapacity_(length < maxChunkUnits ? length + length / 2 : maxOutputBytes),
          unicodeHeap_(chunkSize_ < smallUnits ? nullptr : new UChar[chunkSize_ + 1]),
          outputHeap_(outputCapacity_ < smallBytes ? nullptr : new char[outputCapacity_ + 1]),
          unicodeBuffer_(unicodeHeap_ ? unicodeHeap_.get() : unicodeSmall_),
          outputBuffer_(outputHeap_ ? outputHeap_.get() : outputSmall_),
          nativeConverter_(converters.native.getAlias()),
          utf8Converter_(converters.utf8.getAlias()) {}

    std::string convert(const char* source, const char* sourceLimit) {
        std::string result;
        if (sourceLimit > source) {
            result.reserve(static_cast<std::size_t>(sourceLimit - source));
        }
        UErrorCode outerCode;
        do {
            outerCode = U_ZERO_ERROR;
            UChar* units = unicodeBuffer_;
            const bool outerFlush = static_cast<std::size_t>(sourceLimit - source) <= chunkSize_;
            ucnv_toUnicode(nativeConverter_, &units, unicodeBuffer_ + chunkSize_, &source,
                           sourceLimit, nullptr, static_cast<UBool>(outerFlush), &outerCode);
            // Flushing the UTF-8 converter before the last step would break a character whose
            // surrogate pair straddles two steps.
            const bool lastStep = outerFlush && outerCode != U_BUFFER_OVERFLOW_ERROR;
            appendUtf8(unicodeBuffer_, units, lastStep, result);
        } while (outerCode == U_BUFFER_OVERFLOW_ERROR);
        checkConversionError(nativeConverter_, outerCode, ConversionDirection::toUnicode);
        return result;
    }

private:
    void appendUtf8(const UChar* units, const UChar* unitsLimit, bool lastStep,
                    std::string& result) {
        UErrorCode innerCode;
        do {
            innerCode = U_ZERO_ERROR;
            char* bytes = outputBuffer_;
            const bool flush =
                lastStep && static_cast<std::size_t>(unitsLimit - units) <= outputCapacity_;
            ucnv_fromUnicode(utf8Converter_, &bytes, outputBuffer_ + outputCapacity_, &units,
                             unitsLimit, nullptr, static_cast<UBool>(flush), &innerCode);
            // Kept: each step's output is taken as zero-terminated text, cut at a zero byte;
            // callers rely on it.
            const std::size_t produced = static_cast<std::size_t>(bytes - outputBuffer_);
            const void* zero = std::memchr(outputBuffer_, '\0', produced);
            result.append(outputBuffer_, zero != nullptr
                                             ? static_cast<const char*>(zero) - outputBuffer_
                                             : produced);
        } while (innerCode == U_BUFFER_OVERFLOW_ERROR);
        checkConversionError(utf8Converter_, innerCode, ConversionDirection::fromUnicode);
    }

    std::size_t chunkSize_;
    std::size_t outputCapacity_;
    // Texts as short as a header block convert in buffers on the stack.
    static constexpr std::size_t smallUnits = 512;
    static constexpr std::size_t smallBytes = smallUnits + smallUnits / 2;
    UChar unicodeSmall_[smallUnits];
    char outputSmall_[smallBytes];
    std::unique_ptr<UChar[]> unicodeHeap_;
    std::unique_ptr<char[]> outputHeap_;
    UChar* unicodeBuffer_;
    char* outputBuffer_;
    UConverter* nativeConverter_;
    UConverter* utf8Converter_;
};

std::string describeConverter(UConverter* converter) {
    UErrorCode code = U_ZERO_ERROR;
    const char* name = ucnv_getName(converter, &code);
    if (U_FAILURE(code)) {
        name = "";
    }
    std::string description = name;
    description += " (";
    const std::uint16_t aliasCount = ucnv_countAliases(name, &code);
    for (std::uint16_t index = 0; index < aliasCount; ++index) {
        const char* alias = ucnv_getAlias(name, index, &code);
        if (U_FAILURE(code)) {
            break;
        }
        if (index > 0) {
            description += ", ";
        }
        description += alias;
    }
    return description + ")";
}

} // namespace

std::string toUtf8(const char* text, int length) {
    ThreadConverters& converters = threadConverters();
    // Plain ASCII comes out of both converters exactly as it went in.
    if (length >= 0 && converters.nativeKeepsAscii &&
        isPlainAscii(text, static_cast<std::size_t>(length))) {
        return std::string(text, static_cast<std::size_t>(length));
    }
    Utf8Converter converter(static_cast<std::size_t>(length), converters);
    return converter.convert(text, text + length);
}

void checkConversionError(UConverter* converter, UErrorCode code, ConversionDirection direction) {
    if (code <= U_ZERO_ERROR) {
        return;
    }
    const std::string description = describeConverter(converter);
    std::string text = direction == ConversionDirection::toUnicode
                           ? "An error occured converting " + description + " to Unicode."
                           : "An error occured converting Unicode to " + description + ".";
    text += '\n';
    text += u_errorName(code);
    text += '\n';
    throw Utf8ConversionException(text);
}

} // namespace Velmora::Net::VmQuorvane::Client
