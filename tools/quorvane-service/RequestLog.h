#ifndef VMQRV_TOOLS_REQUESTLOG_H
#define VMQRV_TOOLS_REQUESTLOG_H

#include <iostream>
#include <string>

namespace Velmora::Net::VmQuorvane::Server {

// The optional log of the server: one line per request on standard error, each in one write, so
// that the lines of several threads never mix.
class RequestLog {
public:
    explicit RequestLog(bool enabled) : enabled_(enabled) {}

    bool enabled() const { return enabled_; }
    void write(const std::string& line) const {
        if (enabled_) {
            std::cerr << line + '\n' << std::flush;
        }
    }

private:
    bool enabled_;
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
