#ifndef VMQRV_SERVICE_HEADERBLOCK_H
#define VMQRV_SERVICE_HEADERBLOCK_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Velmora::Net::VmQuorvane::Service {

// The headers of one request, read from the header block the client sends: UTF-8 lines
// "Name=Value" each ended by CR LF, then one more CR LF. The client writes the value "null" as an
// empty value, so an empty value reads as "null".
struct HeaderBlock {
    // In the order of the block's lines; a request carries a handful, looked up by name.
    std::vector<std::pair<std::string, std::string>> values;
    std::string fault; // empty when the block was read; else why it was refused

    // The value of a header, or nullptr when the request does not carry it.
    const std::string* find(std::string_view name) const;
};

HeaderBlock parseHeaderBlock(std::string_view block);

} // namespace Velmora::Net::VmQuorvane::Service

#endif
