// Differential fuzz target of the escaping: every kernel that the build has and the processor
// runs (the vectorised one, the AVX2 one) and the chosen escaping must write exactly what the
// plain walk writes, for any byte string. Where the compiler builds no kernel, the chosen
// escaping is the plain walk and the comparison holds trivially.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "markup/Escape.h"

namespace {

namespace Markup = Velmora::Net::VmQuorvane::Markup;

#if defined(VMQRV_MARKUP_AVX2_KERNEL)
const Markup::EscapeKernel avx2 = Markup::avx2Kernel();
#endif

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string expected = Markup::escapeXmlPortable(text);
    bool same = Markup::escapeXml(text) == expected;
#if defined(VMQRV_MARKUP_VECTOR_KERNEL)
    same = same && Markup::escapeXmlVectorised(text) == expected;
#endif
#if defined(VMQRV_MARKUP_AVX2_KERNEL)
    same = same && (avx2 == nullptr || avx2(text) == expected);
#endif
    if (!same) {
        std::abort();
    }
    return 0;
}
