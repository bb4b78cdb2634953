/*
 * Collects the passwords a connection string may hold, then replaces their occurrences in another
 * text with a fixed mask. The string is scanned by hand, so this also works on one that libpq
 * cannot parse. passwordsOf() takes candidates from the URI's user part and from the password
 * keywords, addSecret() keeps them as written and percent-decoded, and maskConninfoPasswords()
 * goes through them.
 */
#include "stores/ConninfoMask.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace Velmora::Net::VmQuorvane::Stores {

namespace {

constexpr std::string_view mask = "********";

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const int lower = std::tolower(static_cast<unsigned char>(c));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// An escape counts when two hex digits follow; anything else stays as written. "p%40q" gives 4 *
// 16 + 0 = 64, so "p@q", while "p%4" is unchanged.
std::string percentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() && hexValue(text[at + 1]) >= 0 &&
            hexValue(text[at + 2]) >= 0) {
            decoded += static_cast<char>(hexValue(text[at + 1]) * 16 + hexValue(text[at + 2]));
            at += 2;
        } else {
            decoded += text[at];
        }
    }
    return decoded;
}

void addSecret(std::vector<std::string>& secrets, std::string_view written) {
    for (std::string candidate : {std::string(written), percentDecoded(written)}) {
        // An empty secret would be found at every position, and the masking loop would insert
        // masks without end.
        if (!candidate.empty()) {
            secrets.push_back(std::move(candidate));
        }
    }
}

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The value after a password keyword at "at" (just past "password"), when an '=' follows.
void addKeywordValue(std::vector<std::string>& secrets, std::string_view conninfo, std::size_t at) {
    while (at < conninfo.size() && isBlank(conninfo[at])) {
        ++at;
    }
    if (at == conninfo.size() || conninfo[at] != '=') {
        return;
    }
    ++at;
    while (at < conninfo.size() && isBlank(conninfo[at])) {
        ++at;
    }
    if (at < conninfo.size() && conninfo[at] == '\'') {
        // A quoted value, with \' and \\ standing for the character; open to the end when the
        // quote is never closed.
        std::string unescaped;
        std::size_t end = at + 1;
        for (; end < conninfo.size() && conninfo[end] != '\''; ++end) {
            if (conninfo[end] == '\\' && end + 1 < conninfo.size()) {
                ++end;
            }
            unescaped += conninfo[end];
        }
        addSecret(secrets, conninfo.substr(at + 1, end - at - 1));
        addSecret(secrets, unescaped);
        return;
    }
    std::size_t end = at;
    while (end < conninfo.size() && !isBlank(conninfo[end])) {
        ++end;
    }
    const std::string_view value = conninfo.substr(at, end - at);
    // From password=ab&x=1 come both "ab&x=1" and "ab": in the key=value form the '&' belongs to
    // the password.
    addSecret(secrets, value);
    addSecret(secrets, value.substr(0, value.find('&'))); // a URI parameter ends at '&'
}

std::vector<std::string> passwordsOf(std::string_view conninfo) {
    std::vector<std::string> secrets;
    if (const std::size_t scheme = conninfo.find("://"); scheme != std::string_view::npos) {
        // The user part runs to the last '@': a password may hold '@' where it is not encoded.
        const std::size_t start = scheme + 3;
        const std::size_t at = conninfo.rfind('@');
        const std::size_t colon = conninfo.find(':', start);
        if (at != std::string_view::npos && at > start && colon < at) {
            addSecret(secrets, conninfo.substr(colon + 1, at - colon - 1));
        }
    }
    // Lowered byte for byte, so an offset found here also holds in conninfo, from which the value
    // is taken with its case kept.
    std::string lower(conninfo);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string_view keyword = "password";
    for (std::size_t at = lower.find(keyword); at != std::string::npos;
         at = lower.find(keyword, at + 1)) {
        addKeywordValue(secrets, conninfo, at + keyword.size());
    }
    // The longest first, so that a password that holds another is masked whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return secrets;
}

} // namespace

std::string maskConninfoPasswords(std::string text, std::string_view conninfo) {
    for (const std::string& secret : passwordsOf(conninfo)) {
        // The search goes on behind the inserted mask: from its start, a password of "*" would be
        // found in the mask again and again.
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + mask.size())) {
            text.replace(at, secret.size(), mask);
        }
    }
    return text;
}

} // namespace Velmora::Net::VmQuorvane::Stores
