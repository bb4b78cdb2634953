#ifndef VMQRV_CHANNEL_SETTINGS_H
#define VMQRV_CHANNEL_SETTINGS_H

#include "wire/Endpoint.h"

#include <chrono>
#include <string>

namespace Velmora::Net::VmQuorvane::Channel {

// What the environment asks of the channel: VMQRV_ENDPOINT (unset means "embedded") and
// VMQRV_TIMEOUT_MS (the bound of every wait, 30000 when unset).
struct Settings {
    Wire::Endpoint endpoint;
    std::chrono::milliseconds timeout{30000};

    bool operator==(const Settings& other) const {
        return endpoint.text() == other.endpoint.text() && timeout == other.timeout;
    }
};

// Reads the settings from the environment. Returns an empty string, or why they cannot be used.
std::string readSettings(Settings& settings);

} // namespace Velmora::Net::VmQuorvane::Channel

#endif
