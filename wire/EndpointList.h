#ifndef VMQRV_WIRE_ENDPOINTLIST_H
#define VMQRV_WIRE_ENDPOINTLIST_H

#include <string>
#include <string_view>
#include <vector>

#include "wire/Endpoint.h"

namespace Velmora::Net::VmQuorvane::Wire {

// Reads the value of VMQRV_ENDPOINT: "embedded", or one or more socket endpoints separated by
// commas. White space around an item is not part of it. An empty item, an endpoint named twice
// and embedded beside other endpoints are refused. Returns an empty string, or why the text
// cannot be used.
std::string parseEndpointList(std::string_view text, std::vector<Endpoint>& endpoints);

// The endpoints in the syntax that parseEndpointList reads, separated by commas.
std::string endpointListText(const std::vector<Endpoint>& endpoints);

} // namespace Velmora::Net::VmQuorvane::Wire

#endif
