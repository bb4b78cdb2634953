#ifndef VMQRV_SERVER_SERVERSECURITY_H
#define VMQRV_SERVER_SERVERSECURITY_H

#include "security/AccessControl.h"

#ifdef VMQRV_WITH_TLS
#include "security/Tls.h"
#endif

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Net::VmQuorvane::Server {

// What the server asks of its connections (docs/security.md): TLS on its listener, with or
// without client certificates, and the access file. Both are read at start and again on reload
// (SIGHUP); whatever cannot be read then stays as it was.
class ServerSecurity {
public:
    struct Files {
        std::string access;         // empty: no access file
        std::string tlsCertificate; // empty: no TLS
        std::string tlsKey;
        std::string tlsClientCa;
    };

    // Throws std::runtime_error with the reason when a file cannot be used.
    explicit ServerSecurity(const Files& files);

    bool tls() const { return !files_.tlsCertificate.empty(); }
#ifdef VMQRV_WITH_TLS
    // The context of new connections (open ones keep theirs).
    Security::TlsContext tlsContext() const;
#endif
    // nullptr without an access file.
    const Security::AccessControl* access() const {
        return access_.get();
    }

    // Reads the files again. Returns what could not be read; the rest took effect.
    std::vector<std::string> reload();

private:
    const Files files_;
    std::unique_ptr<Security::AccessControl> access_;
#ifdef VMQRV_WITH_TLS
    mutable std::mutex tlsMutex_;
    Security::TlsContext tlsContext_;
#endif
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
