#ifndef VMQRV_TRANSPORT_UTF8_H
#define VMQRV_TRANSPORT_UTF8_H

#include <string>

#include <unicode/ucnv.h>

namespace Velmora::Net::VmQuorvane::Client {

// Which way a converter was working when an ICU call failed.
enum class ConversionDirection { toUnicode, fromUnicode };

// Converts @p length bytes of native text (ICU's default converter) to UTF-8, in steps of at most
// 20480 UTF-16 units and 30720 output bytes. Invalid input is not replaced: the conversion stops
// and throws Utf8ConversionException, as it does when a converter cannot be opened.
// Text of the bytes 1 to 127 alone is copied as it is when the native code page keeps ASCII,
// which is what the two converters would produce from it.
std::string toUtf8(const char* text, int length);

// Does nothing for U_ZERO_ERROR and warnings. For an error it throws Utf8ConversionException
// naming the converter with its aliases, the direction and the ICU error name.
void checkConversionError(UConverter* converter, UErrorCode code, ConversionDirection direction);

} // namespace Velmora::Net::VmQuorvane::Client

#endif
