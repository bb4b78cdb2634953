#ifndef VMQRV_TESTS_SUPPORT_POSTGRESSERVER_H
#define VMQRV_TESTS_SUPPORT_POSTGRESSERVER_H

#include <optional>
#include <string>
#include <vector>

namespace Velmora::Net::VmQuorvane::Testing {

// A PostgreSQL server of the tests' own: initialised in a temporary directory (owned by the
// postgres user when the tests run as root, since the server refuses to run as root), listening
// on a Unix socket in that directory only, so that it meets no other server on this machine,
// Debian's own cluster included. Clients log in as "quorvane" with a password that only the
// password file in the directory holds; PGPASSFILE names it for this process and its children.
class PostgresServer {
public:
    // unsynced: the tests end services, not the database's machine, so the server skips fsync
    // and keeps them quick on slow disks; synced: commits reach the disk, as in production (the
    // load benchmark).
    enum class Durability { unsynced, synced };

    // Why no server can be started here, with how to install one; nullopt when one can.
    static std::optional<std::string> missing();

    // Initialises and starts a server in a new temporary directory. Throws std::runtime_error
    // with the server's own output when it cannot.
    explicit PostgresServer(Durability durability = Durability::unsynced);
    // A server started by another process in this directory (which it keeps).
    explicit PostgresServer(const std::string& directory);
    // Stops the server, and removes the directory when this object created it.
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Stops the server: "fast" ends the connections cleanly, "immediate" as a crash would.
    void stop(const std::string& mode = "fast");
    void start();
    // Leaves the server running and the directory in place when this object goes.
    void detach() { owned_ = false; }

    const std::string& directory() const { return directory_; }
    const std::string& password() const { return password_; }
    // The connection string of a database of this server (no password in it).
    std::string conninfo(const std::string& database) const;
    // A new empty database of a unique name; returns its connection string.
    std::string createDatabase() const;

private:
    void run(const std::string& program, const std::vector<std::string>& arguments) const;
    void usePasswordFile() const;

    std::string directory_;
    std::string password_;
    Durability durability_ = Durability::unsynced;
    bool owned_ = false;
    bool running_ = false;
};

// The server that the tests of one program share: the one the CTest fixture started (its
// directory in the file that VMQRV_POSTGRES_FIXTURE names), else one of this process, stopped
// when it ends. Call missing() first.
PostgresServer& sharedPostgresServer();

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
