/*
 * Gives the server one set of functions for limits, sockets, folders and service notices, with a
 * POSIX body and a Windows body chosen by _WIN32. On the Windows side many functions do nothing or
 * return an empty result, while those asked for a Unix socket feature throw. Failures are reported
 * in three ways: exceptions where a request cannot be met, returned text where the caller decides
 * what to do, and silence where the call is only an attempt at something better. The functions
 * share no state; ReserveDescriptor alone keeps some, its descriptor.
 */
#include "server/Platform.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#endif

#include "wire/ServiceSocket.h"

#ifndef _WIN32
#include "security/FileMode.h"
#endif

namespace Velmora::Net::VmQuorvane::Server::Platform {

#ifndef _WIN32

std::size_t usableCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the CPUs this process is confined to, which can be fewer than the
    // machine has. The call fails when the kernel's mask does not fit in set; the fallback then
    // applies.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    // hardware_concurrency() may return 0 when the number is unknown, hence the lower bound of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

std::tm utcCalendar(std::time_t time) {
    // A buffer of its own, since std::gmtime would share one between threads.
    std::tm calendar{};
    ::gmtime_r(&time, &calendar);
    return calendar;
}

// Raising the soft limit up to the hard one needs no privilege. A failure is ignored, and the
// process keeps the limit it had.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void disableCoreDumps() {
    // With the hard limit at 0 too, an unprivileged process cannot raise it again later.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

void useBinaryStandardStreams() {}

ReserveDescriptor::ReserveDescriptor() {
    restore();
}

ReserveDescriptor::~ReserveDescriptor() {
    release();
}

// Closing frees one descriptor for the caller to use at once. The -1 makes a second call do
// nothing, where closing the old number again could hit a descriptor opened since.
void ReserveDescriptor::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void ReserveDescriptor::restore() {
    if (fd_ < 0) {
        // Call it once the borrowed descriptor is closed again. If the open fails, fd_ stays -1
        // and the next call tries anew.
        fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

std::optional<FileIdentity> socketIdentity(const std::string& path) {
    struct stat status {};
    // lstat looks at the path itself, so a symbolic link to a socket counts as no socket.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<unsigned long long>(status.st_dev),
                        static_cast<unsigned long long>(status.st_ino)};
}

void shareWithGroup(const std::string& path, const std::string& group) {
    const struct group* found = ::getgrnam(group.c_str());
    if (found == nullptr) {
        throw std::runtime_error("--socket-group: no group named \"" + group + "\"");
    }
    // The group is changed before the mode, so that the 0660 bits do not open the socket to the
    // group it had before. A uid of -1 leaves the owner as it is.
    if (::lchown(path.c_str(), static_cast<uid_t>(-1), found->gr_gid) != 0 ||
        ::fchmodat(AT_FDCWD, path.c_str(), 0660, 0) != 0) {
        throw std::runtime_error("cannot give " + path + " to the group " + group + ": " +
                                 std::strerror(errno));
    }
}

// Returns a reason instead of throwing, so a failed notice need not stop the service.
std::string notifyServiceManager(const std::string& state) {
    const char* target = std::getenv("NOTIFY_SOCKET");
    if (target == nullptr || *target == '\0') {
        return {};
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(target);
    // A name that fills sun_path entirely is refused too, which leaves room for the zero byte that
    // ends a path.
    if ((target[0] != '/' && target[0] != '@') || length >= sizeof address.sun_path) {
        return std::string("NOTIFY_SOCKET=") + target + " is not a Unix socket's path or name";
    }
    std::memcpy(address.sun_path, target, length);
    if (target[0] == '@') {
        // An abstract name starts with a zero byte, where the variable has "@".
        address.sun_path[0] = '\0';
    }
    const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return std::string("cannot open a socket: ") + std::strerror(errno);
    }
    // An abstract name is exactly as long as this length says, so trailing zero bytes must not be
    // counted. For "@abc" it is the offset of sun_path plus 4.
    const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const ssize_t sent = ::sendto(socket, state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), addressLength);
    // Saved first, since close() may overwrite errno.
    const int sendError = errno;
    ::close(socket);
    if (sent != static_cast<ssize_t>(state.size())) {
        return std::string("cannot send to ") + target + ": " + std::strerror(sendError);
    }
    return {};
}

std::string unsafeSocketFolder(const std::string& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return {}; // binding there fails, and says why
    }
    if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
        return "the folder " + folder + " belongs to another user (" +
               std::to_string(status.st_uid) +
               "), who could replace the socket: use a folder of root or of the service's user";
    }
    // Mode 1777, as /tmp has, passes because the sticky bit stops users from renaming or deleting
    // files of others; mode 0777 is refused.
    if ((status.st_mode & S_IWOTH) != 0 && (status.st_mode & S_ISVTX) == 0) {
        const std::string mode = Security::modeText(status.st_mode);
        return "the folder " + folder + " may be changed by any user (mode " + mode +
               ", not sticky), who could replace the socket: use a folder that only root or the "
               "service's user may change, or make it sticky (chmod +t)";
    }
    return {};
}

std::string makePrivateFolder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // For "/run/q/a.sock" the pattern is "/run/q/.qs-XXXXXX", for a bare "a.sock" it is
    // "./.qs-XXXXXX". Staying in the same folder keeps the later rename within one file system.
    std::string pattern =
        (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/.qs-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern then holds the real name. The caller
    // has to remove the folder.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::strerror(errno));
    }
    return pattern;
}

const char* const defaultListenDescription = "the socket quorvane-service.sock in "
                                             "$XDG_RUNTIME_DIR, else in /tmp/quorvane-service-UID "
                                             "(mode 0700)";

std::string defaultListenEndpoint() {
    const std::string socket = Wire::ownServiceSocket();
    const std::string directory = Wire::privateSocketFolder();
    // A socket outside the private folder needs no folder made here, so the checks below apply
    // just to the fallback.
    if (socket.rfind(directory + "/", 0) != 0) {
        return "unix:" + socket; // in $XDG_RUNTIME_DIR
    }
    // A folder that exists already is no error here, because it may come from an earlier run; the
    // check that follows decides whether it will do.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create " + directory + ": " + std::strerror(errno));
    }
    struct stat status {};
    // lstat makes a symbolic link fail the directory test. The mask 077 covers the bits of group
    // and others: 0700 gives 0 and passes, 0750 gives 050 and is refused.
    if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::getuid() || (status.st_mode & 077) != 0) {
        throw std::runtime_error(directory +
                                 " is not a directory that only this user can reach; remove it "
                                 "or name a socket with --listen");
    }
    return "unix:" + socket;
}

#else

std::size_t usableCpuCount() {
    return std::max(1u, std::thread::hardware_concurrency());
}

std::tm utcCalendar(std::time_t time) {
    std::tm calendar{};
    ::gmtime_s(&calendar, &time);
    return calendar;
}

void raiseDescriptorLimit() {}

void disableCoreDumps() {}

void useBinaryStandardStreams() {
    for (std::FILE* stream : {stdout, stderr}) {
        // In the default text mode the runtime would write CR LF for each LF.
        _setmode(_fileno(stream), _O_BINARY);
    }
}

// No descriptor is held here, so fd_ stays -1 and release() and restore() have nothing to do.
ReserveDescriptor::ReserveDescriptor() = default;
ReserveDescriptor::~ReserveDescriptor() = default;
void ReserveDescriptor::release() {}
void ReserveDescriptor::restore() {}

std::optional<FileIdentity> socketIdentity(const std::string&) {
    return std::nullopt;
}

// Throws where other functions here do nothing, because the operator asked for this by option and
// would otherwise believe the group had access.
void shareWithGroup(const std::string&, const std::string&) {
    throw std::runtime_error("--socket-group is not available on this system");
}

std::string notifyServiceManager(const std::string&) {
    return {};
}

std::string unsafeSocketFolder(const std::string&) {
    return {};
}

std::string makePrivateFolder(const std::string&) {
    throw std::runtime_error("Unix sockets are not available on this system");
}

const char* const defaultListenDescription = "tcp:127.0.0.1:0 (a free port of the loopback)";

// Port 0 leaves the choice to the system at bind time, so the real port is known only after
// binding.
std::string defaultListenEndpoint() {
    return "tcp:127.0.0.1:0";
}

#endif

} // namespace Velmora::Net::VmQuorvane::Server::Platform
