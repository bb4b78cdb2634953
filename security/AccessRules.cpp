/*
 * Turns the text of an access file into a list of credentials and their grants, and answers which
 * grant a peer gets and what it may do. load() checks who may write the file, then hands its text
 * to parse(), which splits lines into fields, normalizes digests and gives up at the first bad
 * line, so no partly read rules come back. find() picks the entry for a peer, and Grant then tests
 * operation and IDs by pattern. Nothing changes the entries once parsing is done.
 */
#include "security/AccessRules.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "wire/RegistrationQuery.h"

#ifndef _WIN32
#include "security/FileMode.h"
#endif

namespace Velmora::Net::VmQuorvane::Security {

namespace {

// The names parse() accepts besides "*". A new operation needs an entry here, a larger array size
// and a mention in the fault text of parse(), which spells the list out.
constexpr std::array<std::string_view, 8> operationNames = {
    "registerClient", "unregisterClient", "getSharedClients", "putEvents",
    "getEvents",      "getStatus",        adminOperation,     metricsOperation};

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// True when at least one pattern fits. An empty list fits nothing, and a star anywhere but at the
// end is an ordinary character.
bool matches(const std::vector<std::string>& patterns, std::string_view name) {
    return std::any_of(patterns.begin(), patterns.end(), [name](const std::string& pattern) {
        if (!pattern.empty() && pattern.back() == '*') {
            const std::string_view prefix(pattern.data(), pattern.size() - 1);
            // With "shop*" the prefix is "shop": "shop" and "shop-1" match, while "sho" is cut to
            // itself and does not. For "*" the prefix is empty, so every name matches.
            return name.substr(0, prefix.size()) == prefix;
        }
        return name == pattern;
    });
}

// Splits a line into blank-separated fields. A double-quoted part may hold blanks; inside it a
// backslash makes the next quote or backslash an ordinary character. Returns false when a quote
// is left open.
bool splitFields(std::string_view line, std::vector<std::string>& fields) {
    std::size_t at = 0;
    while (true) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
            ++at;
        }
        if (at == line.size()) {
            return true;
        }
        std::string field;
        bool inQuotes = false;
        for (; at < line.size() && (inQuotes || (line[at] != ' ' && line[at] != '\t')); ++at) {
            const char c = line[at];
            if (c == '"') {
                // Quotes may open in the middle of a field and are dropped from it: user:"Ann Lee"
                // becomes the single field user:Ann Lee. A bare "" gives an empty field, which
                // still counts as one.
                inQuotes = !inQuotes;
            } else if (inQuotes && c == '\\' && at + 1 < line.size() &&
                       (line[at + 1] == '"' || line[at + 1] == '\\')) {
                // The increment steps over the backslash, so the escaped character is added here
                // and cannot toggle inQuotes. Before any other character, or outside quotes, a
                // backslash is kept as it stands.
                field += line[++at];
            } else {
                field += c;
            }
        }
        if (inQuotes) {
            return false;
        }
        fields.push_back(std::move(field));
    }
}

// Cuts at each comma without trimming or dropping anything: "a,,b" gives "a", "" and "b", and an
// empty list gives one empty item.
std::vector<std::string> splitList(std::string_view list) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        // Without a further comma, comma - start is still a huge count, which substr limits to the
        // rest of the text.
        items.emplace_back(list.substr(start, comma - start));
        if (comma == std::string_view::npos) {
            return items;
        }
        start = comma + 1;
    }
}

// Lower-case hex of 32 bytes, colons allowed between the digits (as openssl prints them).
bool readHexDigest(std::string_view text, std::string& hex) {
    hex.clear();
    for (const char c : text) {
        if (c == ':') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // 32 bytes make 64 digits. Colons are not counted and their places are not checked.
    return hex.size() == 64;
}

// Needs the 64 digits that readHexDigest() has accepted, since std::stoi throws on text that is no
// number. Two digits make one byte: "0aff..." starts with 10, then 255.
TokenHash digestFromHex(const std::string& hex) {
    TokenHash digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return digest;
}

// Why others than its owner, root's group or the service's group may change the access file, or
// an empty string. Whoever may write it may admit anyone at the next reload.
std::string looseAccessFile(const std::string& path) {
#ifndef _WIN32
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return {};
    }
    const bool trustedGroup = status.st_gid == 0 || status.st_gid == ::getegid();
    // Write permission for everyone is refused in any case, write permission for the group only
    // when the group is not a trusted one: 0664 passes with root's group but not with an unrelated
    // one.
    if ((status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && !trustedGroup)) {
        const std::string mode = modeText(status.st_mode);
        return "the access file " + path + " may be changed by others (mode " + mode +
               "); let only its owner write it (chmod 644, or 640 and the service's group)";
    }
#else
    (void)path;
#endif
    return {};
}

} // namespace

std::string PeerIdentity::describe() const {
    if (token) {
        return "the token presented";
    }
    if (certificateSubject) {
        return "the client certificate " + quoted(*certificateSubject);
    }
    if (user) {
        return "user " + quoted(*user);
    }
    return "a connection without credentials";
}

// "*" stands for the operations of clients; the operator's right and the metrics right must be
// named (the operator's right includes the metrics right). Whether an identity is registered may
// be asked by every entry that covers its IDs.
std::string Grant::refusal(std::string_view operation, const std::string* serverId,
                           const std::string* clientId) const {
    // Compares whole names without patterns, which is what keeps "*" from granting the two rights
    // that must be named.
    const auto named = [this](std::string_view right) {
        return std::find(operations_.begin(), operations_.end(), right) != operations_.end();
    };
    const bool allowed =
        operation == adminOperation ? named(adminOperation)
        : operation == metricsOperation
            ? named(metricsOperation) || named(adminOperation)
            : operation == Wire::registrationQuery || matches(operations_, operation);
    // The operation is judged before the IDs, so the text names the first thing refused. A
    // registration query passes this step for every entry but still has its IDs checked below.
    if (!allowed) {
        return "may not ask for " + std::string(operation);
    }
    if (serverId != nullptr && !matches(serverIds_, *serverId)) {
        return "may not use server ID " + quoted(*serverId);
    }
    if (clientId != nullptr && !matches(clientIds_, *clientId)) {
        return "may not use client ID " + quoted(*clientId);
    }
    return {};
}

bool Grant::covers(const std::string& serverId, const std::string& clientId) const {
    return matches(serverIds_, serverId) && matches(clientIds_, clientId);
}

std::optional<AccessRules> AccessRules::load(const std::string& path, std::string& fault) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        fault = "cannot read the access file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (fault = looseAccessFile(path); !fault.empty()) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return parse(text.str(), path, fault);
}

std::optional<AccessRules> AccessRules::parse(std::string_view text, const std::string& origin,
                                              std::string& fault) {
    AccessRules rules;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        // The last line may lack its newline: find() then gives npos and min() takes the end of
        // the text. A newline at the very end starts no further line.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // Files with Windows line ends would otherwise carry the carriage return into the last
        // operation name, which would then be unknown.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::string where = origin + ":" + std::to_string(lineNumber) + ": ";
        const std::size_t first = line.find_first_not_of(" \t");
        // A '#' counts as a comment only as the first non-blank character; later in a line it is
        // part of a field.
        if (first == std::string_view::npos || line[first] == '#') {
            continue;
        }
        std::vector<std::string> fields;
        if (!splitFields(line, fields)) {
            fault = where + "a double quote is not closed";
            return std::nullopt;
        }
        // Blanks separate fields even after a comma, so an unquoted list written "a, b" becomes
        // two fields and the line is refused here.
        if (fields.size() != 4) {
            fault = where + "expected CREDENTIAL SERVER-IDS CLIENT-IDS OPERATIONS, found " +
                    std::to_string(fields.size()) + " fields";
            return std::nullopt;
        }
        const std::string& credential = fields[0];
        const std::size_t colon = credential.find(':');
        const std::string kindName = credential.substr(0, colon);
        const std::string value = colon == std::string::npos ? "" : credential.substr(colon + 1);
        // The kind is a placeholder that the branches below settle. The value already suits
        // cert-subject and user entries; digest entries replace or clear it.
        Entry entry{Kind::user, value, {}, Grant({}, {}, {})};
        std::string hex;
        if (kindName == "token-sha256" || kindName == "cert-sha256") {
            if (!readHexDigest(value, hex)) {
                fault = where + kindName + " needs the 64 hex digits of a SHA-256 digest";
                return std::nullopt;
            }
            entry.kind = kindName == "token-sha256" ? Kind::token : Kind::certificateFingerprint;
            if (entry.kind == Kind::token) {
                entry.value.clear();
                entry.token = digestFromHex(hex);
            } else {
                // Stored without colons and in lower case, the form in which readPeerCertificate()
                // writes a fingerprint, so find() can compare plain strings.
                entry.value = hex;
            }
        } else if (kindName == "cert-subject" || kindName == "user") {
            if (value.empty()) {
                fault = where + kindName + " needs a name after the colon";
                return std::nullopt;
            }
            entry.kind = kindName == "user" ? Kind::user : Kind::certificateSubject;
        } else {
            fault = where + "unknown credential " + quoted(kindName) +
                    "; expected token-sha256:, cert-subject:, cert-sha256: or user:";
            return std::nullopt;
        }
        for (const Entry& other : rules.entries_) {
            // Token entries differ by token alone, as their value is empty, and the other kinds by
            // value. Digests are normalized by now, so "AB:CD..." and "abcd..." count as the same
            // credential.
            if (other.kind == entry.kind && other.value == entry.value &&
                other.token == entry.token) {
                fault = where + "this credential already has an entry";
                return std::nullopt;
            }
        }
        std::vector<std::string> operations = splitList(fields[3]);
        for (const std::string& operation : operations) {
            // Operations must be full names or "*"; a prefix such as "get*" is refused, although
            // the ID lists may use one.
            if (operation != "*" && std::find(operationNames.begin(), operationNames.end(),
                                              operation) == operationNames.end()) {
                fault = where + "unknown operation " + quoted(operation) +
                        "; expected * or a list of registerClient, unregisterClient, "
                        "getSharedClients, putEvents, getEvents, getStatus, admin, metrics";
                return std::nullopt;
            }
        }
        entry.grant = Grant(splitList(fields[1]), splitList(fields[2]), std::move(operations));
        rules.entries_.push_back(std::move(entry));
    }
    return rules;
}

// The pointer returned leads into entries_, so the caller must keep these rules alive while using
// it.
const Grant* AccessRules::find(const PeerIdentity& peer) const {
    if (peer.token) {
        // Every token entry is compared, the same way, so the time says nothing about which one
        // (or how much of one) matched.
        const Grant* found = nullptr;
        for (const Entry& entry : entries_) {
            if (entry.kind == Kind::token && sameDigest(entry.token, *peer.token)) {
                found = &entry.grant;
            }
        }
        // A token without an entry ends the search: the peer's certificate or user is not tried
        // instead.
        return found;
    }
    for (const Entry& entry : entries_) {
        if ((entry.kind == Kind::certificateSubject && peer.certificateSubject &&
             entry.value == *peer.certificateSubject) ||
            (entry.kind == Kind::certificateFingerprint && peer.certificateFingerprint &&
             entry.value == *peer.certificateFingerprint)) {
            // Subject and fingerprint entries rank equally, so the first in file order applies
            // when both fit.
            return &entry.grant;
        }
    }
    // A peer that showed a certificate subject without an entry is not let in by its user entry.
    if (peer.certificateSubject) {
        return nullptr;
    }
    for (const Entry& entry : entries_) {
        if (entry.kind == Kind::user && peer.user && entry.value == *peer.user) {
            return &entry.grant;
        }
    }
    return nullptr;
}

} // namespace Velmora::Net::VmQuorvane::Security
