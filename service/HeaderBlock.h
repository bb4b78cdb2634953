#ifndef VMQRV_SERVICE_HEADERBLOCK_H
#define VMQRV_SERVICE_HEADERBLOCK_H

#include <map>
#include <string>
#include <string_view>

namespace Velmora::Net::VmQuorvane::Service {

// The headers of one request, read from the header block the client sends: UTF-8 lines
// "Name=Value" each ended by CR LF, then one more CR LF. The client writes the value "null" as an
// empty value, so an empty value reads as "null".
struct HeaderBlock {
    std::map<std::string, std::string> values;
    std::string fault; // empty when the block was read; else why it was refused

    // The value of a header, or nullptr when the request does not carry it.
    const std::string* find(const std::string& name) const;
};

HeaderBlock parseHeaderBlock(std::string_view block);

} // namespace Velmora::Net::VmQuorvane::Service

#endif
