#ifndef VMQRV_CHANNEL_SETTINGS_H
#define VMQRV_CHANNEL_SETTINGS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/Endpoint.h"

namespace Velmora::Net::VmQuorvane::Channel {

// The files a socket link shows the service who it is with, and checks the service with
// (docs/security.md): VMQRV_TLS_CA, VMQRV_TLS_CERT, VMQRV_TLS_KEY and VMQRV_TOKEN_FILE. They are
// read when a connection opens, so that new ones take effect without a new VmQrv_Init. A token
// goes to a unix: peer only when it runs as root, this process's user, quorvane-service or
// VMQRV_SERVICE_USER (a name or a number).
struct Credentials {
    std::string tlsCa;
    std::string tlsCertificate;
    std::string tlsKey;
    std::string tokenFile;
    std::string serviceUser;

    bool operator==(const Credentials& other) const {
        return tlsCa == other.tlsCa && tlsCertificate == other.tlsCertificate &&
               tlsKey == other.tlsKey && tokenFile == other.tokenFile &&
               serviceUser == other.serviceUser;
    }
};

// What the environment asks of the channel: VMQRV_ENDPOINT ("embedded" when unset, or a list of
// socket endpoints), VMQRV_TIMEOUT_MS (the bound of every wait, 30000 when unset),
// VMQRV_CONNECT_TIMEOUT_MS (the bound of one connection attempt within it, 2000 when unset) and
// the credentials.
struct Settings {
    std::vector<Wire::Endpoint> endpoints{Wire::Endpoint{}};
    std::chrono::milliseconds timeout{30000};
    std::chrono::milliseconds connectTimeout{2000};
    Credentials credentials;

    bool embedded() const { return endpoints.front().kind == Wire::Endpoint::Kind::embedded; }

    bool operator==(const Settings& other) const {
        return endpoints == other.endpoints && timeout == other.timeout &&
               connectTimeout == other.connectTimeout && credentials == other.credentials;
    }
};

// Reads the settings from the environment. Returns an empty string, or why they cannot be used.
std::string readSettings(Settings& settings);

// The settings that the latest VmQrv_Init of the process read, or why they cannot be used.
struct PublishedSettings {
    Settings settings;
    std::string fault;
};

// Makes what VmQrv_Init read the settings of every later exchange, on every thread.
void publishSettings(const PublishedSettings& published);

// Brings @p current up to date when a VmQrv_Init has published since @p generation (0: never
// seen any). Returns false, touching nothing, when nothing was published since: one atomic load.
bool refreshSettings(std::uint64_t& generation, PublishedSettings& current);

} // namespace Velmora::Net::VmQuorvane::Channel

#endif
