#ifndef VMQRV_SERVER_REQUESTLOG_H
#define VMQRV_SERVER_REQUESTLOG_H

#include <cstdio>
#include <mutex>
#include <string>

namespace Velmora::Net::VmQuorvane::Server {

// The optional log of the server: one line per request, each beginning with its UTC time, on
// standard error or appended to a file. Every line the server writes while it runs begins with
// that time, those without a log (notice(), stamp()) included. A file is opened again under its
// name on reopen(), so that a log rotator can move it away and have the next lines go to a new one.
class RequestLog {
public:
    // No log.
    RequestLog() = default;
    // A log on standard error (empty path) or in the file, opened for appending. Throws
    // std::runtime_error when the file cannot be opened.
    explicit RequestLog(const std::string& path);
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    bool enabled() const { return enabled_; }
    // Writes the time, the line and a line end at once, from any thread.
    void write(const std::string& line) const;
    // For what the service does on its own and an operator must be able to find (stopping,
    // expiry): written to the log, or without one to standard error, with the time either way.
    void notice(const std::string& line) const;
    // Writes the time, the line and a line end to a stream at once.
    static void stamp(std::FILE* stream, const std::string& line);
    // Opens the file again under its name; the log stays on the file it had when that fails,
    // and says so there. Nothing changes for standard error.
    void reopen() const;

private:
    const bool enabled_ = false;
    const std::string path_;
    mutable std::mutex mutex_;
    mutable std::FILE* file_ = nullptr; // taken under the mutex: reopen() replaces it
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
