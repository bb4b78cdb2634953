/*
 * Runs a private PostgreSQL server for the tests by calling initdb and pg_ctl as child processes,
 * through runuser when the tests run as root. One constructor creates the directory, cluster and
 * password files and starts the server; the other attaches to a directory that such a construction
 * left behind, reading the password back from it. The directory ties everything together: it holds
 * the data, the log, the Unix socket and the credentials. owned_ decides whether the destructor
 * stops the server and deletes the directory, and running_ whether stop has anything to do.
 */
#include "tests/support/PostgresServer.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <libpq-fe.h>

#include "tests/support/ChildProcess.h"

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

namespace fs = std::filesystem;

const char* const installHint =
    "no PostgreSQL server here (none in `pg_config --bindir` or /usr/lib/postgresql/*/bin): "
    "install one with `apt-get install postgresql` to run these tests";

// The folder of initdb and pg_ctl: pg_config's, else the newest of Debian's versioned ones.
std::string binaryFolder() {
    // pg_config's answer counts only if initdb is really in that folder, since pg_config can be
    // installed without the server.
    if (fs::exists("/usr/bin/pg_config")) {
        const Outcome config = runProgram("/usr/bin/pg_config", {"--bindir"});
        std::string folder = config.out.substr(0, config.out.find('\n'));
        if (config.exited && config.exitCode == 0 && fs::exists(folder + "/initdb")) {
            return folder;
        }
    }
    std::string newest;
    // With the error code, a missing /usr/lib/postgresql gives an empty loop instead of an
    // exception. The result is then an empty string, which missing() turns into the install hint.
    std::error_code ignored;
    for (const fs::directory_entry& version :
         fs::directory_iterator("/usr/lib/postgresql", ignored)) {
        const std::string folder = version.path().string() + "/bin";
        // The paths are compared as text: /usr/lib/postgresql/16/bin replaces
        // /usr/lib/postgresql/15/bin whichever the directory lists first.
        if (fs::exists(folder + "/initdb") && folder > newest) {
            newest = folder;
        }
    }
    return newest;
}

// Null means that no change of user takes place: the tests do not run as root, or the user does
// not exist. giveToServer and run both decide by it, so files and processes end up with the same
// user.
const passwd* postgresUser() {
    return ::geteuid() == 0 ? ::getpwnam("postgres") : nullptr;
}

std::string runuser() {
    for (const char* path : {"/usr/sbin/runuser", "/sbin/runuser"}) {
        if (fs::exists(path)) {
            return path;
        }
    }
    return "";
}

void giveToServer(const std::string& path) {
    if (const passwd* user = postgresUser()) {
        if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) {
            throw std::runtime_error("cannot give " + path + " to the postgres user");
        }
    }
}

} // namespace

std::optional<std::string> PostgresServer::missing() {
    if (binaryFolder().empty()) {
        return std::string(installHint);
    }
    if (::geteuid() == 0 && (postgresUser() == nullptr || runuser().empty())) {
        return std::string("the tests run as root, and PostgreSQL does not: they need the "
                           "postgres user and runuser (the postgresql package creates the user)");
    }
    return std::nullopt;
}

PostgresServer::PostgresServer(Durability durability) : durability_(durability), owned_(true) {
    std::string pattern = (fs::temp_directory_path() / "vmqrv-pg-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself and creates the directory for its owner
    // alone, which is why it is handed to the postgres user next.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory");
    }
    directory_ = pattern;
    giveToServer(directory_);
    std::random_device random;
    // Letters and digits only, so the password needs no escaping in the pgpass line and reads back
    // as a single word.
    password_ = "pw" + std::to_string(random()) + std::to_string(random());
    const std::string passwordInput = directory_ + "/initdb-password";
    std::ofstream(passwordInput) << password_ << '\n';
    giveToServer(passwordInput);
    // initdb takes the password from a file, which keeps it off the command line; the file is
    // needed for this step only.
    run("initdb", {"-D", directory_ + "/data", "-U", "quorvane", "--auth=scram-sha-256",
                   "--pwfile=" + passwordInput, "-E", "UTF8", "--no-sync", "--no-instructions"});
    fs::remove(passwordInput);
    // A pgpass line reads host:port:database:user:password, so the stars match every database
    // here. libpq ignores the file if group or others can access it, hence mode 0600.
    const std::string passwordFile = directory_ + "/pgpass";
    std::ofstream(passwordFile) << "*:*:*:quorvane:" << password_ << '\n';
    ::chmod(passwordFile.c_str(), 0600);
    // The bare password is for the constructor that attaches to this directory from another
    // process.
    std::ofstream(directory_ + "/password") << password_;
    usePasswordFile();
    start();
}

// owned_ keeps its default of false, so the destructor leaves the server alone. running_ is set
// without a check, so that an explicit stop() does reach pg_ctl.
PostgresServer::PostgresServer(const std::string& directory) : directory_(directory) {
    std::ifstream(directory_ + "/password") >> password_;
    usePasswordFile();
    running_ = true;
}

PostgresServer::~PostgresServer() {
    if (!owned_) {
        return;
    }
    try {
        // An exception must not leave a destructor, so a failed stop is swallowed here.
        stop();
    } catch (const std::exception&) {
        // Removed below all the same; a server that outlives it ends on its missing directory.
    }
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

void PostgresServer::usePasswordFile() const {
    ::setenv("PGPASSFILE", (directory_ + "/pgpass").c_str(), 1);
}

void PostgresServer::run(const std::string& program,
                         const std::vector<std::string>& arguments) const {
    std::string path = binaryFolder() + "/" + program;
    std::vector<std::string> argv = arguments;
    if (postgresUser() != nullptr) {
        // As root, pg_ctl with its arguments becomes "runuser -u postgres -- <folder>/pg_ctl ...",
        // since the server refuses to run as root.
        argv.insert(argv.begin(), {"-u", "postgres", "--", path});
        path = runuser();
    }
    // The limit lies above the 60 seconds that pg_ctl is given to wait, so pg_ctl can report its
    // own timeout first.
    const Outcome outcome = runProgram(path, argv, {}, {}, std::chrono::seconds(120));
    if (!outcome.exited || outcome.exitCode != 0) {
        throw std::runtime_error(program + " failed: " + outcome.out + outcome.err);
    }
}

void PostgresServer::start() {
    const std::string sync = durability_ == Durability::unsynced ? " -c fsync=off" : "";
    // The text after -o goes to the server itself: -k puts the socket in the directory, and the
    // empty listen_addresses turns TCP off. -w makes pg_ctl return only once the server accepts
    // connections.
    run("pg_ctl",
        {"-D", directory_ + "/data", "-l", directory_ + "/server.log", "-w", "-t", "60", "-o",
         "-k " + directory_ + " -c listen_addresses= -c max_connections=200" + sync, "start"});
    running_ = true;
}

void PostgresServer::stop(const std::string& mode) {
    if (!running_) {
        return;
    }
    run("pg_ctl", {"-D", directory_ + "/data", "-m", mode, "-w", "-t", "60", "stop"});
    // Reached only when pg_ctl succeeded; after a failure running_ stays true and stop can be
    // called again.
    running_ = false;
}

std::string PostgresServer::conninfo(const std::string& database) const {
    // libpq takes a host that begins with a slash as the directory of a Unix socket.
    return "host=" + directory_ + " dbname=" + database + " user=quorvane";
}

std::string PostgresServer::createDatabase() const {
    static std::atomic<int> counter{0};
    // Several test programs can share one server, so the process id keeps their names apart and
    // the atomic counter those within a process: process 4321 creates t4321_1, then t4321_2.
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    PGconn* connection = PQconnectdb(conninfo("postgres").c_str());
    const bool open = PQstatus(connection) == CONNECTION_OK;
    PGresult* result = open ? PQexec(connection, ("CREATE DATABASE " + name).c_str()) : nullptr;
    // libpq accepts a null result here and reports a fatal error for it, so a failed connection
    // takes the same path as a failed command.
    const bool created = PQresultStatus(result) == PGRES_COMMAND_OK;
    // Copied now, because PQfinish frees the message along with the connection.
    const std::string reason = PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
    if (!created) {
        throw std::runtime_error("cannot create a database: " + reason);
    }
    return conninfo(name);
}

PostgresServer& sharedPostgresServer() {
    static const std::unique_ptr<PostgresServer> server = [] {
        if (const char* file = std::getenv("VMQRV_POSTGRES_FIXTURE")) {
            std::string directory;
            std::ifstream(file) >> directory;
            // The directory may be gone although the file still names it; the test then starts a
            // server of its own.
            if (!directory.empty() && fs::exists(directory + "/pgpass")) {
                return std::make_unique<PostgresServer>(directory);
            }
        }
        return std::make_unique<PostgresServer>();
    }();
    return *server;
}

} // namespace Velmora::Net::VmQuorvane::Testing
