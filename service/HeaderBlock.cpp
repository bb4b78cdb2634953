#include "service/HeaderBlock.h"

#include <algorithm>
#include <set>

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

const std::string* HeaderBlock::find(std::string_view name) const {
    for (const auto& [header, value] : values) {
        if (header == name) {
            return &value;
        }
    }
    return nullptr;
}

// The texts of a fault are made only when a line has one: a request that is read pays for none.
HeaderBlock parseHeaderBlock(std::string_view block) {
    HeaderBlock result;
    result.values.reserve(8);
    // The names seen, for finding one given twice: compared in turn while they are few, then
    // kept in a set (a block of many tiny lines must not cost time quadratic in its size).
    constexpr std::size_t fewNames = 32;
    std::set<std::string, std::less<>> names;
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
        const auto where = [lineNumber] { return "header line " + std::to_string(lineNumber); };
        if (equals == std::string_view::npos) {
            return refuse(where() + " has no '='");
        }
        const std::string_view name = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        if (name.empty()) {
            return refuse(where() + " has an empty name");
        }
        for (const char c : name) {
            if (!isNameByte(c)) {
                return refuse(where() + ": a header name holds only visible ASCII characters");
            }
        }
        const auto quoted = [name] { return "header \"" + std::string(name) + "\""; };
        // A value of printable ASCII, the usual one, holds no line break and is valid text.
        const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80;
        });
        if (!printable && std::any_of(value.begin(), value.end(),
                                      [](char c) { return c == '\r' || c == '\n'; })) {
            return refuse(quoted() + " holds a line break");
        }
        if (std::string fault = printable ? std::string() : findTextFault(value); !fault.empty()) {
            return refuse(quoted() + ": " + fault);
        }
        if (result.values.size() == fewNames) {
            for (const auto& seen : result.values) {
                names.insert(seen.first);
            }
        }
        const bool twice = result.values.size() < fewNames ? result.find(name) != nullptr
                                                           : !names.emplace(name).second;
        if (twice) {
            return refuse(quoted() + " is given twice");
        }
        result.values.emplace_back(name, value.empty() ? std::string_view("null") : value);
    }
    if (position != block.size()) {
        return refuse("bytes follow the end of the header block");
    }
    return result;
}

} // namespace Velmora::Net::VmQuorvane::Service
