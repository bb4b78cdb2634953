#ifndef VMQRV_MARKUP_ESCAPE_H
#define VMQRV_MARKUP_ESCAPE_H

#include <atomic>
#include <string>
#include <string_view>

namespace Velmora::Net::VmQuorvane::Markup {

// Each of the functions below returns @p text with tab, line feed, '"', '%', '&', '\'', '<' and
// '>' replaced by the character references "&#9;", "&#10;", "&quot;", "&#x25;", "&amp;", "&apos;",
// "&lt;" and "&gt;"; every other byte passes unchanged. Linear time, thread-safe.
using EscapeKernel = std::string (*)(std::string_view text);

// The kernel that escapeXml calls: at first one that asks the processor, stores the fastest kernel
// that the build has and the processor runs here, and calls it.
extern std::atomic<EscapeKernel> chosenEscapeKernel;

// The escaping that both the client's writer and the service use.
inline std::string escapeXml(std::string_view text) {
    return chosenEscapeKernel.load(std::memory_order_relaxed)(text);
}

// The plain walk: one pass counts the escaped length, one writes byte by byte through the
// replacement table. Standard C++ only, built by every compiler.
std::string escapeXmlPortable(std::string_view text);

#if defined(VMQRV_MARKUP_VECTOR_KERNEL)
// The vectorised kernel (GCC and Clang vector extensions), sixteen bytes at a time. It writes up
// to 32 bytes of slack past its output inside the result's own buffer and never reads past the
// text.
std::string escapeXmlVectorised(std::string_view text);
#endif

#if defined(VMQRV_MARKUP_AVX2_KERNEL)
// The AVX2 kernel, 32 bytes at a time, where this processor has AVX2, BMI1 and POPCNT; null
// elsewhere. It never reads past the text.
EscapeKernel avx2Kernel();
#endif

} // namespace Velmora::Net::VmQuorvane::Markup

#endif
