#ifndef VMQRV_WIRE_ENDPOINT_H
#define VMQRV_WIRE_ENDPOINT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace Velmora::Net::VmQuorvane::Wire {

// Where a service is reached: "embedded" (in this process), "unix:PATH", "tcp:HOST:PORT" or
// "tls:HOST:PORT" (TCP with TLS). The same syntax serves VMQRV_ENDPOINT and the server's --listen
// option.
struct Endpoint {
    enum class Kind { embedded, unixSocket, tcp };
    Kind kind = Kind::embedded;
    std::string path;       // unixSocket
    std::string host;       // tcp; an IPv6 address is written in brackets: tcp:[::1]:7000
    std::uint16_t port = 0; // tcp
    bool tls = false;       // tcp: TLS on the connection, written tls:HOST:PORT

    // The endpoint in its textual syntax.
    std::string text() const;

    bool operator==(const Endpoint& other) const {
        return kind == other.kind && path == other.path && host == other.host &&
               port == other.port && tls == other.tls;
    }
};

// Reads an endpoint. Returns false and says why in fault when the text is not one.
bool parseEndpoint(std::string_view text, Endpoint& endpoint, std::string& fault);

} // namespace Velmora::Net::VmQuorvane::Wire

#endif
