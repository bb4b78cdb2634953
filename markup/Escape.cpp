#include "markup/Escape.h"

namespace Velmora::Net::VmQuorvane::Markup {

namespace {

EscapeKernel fastestKernel() {
#if defined(VMQRV_MARKUP_AVX2_KERNEL)
    if (const EscapeKernel kernel = avx2Kernel()) {
        return kernel;
    }
#endif
#if defined(VMQRV_MARKUP_VECTOR_KERNEL)
    return &escapeXmlVectorised;
#else
    return &escapeXmlPortable;
#endif
}

std::string chooseAndEscape(std::string_view text) {
    const EscapeKernel kernel = fastestKernel();
    chosenEscapeKernel.store(kernel, std::memory_order_relaxed);
    return kernel(text);
}

} // namespace

// Constant-initialised, so that escapeXml works during the dynamic initialisation of other
// objects too.
std::atomic<EscapeKernel> chosenEscapeKernel{&chooseAndEscape};

} // namespace Velmora::Net::VmQuorvane::Markup
