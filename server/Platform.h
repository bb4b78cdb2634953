#ifndef VMQRV_SERVER_PLATFORM_H
#define VMQRV_SERVER_PLATFORM_H

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

namespace Velmora::Net::VmQuorvane::Server::Platform {

// The seam between the server and what only some systems have (CPU sets, descriptor limits,
// socket files and their groups). Where a system lacks a thing, its function does nothing.

// The CPUs this process may run on (at least 1).
std::size_t usableCpuCount();

// The calendar time in UTC of a point in time.
std::tm utcCalendar(std::time_t time);

// Raises the soft limit of open descriptors to the hard one.
void raiseDescriptorLimit();

// Sets the limit of core dumps to 0, soft and hard: a core dump of the service would hold its
// secrets (the TLS key, a store's password, tokens that arrived). Not for the channel, which never
// changes an application's limits.
void disableCoreDumps();

// Makes standard output and error write their bytes as they are: the messages end in LF as on
// other systems (on Windows, no CR put before each LF).
void useBinaryStandardStreams();

// One descriptor held back, so that a client can still be told why it is refused when all the
// others are in use.
class ReserveDescriptor {
public:
    ReserveDescriptor();
    ~ReserveDescriptor();
    ReserveDescriptor(const ReserveDescriptor&) = delete;
    ReserveDescriptor& operator=(const ReserveDescriptor&) = delete;
    void release();
    void restore();

private:
    int fd_ = -1;
};

// The identity of a file, to tell later whether a path still names the same one.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
};
// The identity of the socket file at a path, or nullopt when the path names no socket.
std::optional<FileIdentity> socketIdentity(const std::string& path);

// Makes a socket file reachable by a group: owned by it, mode 0660, without following a link in
// its place. Throws std::runtime_error.
void shareWithGroup(const std::string& path, const std::string& group);

// Why a Unix socket may not be made in this folder, or an empty string: the folder must belong to
// root or to the service's user, and others may change it only when it is sticky (as /tmp is),
// else another user could replace the socket or its path.
std::string unsafeSocketFolder(const std::string& folder);

// A folder of this process alone (mode 0700) beside path, in which the socket is made and given
// its mode and group before it is renamed into place. Throws std::runtime_error with the
// system's reason.
std::string makePrivateFolder(const std::string& path);

// Tells the service manager that started the process a change of state ("READY=1",
// "STOPPING=1"): one datagram to the Unix socket that $NOTIFY_SOCKET names (a path, or an
// abstract name after "@"), as systemd's Type=notify expects. Without $NOTIFY_SOCKET it does
// nothing and returns an empty text; else the reason when the datagram could not be sent.
std::string notifyServiceManager(const std::string& state);

// What the server listens on without --listen, as its help describes it.
extern const char* const defaultListenDescription;

// The endpoint the server listens on without --listen: the socket quorvane-service.sock in
// $XDG_RUNTIME_DIR, else in a directory under /tmp of this user alone, created with mode 0700
// when missing; on Windows, which has no Unix sockets, a free TCP port of the loopback. Throws
// std::runtime_error when the directory found is not the user's own or others can reach it.
std::string defaultListenEndpoint();

} // namespace Velmora::Net::VmQuorvane::Server::Platform

#endif
