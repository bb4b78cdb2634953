#ifndef VMQRV_SECURITY_ACCESSRULES_H
#define VMQRV_SECURITY_ACCESSRULES_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/Digest.h"

namespace Velmora::Net::VmQuorvane::Security {

// SHA-256 of a token. The service keeps only these, never the tokens themselves.
using TokenHash = Sha256Digest;

// Who a connection has shown itself to be. A connection may show several credentials at once; the
// service goes by the most explicit one (a token, then a client certificate, then the Unix user).
struct PeerIdentity {
    std::optional<TokenHash> token;
    std::optional<std::string> certificateSubject;     // one line, RFC 2253 order
    std::optional<std::string> certificateFingerprint; // SHA-256 of the DER form, lower-case hex
    std::optional<std::string> user;                   // the Unix user's name (its number if none)

    bool empty() const { return !token && !certificateSubject && !user; }
    // Names the credential the service goes by, for texts and logs. A token is never shown.
    std::string describe() const;
};

// The operator's right: it allows the admin operations (see quorvane-service) on the server IDs
// and client IDs of its entry. An entry has it only when it names it: "*" does not.
inline constexpr std::string_view adminOperation = "admin";
// The right to read the service's metrics endpoint over TLS; the operator's right includes it.
// Like the operator's right, "*" does not.
inline constexpr std::string_view metricsOperation = "metrics";

// What one entry of the access file allows: the server IDs and client IDs the credential may use
// and the operations it may ask for. Each list is of exact names, "*" for any, or a prefix ended
// by "*".
class Grant {
public:
    Grant(std::vector<std::string> serverIds, std::vector<std::string> clientIds,
          std::vector<std::string> operations)
        : serverIds_(std::move(serverIds)), clientIds_(std::move(clientIds)),
          operations_(std::move(operations)) {}

    // Empty when the credential may ask for this; else what it may not do. An ID the request
    // does not carry (getStatus) is not checked.
    std::string refusal(std::string_view operation, const std::string* serverId,
                        const std::string* clientId) const;
    // The credential may use both IDs (whatever the operation).
    bool covers(const std::string& serverId, const std::string& clientId) const;

private:
    std::vector<std::string> serverIds_;
    std::vector<std::string> clientIds_;
    std::vector<std::string> operations_;
};

// The contents of an access file: one entry per line, "CREDENTIAL SERVER-IDS CLIENT-IDS
// OPERATIONS", fields separated by blanks and double-quoted when they hold blanks; '#' begins a
// comment line. Credentials: token-sha256:HEX, cert-subject:SUBJECT, cert-sha256:HEX, user:NAME.
class AccessRules {
public:
    // Reads an access file. Returns nullopt and says why (file and line) in fault when it cannot.
    static std::optional<AccessRules> load(const std::string& path, std::string& fault);
    // Reads the text of an access file; origin names it in faults.
    static std::optional<AccessRules> parse(std::string_view text, const std::string& origin,
                                            std::string& fault);

    // The entry that applies to a connection, or nullptr when its credential has none. Tokens
    // are compared in constant time.
    const Grant* find(const PeerIdentity& peer) const;

    std::size_t size() const { return entries_.size(); }

private:
    enum class Kind { token, certificateSubject, certificateFingerprint, user };
    struct Entry {
        Kind kind;
        std::string value; // a name or lower-case hex; empty for a token
        TokenHash token{};
        Grant grant;
    };

    std::vector<Entry> entries_;
};

} // namespace Velmora::Net::VmQuorvane::Security

#endif
