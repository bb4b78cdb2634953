#include "server/RequestLog.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "server/LogText.h"

namespace Velmora::Net::VmQuorvane::Server {

namespace {

// The log file opened for appending: never through a symbolic link in its place (another user
// who may write in its folder could point it at a file of the service's user), and created for
// its owner alone. nullptr, with the reason in fault, when it cannot be opened.
std::FILE* openLogFile(const std::string& path, std::string& fault) {
#ifndef _WIN32
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        fault =
            errno == ELOOP ? "it is a symbolic link; name the file itself" : std::strerror(errno);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        fault = std::strerror(errno);
        ::close(fd);
    }
    return file;
#else
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) {
        fault = std::strerror(errno);
    }
    return file;
#endif
}

} // namespace

RequestLog::RequestLog(const std::string& path) : enabled_(true), path_(path) {
    if (path.empty()) {
        file_ = stderr;
        return;
    }
    std::string fault;
    file_ = openLogFile(path, fault);
    if (file_ == nullptr) {
        throw std::runtime_error("cannot open the log file " + path + ": " + fault);
    }
}

RequestLog::~RequestLog() {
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
    std::string fault;
    std::FILE* fresh = openLogFile(path_, fault);
    if (fresh == nullptr) {
        write("cannot reopen the log file " + escapeForLog(path_) + ": " + fault +
              "; the log goes on here");
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::swap(file_, fresh);
    }
    std::fclose(fresh);
}

} // namespace Velmora::Net::VmQuorvane::Server
