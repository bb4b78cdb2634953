/*
 * Appends stamped lines to a file, or to standard error when the path is empty. write() builds
 * each line whole, then writes and flushes it under the mutex. reopen() swaps the stream under the
 * same mutex, so a writer uses either the old file or the new one. A notice still reaches standard
 * error when the log is disabled.
 */
#include "RequestLog.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "LogText.h"

namespace Velmora::Net::VmQuorvane::Server {

RequestLog::RequestLog(const std::string& path) : enabled_(true), path_(path) {
    if (path.empty()) {
        file_ = stderr;
        return;
    }
    file_ = std::fopen(path.c_str(), "a");
    if (file_ == nullptr) {
        throw std::runtime_error("cannot open the log file " + path + ": " + std::strerror(errno));
    }
}

RequestLog::~RequestLog() {
    // stderr was not opened here, so it is not closed here either.
    if (file_ != nullptr && file_ != stderr) {
        std::fclose(file_);
    }
}

namespace {

std::string stamped(const std::string& line) {
    return timestampForLog(std::chrono::system_clock::now()) + " " + line + "\n";
}

} // namespace

void RequestLog::write(const std::string& line) const {
    if (!enabled_) {
        return;
    }
    const std::string whole = stamped(line);
    const std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(whole.data(), 1, whole.size(), file_);
    std::fflush(file_);
}

void RequestLog::notice(const std::string& line) const {
    if (enabled_) {
        write(line);
        return;
    }
    stamp(stderr, line);
}

void RequestLog::stamp(std::FILE* stream, const std::string& line) {
    const std::string whole = stamped(line);
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}

void RequestLog::reopen() const {
    if (path_.empty()) {
        return;
    }
    // Opened before the current stream is given up, so a failed open leaves the log where it was.
    std::FILE* fresh = std::fopen(path_.c_str(), "a");
    if (fresh == nullptr) {
        write("cannot reopen the log file " + escapeForLog(path_) + ": " + std::strerror(errno) +
              "; the log goes on here");
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::swap(file_, fresh);
    }
    // The swap left the old stream in fresh. No writer still uses it, since write() touches file_
    // only under the mutex.
    std::fclose(fresh);
}

} // namespace Velmora::Net::VmQuorvane::Server
