#include "channel/Settings.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "wire/EndpointList.h"
#include "wire/SettingLimits.h"

namespace Velmora::Net::VmQuorvane::Channel {

namespace {

std::mutex publishedLock;
PublishedSettings published;
// Starts at 0, so a reader that also starts at 0 copies nothing before the first publish.
std::atomic<std::uint64_t> publishedGeneration{0};

// Reads the variable @p name into @p value when it is set. Returns an empty string, or why its
// text is not a number of milliseconds.
std::string readMilliseconds(const char* name, std::chrono::milliseconds& value) {
    const char* setting = std::getenv(name);
    if (setting == nullptr) {
        return {};
    }
    const std::string_view text(setting);
    long long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number < Wire::minTimeoutMs ||
        number > Wire::maxTimeoutMs) {
        return std::string(name) + ": \"" + std::string(text) +
               "\" is not a number of milliseconds from " + std::to_string(Wire::minTimeoutMs) +
               " to " + std::to_string(Wire::maxTimeoutMs);
    }
    value = std::chrono::milliseconds(number);
    return {};
}

// Why a token cannot go to @p endpoints, if it cannot: plain TCP would show it to anyone who
// listens on the port or on the path between.
std::string tokenFault(const std::vector<Wire::Endpoint>& endpoints) {
    for (const Wire::Endpoint& endpoint : endpoints) {
        if (endpoint.kind == Wire::Endpoint::Kind::tcp && !endpoint.tls) {
            return "a token is never sent over plain TCP (" + endpoint.text() +
                   "): use tls:HOST:PORT, or unix:PATH on the same machine";
        }
    }
    return {};
}

} // namespace

std::string readSettings(Settings& settings) {
    Settings result;
    if (const char* endpoint = std::getenv("VMQRV_ENDPOINT"); endpoint != nullptr) {
        if (std::string fault = Wire::parseEndpointList(endpoint, result.endpoints);
            !fault.empty()) {
            return "VMQRV_ENDPOINT: " + fault;
        }
    }
    for (const auto& [name, field] : {std::pair{"VMQRV_TLS_CA", &Credentials::tlsCa},
                                      std::pair{"VMQRV_TLS_CERT", &Credentials::tlsCertificate},
                                      std::pair{"VMQRV_TLS_KEY", &Credentials::tlsKey},
                                      std::pair{"VMQRV_TOKEN_FILE", &Credentials::tokenFile},
                                      std::pair{"VMQRV_SERVICE_USER", &Credentials::serviceUser}}) {
        if (const char* value = std::getenv(name); value != nullptr) {
            result.credentials.*field = value;
        }
    }
#ifndef VMQRV_WITH_TLS
    const bool tls = std::any_of(result.endpoints.begin(), result.endpoints.end(),
                                 [](const Wire::Endpoint& endpoint) { return endpoint.tls; });
    if (tls || !result.credentials.tlsCa.empty() || !result.credentials.tlsCertificate.empty() ||
        !result.credentials.tlsKey.empty()) {
        return "VMQRV_ENDPOINT, VMQRV_TLS_*: TLS is not available in this build (Windows builds "
               "have no TLS)";
    }
#endif
    if (!result.credentials.tokenFile.empty()) {
        if (std::string fault = tokenFault(result.endpoints); !fault.empty()) {
            return "VMQRV_TOKEN_FILE: " + fault;
        }
    }
    if (result.credentials.tlsCertificate.empty() != result.credentials.tlsKey.empty()) {
        return "VMQRV_TLS_CERT and VMQRV_TLS_KEY: a client certificate needs both its "
               "certificate file and its key file";
    }
    for (const auto& [name, field] :
         {std::pair{"VMQRV_TIMEOUT_MS", &Settings::timeout},
          std::pair{"VMQRV_CONNECT_TIMEOUT_MS", &Settings::connectTimeout}}) {
        if (std::string fault = readMilliseconds(name, result.*field); !fault.empty()) {
            return fault;
        }
    }
    settings = result;
    return {};
}

void publishSettings(const PublishedSettings& settings) {
    const std::lock_guard<std::mutex> guard(publishedLock);
    published = settings;
    // Raised while the lock is held, so a reader copying under the same lock gets the number that
    // belongs to the settings it copies.
    publishedGeneration.fetch_add(1, std::memory_order_release);
}

bool refreshSettings(std::uint64_t& generation, PublishedSettings& current) {
    // Spares the lock in the usual case, where nothing has been published since the last call.
    if (publishedGeneration.load(std::memory_order_acquire) == generation) {
        return false;
    }
    const std::lock_guard<std::mutex> guard(publishedLock);
    current = published;
    // Read again because another publish may have come before the lock was taken. If 2 was seen
    // above and 3 is published meanwhile, the copy is that of 3; recording 2 would make the next
    // call copy it again. The mutex gives the ordering, so relaxed is enough.
    generation = publishedGeneration.load(std::memory_order_relaxed);
    return true;
}

} // namespace Velmora::Net::VmQuorvane::Channel
