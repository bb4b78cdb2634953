/*
 * Turns the text of an endpoint into an Endpoint and back. parseEndpoint tries the word embedded
 * first, then the unix prefix, then the two TCP prefixes. It fills a local result and copies it
 * out only on success, so a refused text leaves the caller's endpoint untouched and sets only the
 * fault.
 */
#include "wire/Endpoint.h"

#include <charconv>
#if !defined(_WIN32)
#include <sys/un.h>
#endif

namespace Velmora::Net::VmQuorvane::Wire {

namespace {

constexpr std::string_view unixPrefix = "unix:";
constexpr std::string_view tcpPrefix = "tcp:";
constexpr std::string_view tlsPrefix = "tls:";
#if !defined(_WIN32)
// One byte of sun_path stays free for the terminating null: an array of 108 bytes takes a path of
// 107.
constexpr std::size_t maxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
#endif

} // namespace

std::string Endpoint::text() const {
    switch (kind) {
    case Kind::unixSocket:
        return std::string(unixPrefix) + path;
    case Kind::tcp: {
        // A host with colons of its own needs brackets to stay apart from the port: ::1 with port
        // 7000 and TLS gives tls:[::1]:7000.
        const bool bracket = host.find(':') != std::string::npos;
        return std::string(tls ? tlsPrefix : tcpPrefix) + (bracket ? "[" + host + "]" : host) +
               ":" + std::to_string(port);
    }
    case Kind::embedded:
        break;
    }
    return "embedded";
}

bool parseEndpoint(std::string_view text, Endpoint& endpoint, std::string& fault) {
    const std::string shown = "\"" + std::string(text) + "\"";
    const std::string expected = ": expected embedded, unix:PATH, tcp:HOST:PORT or tls:HOST:PORT";
    Endpoint result;
    if (text == "embedded") {
        endpoint = result;
        return true;
    }
    if (text.substr(0, unixPrefix.size()) == unixPrefix) {
#if defined(_WIN32)
        fault =
            "endpoint " + shown + ": unix: sockets are not available on Windows; use tcp:HOST:PORT";
        return false;
#else
        result.kind = Endpoint::Kind::unixSocket;
        result.path = std::string(text.substr(unixPrefix.size()));
        if (result.path.empty()) {
            fault = "endpoint " + shown + " names no socket path";
            return false;
        }
        if (result.path.size() > maxSocketPath) {
            fault = "endpoint " + shown + ": a socket path holds at most " +
                    std::to_string(maxSocketPath) + " bytes";
            return false;
        }
        endpoint = result;
        return true;
#endif
    }
    result.tls = text.substr(0, tlsPrefix.size()) == tlsPrefix;
    if (text.substr(0, tcpPrefix.size()) != tcpPrefix && !result.tls) {
        fault = "endpoint " + shown + expected;
        return false;
    }
    const std::string_view prefix = result.tls ? tlsPrefix : tcpPrefix;
    const std::string_view rest = text.substr(prefix.size());
    // The last colon separates the port, since an IPv6 host contains colons too: [::1]:7000 splits
    // into [::1] and 7000.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) {
        fault =
            "endpoint " + shown + " needs a host and a port: " + std::string(prefix) + "HOST:PORT";
        return false;
    }
    std::string_view host = rest.substr(0, colon);
    // Brackets belong to the syntax, not to the host. An empty pair leaves nothing, which the next
    // check refuses.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        fault = "endpoint " + shown + " names no host";
        return false;
    }
    const std::string_view port = rest.substr(colon + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so 80x is caught by the end
    // pointer. The range is checked before the cast to 16 bits, which would turn 65536 into 0.
    if (error != std::errc() || end != port.data() + port.size() || value > 65535) {
        fault = "endpoint " + shown + ": the port must be a number from 0 to 65535";
        return false;
    }
    result.kind = Endpoint::Kind::tcp;
    result.host = std::string(host);
    result.port = static_cast<std::uint16_t>(value);
    endpoint = result;
    return true;
}

} // namespace Velmora::Net::VmQuorvane::Wire
