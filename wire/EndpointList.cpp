#include "wire/EndpointList.h"

#include <algorithm>

namespace Velmora::Net::VmQuorvane::Wire {

namespace {

constexpr std::string_view whiteSpace = " \t\r\n\f\v";

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(whiteSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(whiteSpace) - first + 1);
}

} // namespace

std::string parseEndpointList(std::string_view text, std::vector<Endpoint>& endpoints) {
    const std::string shown = "\"" + std::string(text) + "\"";
    std::vector<Endpoint> result;
    for (std::size_t begin = 0, item = 1;; ++item) {
        const std::size_t comma = std::min(text.find(',', begin), text.size());
        const std::string_view itemText = trimmed(text.substr(begin, comma - begin));
        if (itemText.empty()) {
            return comma == text.size() && item == 1
                       ? shown + " names no endpoint (unset it for embedded)"
                       : "item " + std::to_string(item) + " of " + shown + " is empty";
        }
        Endpoint endpoint;
        std::string fault;
        if (!parseEndpoint(itemText, endpoint, fault)) {
            return fault;
        }
        if (std::find(result.begin(), result.end(), endpoint) != result.end()) {
            return endpoint.text() + " is named twice in " + shown;
        }
        result.push_back(endpoint);
        if (comma == text.size()) {
            break;
        }
        begin = comma + 1;
    }
    const bool embedded = std::any_of(result.begin(), result.end(), [](const Endpoint& endpoint) {
        return endpoint.kind == Endpoint::Kind::embedded;
    });
    if (embedded && result.size() > 1) {
        return shown + ": embedded cannot stand in a list with other endpoints";
    }
    endpoints = std::move(result);
    return {};
}

std::string endpointListText(const std::vector<Endpoint>& endpoints) {
    std::string text;
    for (const Endpoint& endpoint : endpoints) {
        text += (text.empty() ? "" : ",") + endpoint.text();
    }
    return text;
}

} // namespace Velmora::Net::VmQuorvane::Wire
