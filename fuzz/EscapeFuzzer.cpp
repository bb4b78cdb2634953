// Differential fuzz target of the escaping: the vectorised kernel must write exactly what the
// plain walk writes, for any byte string. Where the compiler builds no kernel, the chosen escaping
// is the plain walk and the comparison holds trivially.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "markup/Escape.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace Markup = Velmora::Net::VmQuorvane::Markup;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (Markup::escapeXml(text) != Markup::escapeXmlPortable(text)) {
        std::abort();
    }
    return 0;
}
