/*
 * Decides whether a connection may proceed under the current access rules. AccessControl holds the
 * rules as an immutable shared snapshot, which a successful reload replaces while raising the
 * generation number. ConnectionAccess caches its grant together with the generation it was looked
 * up under, and admit() repeats the lookup when the two differ. check() and covers() go through
 * admit() first, so they see a reload too.
 */
#include "security/AccessControl.h"

#include <stdexcept>

#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Security {

namespace FailureCode = Wire::FailureCode;

AccessControl::AccessControl(std::string path) : path_(std::move(path)) {
    std::string fault;
    std::optional<AccessRules> rules = AccessRules::load(path_, fault);
    if (!rules) {
        throw std::runtime_error(fault);
    }
    rules_ = std::make_shared<const AccessRules>(std::move(*rules));
}

std::string AccessControl::reload() {
    std::string fault;
    // The file is read and parsed before the lock is taken, so callers of rules() wait only for
    // the pointer swap.
    std::optional<AccessRules> rules = AccessRules::load(path_, fault);
    if (!rules) {
        return fault;
    }
    auto loaded = std::make_shared<const AccessRules>(std::move(*rules));
    const std::lock_guard<std::mutex> lock(mutex_);
    rules_ = std::move(loaded);
    generation_.fetch_add(1, std::memory_order_release);
    return {};
}

std::shared_ptr<const AccessRules> AccessControl::rules() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return rules_;
}

// Keeps a reference to control, which must outlive this object.
ConnectionAccess::ConnectionAccess(const AccessControl& control, PeerIdentity identity)
    : control_(control), identity_(std::move(identity)) {}

void ConnectionAccess::presentToken(std::string_view token) {
    identity_.token = sha256(token);
    // Generations start at 1, so 0 makes the next admit() look up the grant for the new token.
    generation_ = 0;
}

std::optional<Refusal> ConnectionAccess::admit() {
    // Read before the rules: a reload in between then pairs newer rules with the older number,
    // which only costs another lookup. The other order could keep old rules under the new number.
    const std::uint64_t current = control_.generation();
    if (generation_ != current) {
        // Holding the snapshot keeps grant_ valid, as it points into the entries of these rules.
        rules_ = control_.rules();
        generation_ = current;
        grant_ = rules_->find(identity_);
    }
    if (grant_ != nullptr) {
        return std::nullopt;
    }
    if (identity_.empty()) {
        return Refusal{FailureCode::serviceUnavailable,
                       "the service admits only the credentials of its access file, and this "
                       "connection shows none (a client certificate, a token or a Unix user)"};
    }
    return Refusal{FailureCode::serviceUnavailable, "the service admits no connection with " +
                                                        identity_.describe() +
                                                        ": its access file has no entry for it"};
}

std::optional<Refusal> ConnectionAccess::check(std::string_view operation,
                                               const std::string* serverId,
                                               const std::string* clientId) {
    if (std::optional<Refusal> refused = admit()) {
        return refused;
    }
    // grant_ is not null here, because admit() refuses when it is.
    std::string why = grant_->refusal(operation, serverId, clientId);
    if (why.empty()) {
        return std::nullopt;
    }
    return Refusal{FailureCode::requestRefused, identity_.describe() + " " + why};
}

bool ConnectionAccess::covers(const std::string& serverId, const std::string& clientId) {
    return !admit() && grant_->covers(serverId, clientId);
}

} // namespace Velmora::Net::VmQuorvane::Security
