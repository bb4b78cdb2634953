#include "service/HeaderBlock.h"

#include "service/TextCheck.h"

namespace Velmora::Net::VmQuorvane::Service {

namespace {

constexpr std::string_view lineEnd = "\r\n";

HeaderBlock refuse(std::string fault) {
    HeaderBlock result;
    result.fault = std::move(fault);
    return result;
}

bool isNameByte(char c) {
    return c > 0x20 && c < 0x7F;
}

} // namespace

const std::string* HeaderBlock::find(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
}

HeaderBlock parseHeaderBlock(std::string_view block) {
    HeaderBlock result;
    std::size_t position = 0;
    for (int lineNumber = 1;; ++lineNumber) {
        const std::size_t end = block.find(lineEnd, position);
        if (end == std::string_view::npos) {
            return refuse("header block does not end with an empty line");
        }
        const std::string_view line = block.substr(position, end - position);
        position = end + lineEnd.size();
        if (line.empty()) {
            break;
        }
        const std::size_t equals = line.find('=');
        const std::string where = "header line " + std::to_string(lineNumber);
        if (equals == std::string_view::npos) {
            return refuse(where + " has no '='");
        }
        const std::string_view name = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        if (name.empty()) {
            return refuse(where + " has an empty name");
        }
        for (const char c : name) {
            if (!isNameByte(c)) {
                return refuse(where + ": a header name holds only visible ASCII characters");
            }
        }
        const std::string quoted = "header \"" + std::string(name) + "\"";
        if (value.find_first_of("\r\n") != std::string_view::npos) {
            return refuse(quoted + " holds a line break");
        }
        if (const std::string fault = findTextFault(value); !fault.empty()) {
            return refuse(quoted + ": " + fault);
        }
        const auto [it, added] =
            result.values.emplace(std::string(name), value.empty() ? "null" : std::string(value));
        if (!added) {
            return refuse(quoted + " is given twice");
        }
    }
    if (position != block.size()) {
        return refuse("bytes follow the end of the header block");
    }
    return result;
}

} // namespace Velmora::Net::VmQuorvane::Service
