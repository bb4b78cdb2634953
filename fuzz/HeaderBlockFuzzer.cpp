// Fuzz target of the header block parser: any bytes as the header block of a request. A block it
// reads holds no name twice and reads the same once written again as the client writes it; one it
// refuses holds no values and says why.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "service/HeaderBlock.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace Service = Velmora::Net::VmQuorvane::Service;
    const std::string_view block(reinterpret_cast<const char*>(data), size);
    const Service::HeaderBlock read = Service::parseHeaderBlock(block);
    if (!read.fault.empty()) {
        if (!read.values.empty()) {
            std::abort();
        }
        return 0;
    }
    std::set<std::string_view> names;
    std::string written;
    for (const auto& [name, value] : read.values) {
        if (name.empty() || value.empty() || !names.insert(name).second ||
            read.find(name) != &value) {
            std::abort();
        }
        written.append(name).append("=").append(value).append("\r\n");
    }
    written += "\r\n";
    const Service::HeaderBlock again = Service::parseHeaderBlock(written);
    if (!again.fault.empty() || again.values != read.values) {
        std::abort();
    }
    return 0;
}
