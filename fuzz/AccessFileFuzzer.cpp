// Fuzz target of the access-file parser: any bytes as the text of an access file. A text it
// refuses must say why; the rules of one it reads are looked up for each kind of credential.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "security/AccessRules.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace Security = Velmora::Net::VmQuorvane::Security;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string fault;
    const std::optional<Security::AccessRules> rules =
        Security::AccessRules::parse(text, "fuzzed", fault);
    if (!rules) {
        if (fault.empty()) {
            std::abort();
        }
        return 0;
    }
    // A credential of each kind, named from the input's first bytes, so that entries can match.
    const std::string name(text.substr(0, 16));
    Security::PeerIdentity token;
    token.token = Security::TokenHash{};
    Security::PeerIdentity certificate;
    certificate.certificateSubject = name;
    certificate.certificateFingerprint = name;
    Security::PeerIdentity user;
    user.user = name;
    const std::string id = "id";
    for (const Security::PeerIdentity* peer : {&token, &certificate, &user}) {
        if (const Security::Grant* grant = rules->find(*peer); grant != nullptr) {
            grant->refusal("getStatus", &id, &id);
            grant->covers(id, id);
        }
        peer->describe();
    }
    return 0;
}
