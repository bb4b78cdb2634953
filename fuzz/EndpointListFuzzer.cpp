// Fuzz target of the endpoint list (VMQRV_ENDPOINT) and of the endpoint syntax under it: any bytes
// as the variable's value. A list it reads is embedded alone or socket endpoints each named once,
// and reads the same once written again; one it refuses must say why.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wire/EndpointList.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace Wire = Velmora::Net::VmQuorvane::Wire;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<Wire::Endpoint> endpoints;
    const std::string fault = Wire::parseEndpointList(text, endpoints);
    if (!fault.empty()) {
        if (!endpoints.empty()) {
            std::abort();
        }
        return 0;
    }
    const bool embedded =
        std::any_of(endpoints.begin(), endpoints.end(), [](const Wire::Endpoint& endpoint) {
            return endpoint.kind == Wire::Endpoint::Kind::embedded;
        });
    if (endpoints.empty() || (embedded && endpoints.size() != 1)) {
        std::abort();
    }
    std::vector<Wire::Endpoint> again;
    if (!Wire::parseEndpointList(Wire::endpointListText(endpoints), again).empty() ||
        again != endpoints) {
        std::abort();
    }
    return 0;
}
