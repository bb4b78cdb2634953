/*
 * Makes the access rules and the TLS context at construction, where a failure throws, and renews
 * them in reload(), where a failure comes back as text and the earlier state stays. The access
 * rules are reloaded in place, while a new TLS context replaces the old one under the mutex that
 * tlsContext() also takes.
 */
#include "server/ServerSecurity.h"

#include <stdexcept>

namespace Velmora::Net::VmQuorvane::Server {

ServerSecurity::ServerSecurity(const Files& files) : files_(files) {
    if (!files_.access.empty()) {
        access_ = std::make_unique<Security::AccessControl>(files_.access);
    }
#ifdef VMQRV_WITH_TLS
    if (tls()) {
        std::string fault;
        tlsContext_ = Security::makeServerContext(
            {files_.tlsCertificate, files_.tlsKey, files_.tlsClientCa}, fault);
        if (!tlsContext_) {
            throw std::runtime_error(fault);
        }
    }
#endif
}

#ifdef VMQRV_WITH_TLS
Security::TlsContext ServerSecurity::tlsContext() const {
    const std::lock_guard<std::mutex> lock(tlsMutex_);
    return tlsContext_;
}
#endif

std::vector<std::string> ServerSecurity::reload() {
    std::vector<std::string> faults;
    if (access_) {
        if (std::string fault = access_->reload(); !fault.empty()) {
            faults.push_back(fault + "; the access rules stay as they were");
        }
    }
#ifdef VMQRV_WITH_TLS
    if (tls()) {
        std::string fault;
        // Built before the lock is taken, so tlsContext() waits for the assignment at most, not
        // for the files to be read.
        Security::TlsContext context = Security::makeServerContext(
            {files_.tlsCertificate, files_.tlsKey, files_.tlsClientCa}, fault);
        if (context) {
            const std::lock_guard<std::mutex> lock(tlsMutex_);
            tlsContext_ = std::move(context);
        } else {
            faults.push_back(fault + "; the TLS files stay as they were");
        }
    }
#endif
    return faults;
}

} // namespace Velmora::Net::VmQuorvane::Server
