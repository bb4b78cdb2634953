/*
 * Builds CLI11 validators that accept an option's text or explain what was expected. Each function
 * returns a validator around a lambda that holds its own copy of the limits or names, so it can
 * outlive the call. An empty string from the lambda means the value is accepted; other text is the
 * error shown.
 */
#include "server/OptionChecks.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace Velmora::Net::VmQuorvane::Server::OptionChecks {

namespace {

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

} // namespace

CLI::Validator wholeNumber(std::uint64_t low, std::uint64_t high) {
    return CLI::Validator(
        [low, high](const std::string& text) {
            std::uint64_t value = 0;
            // from_chars takes no leading space or sign and reports overflow. Comparing end
            // refuses leftovers: with limits 1 to 1024, "1024" passes, while "1025", "+5", "12x"
            // and an empty text are refused.
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), value);
            if (error == std::errc() && end == text.data() + text.size() && value >= low &&
                value <= high) {
                return std::string();
            }
            return "must be a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", not " + inQuotes(text);
        },
        "");
}

CLI::Validator seconds(bool zeroAllowed) {
    return CLI::Validator(
        [zeroAllowed](const std::string& text) {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // The empty text needs its own test, because strtod then stops at the end of the text
            // just as after a full match. isfinite refuses "inf", "nan" and "1e999"; "5s" fails on
            // the leftover letter.
            if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(value) &&
                (value > 0 || (zeroAllowed && value == 0))) {
                return std::string();
            }
            return std::string(zeroAllowed ? "must be a number of seconds, 0 or more"
                                           : "must be a number of seconds above 0") +
                   ", not " + inQuotes(text);
        },
        "");
}

CLI::Validator oneOf(const std::vector<std::string>& names) {
    return CLI::Validator(
        [names](std::string& text) {
            std::string lower = text;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const auto found = std::find(names.begin(), names.end(), lower);
            if (found != names.end()) {
                // With the names "off" and "on", "ON" becomes "1". Reordering the list therefore
                // changes the number an option yields.
                text = std::to_string(found - names.begin());
                return std::string();
            }
            std::string expected;
            for (const std::string& name : names) {
                // Three names a, b and c are joined as "a, b or c".
                expected += (expected.empty() ? "" : name == names.back() ? " or " : ", ") + name;
            }
            return "must be " + expected + ", not " + inQuotes(text);
        },
        "");
}

} // namespace Velmora::Net::VmQuorvane::Server::OptionChecks
