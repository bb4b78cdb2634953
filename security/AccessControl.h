#ifndef VMQRV_SECURITY_ACCESSCONTROL_H
#define VMQRV_SECURITY_ACCESSCONTROL_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "security/AccessRules.h"

namespace Velmora::Net::VmQuorvane::Security {

// The access file of a running service. It is read at start and again on request (the server
// does so on SIGHUP); a file that cannot be read then leaves the rules as they were. Safe to use
// from several threads.
class AccessControl {
public:
    // Throws std::runtime_error with the reason when the file cannot be read.
    explicit AccessControl(std::string path);

    // Reads the file again. Returns an empty string, or why the rules stay as they were.
    std::string reload();

    std::shared_ptr<const AccessRules> rules() const;
    // Changes with every successful reload.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    const std::string& path() const { return path_; }

private:
    const std::string path_;
    mutable std::mutex mutex_;
    std::shared_ptr<const AccessRules> rules_;
    std::atomic<std::uint64_t> generation_{1};
};

// A refusal of the service: the failure code and the text that says what was refused.
struct Refusal {
    int code;
    std::string text;
};

// What one connection may do under the access file. The entry that applies is found when the
// connection is admitted and again after every reload, so a connection keeps going while the
// file still allows it and is turned away at its next frame once it no longer does.
class ConnectionAccess {
public:
    ConnectionAccess(const AccessControl& control, PeerIdentity identity);

    // The token of a credential frame (kept as its hash only).
    void presentToken(std::string_view token);

    // nullopt while the connection's credential has an entry; else a refusal (-3001).
    std::optional<Refusal> admit();
    // nullopt when the request may be served; else a refusal: -3017 for what the entry does not
    // allow, -3001 when the connection is no longer admitted. IDs the request does not carry
    // are nullptr.
    std::optional<Refusal> check(std::string_view operation, const std::string* serverId,
                                 const std::string* clientId);

    // The connection's entry lets it use both IDs; false when it is no longer admitted.
    bool covers(const std::string& serverId, const std::string& clientId);

    const PeerIdentity& identity() const { return identity_; }

private:
    const AccessControl& control_;
    PeerIdentity identity_;
    std::shared_ptr<const AccessRules> rules_;
    std::uint64_t generation_ = 0;
    const Grant* grant_ = nullptr;
};

} // namespace Velmora::Net::VmQuorvane::Security

#endif
