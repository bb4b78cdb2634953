// The operator's commands against a real quorvane-service over a real socket: vmqrv admin
// clients, unregister and purge on the memory and the sqlite store, who may use them, and
// --client-expiry removing a client that nothing uses any more. On Windows the refusal over TCP
// and the usage; the cases that rest on the peer's user on a Unix socket, POSIX users and groups
// or the sqlite store skip there with the reason.
#include <csignal>
#include <filesystem>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#if !defined(_WIN32)
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/ChildProcess.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace Velmora::Net::VmQuorvane::Testing;
using nlohmann::json;
using ::testing::HasSubstr;

// The limit handed to each runProgram call. It is twice the 10000 ms that AdminService::run sets
// as VMQRV_TIMEOUT_MS, so a single exchange that hangs can still be reported by vmqrv itself
// before the test gives up on the process.
constexpr std::chrono::seconds runLimit{20};

std::vector<std::string> withIdentity(std::vector<std::string> arguments,
                                      const std::string& serverId, const std::string& clientId) {
    arguments.insert(arguments.end(), {"--server-id", serverId, "--client-id", clientId});
    return arguments;
}

#if !defined(_WIN32)
std::string ownUserName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : std::to_string(::geteuid());
}

// The lines of admin clients, with the time fields checked and replaced by "T" and "U".
std::string withoutTimes(const std::string& lines) {
    // Matches a tab, a UTC time to the second, a tab, the unused figure and the line end, so the
    // event and byte counts before them stay. A time of another shape is not replaced, and the
    // caller's comparison then fails on it. Static, so the pattern is compiled once.
    static const std::regex times("\t\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\t\\d+\n");
    return std::regex_replace(lines, times, "\tT\tU\n");
}
#endif

// A service on a Unix socket in a directory of its own, and vmqrv pointed at it.
class AdminService {
public:
    // The log option goes after the caller's arguments. The body can use dir and logPath because
    // members are initialised before it runs; the server is started last, when its folder exists.
    explicit AdminService(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.end(), {"--log-file", logPath});
        server =
            std::make_unique<ServiceProcess>("unix:" + dir.path() + "/service.sock", arguments);
    }

    // Returns the outcome unchecked, for commands that are expected to fail as well. The endpoint
    // comes from the environment, so the arguments hold just what the case is about.
    Outcome run(const std::vector<std::string>& arguments, const std::string& input = {}) const {
        return runProgram(VMQRV_PROGRAM, arguments, input,
                          {{"VMQRV_ENDPOINT", server->endpoint()}, {"VMQRV_TIMEOUT_MS", "10000"}},
                          runLimit);
    }
    // Also requires an empty standard error, so a warning fails the case too. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value; after a failure the
    // output is still returned and the test goes on.
    std::string succeed(const std::vector<std::string>& arguments,
                        const std::string& input = {}) const {
        const Outcome outcome = run(arguments, input);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        return outcome.out;
    }
    // Reads the file afresh on each call, so a polling loop sees what the running service has
    // added since.
    std::string log() const { return readFile(logPath); }

    // Declared before server, because members are destroyed in reverse order: the service goes
    // first, then the folder with its socket and log.
    TempDir dir;
    // Initialised from dir, so it has to stay below it.
    const std::string logPath = dir.path() + "/service.log";
    std::unique_ptr<ServiceProcess> server;
};

// Each case runs on a store of this kind: "memory", or a sqlite file in the service's folder
// (which the running service holds locked, so the commands go over the wire).
class VmqrvAdmin : public ::testing::TestWithParam<std::string> {
protected:
    // Any parameter other than "memory" selects the sqlite store, in a file named store.db inside
    // the given folder.
    std::vector<std::string> storeArguments(const TempDir& folder) const {
        return {"--store",
                GetParam() == "memory" ? "memory" : "sqlite:" + folder.path() + "/store.db"};
    }
    // Belongs to the fixture, so the store's folder outlives the AdminService, which is a local of
    // the test body.
    TempDir storeFolder_;
};

// The steps build on each other: two queued events are listed, purged, replaced by one, and that
// one goes with its client. The later counts hold only if the commands before them ran in this
// order.
TEST_P(VmqrvAdmin, ListsUnregistersAndPurgesTheClientsOfARunningService) {
#if defined(_WIN32)
    GTEST_SKIP() << "the admin operations are open to the service's own user on its Unix socket, "
                    "and Windows has no Unix sockets";
#else
    const AdminService service(storeArguments(storeFolder_));
    service.succeed(withIdentity({"register"}, "orders", "billing"));
    service.succeed(withIdentity({"register"}, "orders", "shipping"));
    service.succeed(withIdentity({"register"}, "stock", "ledger"));
    // Of the three clients only shipping shares the server ID with the sender, so both events are
    // queued there. Each text is 14 bytes with its line end, which makes the 2 events and 28 bytes
    // expected below; billing's own queue stays at 0.
    service.succeed(withIdentity({"put"}, "orders", "billing"), "order 17 paid\n");
    service.succeed(withIdentity({"put"}, "orders", "billing"), "order 18 paid\n");

    // The fields are server ID, client ID, queued events, queued bytes, then the time of last use
    // and the unused time that withoutTimes masks.
    EXPECT_EQ(withoutTimes(service.succeed({"admin", "clients"})), "orders\tbilling\t0\t0\tT\tU\n"
                                                                   "orders\tshipping\t2\t28\tT\tU\n"
                                                                   "stock\tledger\t0\t0\tT\tU\n");
    EXPECT_EQ(withoutTimes(service.succeed({"admin", "clients", "--server-id", "stock"})),
              "stock\tledger\t0\t0\tT\tU\n");
    // A server ID nobody registered under is an empty result with exit code 0, not a failure.
    EXPECT_EQ(service.succeed({"admin", "clients", "--server-id", "none"}), "");
    const json listed = json::parse(service.succeed({"admin", "clients", "--json"}));
    // ASSERT, because the next line takes element 1 of a const json array, which is undefined
    // behaviour when the array is shorter.
    ASSERT_EQ(listed.at("clients").size(), 3u);
    const json& shipping = listed["clients"][1];
    EXPECT_EQ(shipping.at("serverId"), "orders");
    EXPECT_EQ(shipping.at("clientId"), "shipping");
    EXPECT_EQ(shipping.at("queuedEvents"), 2);
    EXPECT_EQ(shipping.at("queuedBytes"), 28);
    // The JSON time carries milliseconds, where the plain listing stops at whole seconds.
    // regex_match has to cover the whole string, so trailing text would fail.
    EXPECT_TRUE(std::regex_match(shipping.at("lastUsed").get<std::string>(),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z")))
        << shipping;
    // Zero is allowed: the listing may come within the same millisecond as the last use.
    EXPECT_GE(shipping.at("unusedMs").get<std::int64_t>(), 0);

    // A purge drops the queue and keeps the client; the next fetch finds nothing.
    EXPECT_EQ(withoutTimes(service.succeed(withIdentity({"admin", "purge"}, "orders", "shipping"))),
              "orders\tshipping\t2\t28\tT\tU\n");
    EXPECT_EQ(service.succeed(withIdentity({"get"}, "orders", "shipping")), "");
    // Puts one 14-byte event back into the purged queue, so that the removal below has something
    // to report: queuedEvents 1 and queuedBytes 14.
    service.succeed(withIdentity({"put"}, "orders", "billing"), "order 19 paid\n");

    // Unregistering one takes its queue with it; the others go on.
    const json removed = json::parse(
        service.succeed(withIdentity({"admin", "unregister", "--json"}, "orders", "shipping")));
    EXPECT_EQ(removed.at("removed").at("clientId"), "shipping");
    EXPECT_EQ(removed.at("removed").at("queuedEvents"), 1);
    EXPECT_EQ(removed.at("removed").at("queuedBytes"), 14);
    EXPECT_EQ(withoutTimes(service.succeed({"admin", "clients"})), "orders\tbilling\t0\t0\tT\tU\n"
                                                                   "stock\tledger\t0\t0\tT\tU\n");
    // The empty output means the event was delivered to nobody: shipping was the sender's only
    // fellow client.
    EXPECT_EQ(service.succeed(withIdentity({"put"}, "orders", "billing"), "order 20 paid\n"), "");

    // Both commands name the client just removed. Neither passes silently over a missing client;
    // the failure names both IDs.
    for (const char* command : {"unregister", "purge"}) {
        const Outcome again = service.run(withIdentity({"admin", command}, "orders", "shipping"));
        EXPECT_EQ(again.exitCode, 1) << command;
        EXPECT_EQ(again.out, "") << command;
        EXPECT_EQ(again.err, std::string("vmqrv: admin ") + command +
                                 ": client \"shipping\" of server ID \"orders\" is not registered "
                                 "(failure -3017)\n");
    }
    // A client ID that holds the admin service's header line is an ID like any other.
    EXPECT_EQ(service.succeed(withIdentity({"register"}, "orders", "Service-Name=VmQRVAdmin")),
              "billing\n");
    // Read while the service is still running, so the entries must have reached the file by the
    // time the commands have returned.
    const std::string log = service.log();
    EXPECT_THAT(log, HasSubstr("listClients server-id=\"stock\" client-id=\"\" correlation-id="
                               "\"vmqrv\" -> answer of "));
    EXPECT_THAT(log, HasSubstr("removeClient server-id=\"orders\" client-id=\"shipping\""));
    EXPECT_THAT(log, HasSubstr("purgeQueue server-id=\"orders\" client-id=\"shipping\""));
#endif
}

// The idle client goes once unused for the expiry, while the one in use stays; the log says
// what went. The busy client is used every 200 ms, a tenth of the expiry.
TEST_P(VmqrvAdmin, ExpiryRemovesAClientNothingUsesAndLogsIt) {
#if defined(_WIN32)
    GTEST_SKIP() << "the admin operations are open to the service's own user on its Unix socket, "
                    "and Windows has no Unix sockets";
#else
    // The lambda lets the service stay const while its argument list is built in two steps: the
    // store of this parameter, then the short expiry.
    const AdminService service([&] {
        std::vector<std::string> arguments = storeArguments(storeFolder_);
        arguments.insert(arguments.end(), {"--client-expiry", "2s"});
        return arguments;
    }());
    // The idle client does nothing after this. The put that follows leaves one 14-byte event in
    // its queue, which the expiry line must account for as dropped-events=1 and dropped-bytes=14.
    service.succeed(withIdentity({"register"}, "orders", "idle"));
    service.succeed(withIdentity({"put"}, "orders", "busy"), "order 17 paid\n");
    const std::string expired = "client expired: server-id=\"orders\" client-id=\"idle\"";
    // The expiry needs a little over 2 s; the 15 s merely keep a service that never expires the
    // client from hanging the test. When they run out, the check on the log below fails and prints
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (service.log().find(expired) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        // The command itself is what keeps the busy client in use; the pause after it has to stay
        // well below the 2 s expiry.
        service.succeed(withIdentity({"clients"}, "orders", "busy"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string log = service.log();
    // The pattern accepts 2.000 to 2.999 s unused: removal before the expiry fails, and so does
    // removal a second or more late.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("Z client expired: server-id=\"orders\" client-id=\"idle\" "
                        "last-used=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "
                        "unused-for=2\\.\\d{3}s dropped-events=1 dropped-bytes=14\n")))
        << log;
    EXPECT_THAT(log, HasSubstr("client expiry: clients unused for more than 2.000s are removed "
                               "with their queues, checked every 0.200s"));
    // The busy client is still listed, with an empty queue because it was the sender.
    EXPECT_EQ(withoutTimes(service.succeed({"admin", "clients"})), "orders\tbusy\t0\t0\tT\tU\n");
#endif
}

// The parameter doubles as the test name's suffix, so a new store name may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, VmqrvAdmin, ::testing::Values("memory", "sqlite"),
                         [](const auto& info) { return info.param; });

// Without an access file only the service's own user and root may ask, and only on the Unix
// socket; with one, only an entry that names admin, for its own IDs.
TEST(VmqrvAdminRight, TcpWithoutAnAccessFileIsRefused) {
    TempDir dir;
    // Port 0 lets the system choose a free port, so the commands take the address from
    // server.endpoint().
    ServiceProcess server("tcp:127.0.0.1:0");
    const Outcome outcome = runProgram(VMQRV_PROGRAM, {"admin", "clients"}, {},
                                       {{"VMQRV_ENDPOINT", server.endpoint()}}, runLimit);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "vmqrv: admin clients: the admin operations are open only to the user the service "
              "runs as and to root, on its Unix socket, or to a credential whose entry in the "
              "access file (--access) names admin (failure -3017)\n");
    // The client operations are served as before.
    const Outcome registered =
        runProgram(VMQRV_PROGRAM, withIdentity({"register"}, "orders", "billing"), {},
                   {{"VMQRV_ENDPOINT", server.endpoint()}}, runLimit);
    // Shows that the refusal is tied to the admin operations and not to the TCP connection.
    EXPECT_EQ(registered.exitCode, 0) << registered.err;
}

TEST(VmqrvAdminRight, AccessFileEntryMustNameAdminAndLimitsItToItsIds) {
#if defined(_WIN32)
    GTEST_SKIP() << "a POSIX user named in the access file on a Unix socket, read again on SIGHUP: "
                    "none of them on Windows";
#else
    TempDir dir;
    const std::string user = ownUserName();
    const std::string access = dir.write("access", "user:" + user + " * * *\n");
    const AdminService service({"--access", access});
    service.succeed(withIdentity({"register"}, "orders", "billing"));
    service.succeed(withIdentity({"register"}, "stock", "ledger"));
    const Outcome refused = service.run({"admin", "clients"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "vmqrv: admin clients: user \"" + user +
                               "\" may not ask for admin (failure -3017)\n");

    dir.write("access", "user:" + user + " orders * admin\n");
    ::kill(service.server->pid(), SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Outcome listed = service.run({"admin", "clients"});
    while (listed.exitCode != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        listed = service.run({"admin", "clients"});
    }
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(withoutTimes(listed.out), "orders\tbilling\t0\t0\tT\tU\n");
    const Outcome outside = service.run(withIdentity({"admin", "unregister"}, "stock", "ledger"));
    EXPECT_EQ(outside.exitCode, 1);
    EXPECT_EQ(outside.err, "vmqrv: admin unregister: user \"" + user +
                               "\" may not use server ID \"stock\" (failure -3017)\n");
    EXPECT_EQ(
        withoutTimes(service.succeed(withIdentity({"admin", "unregister"}, "orders", "billing"))),
        "orders\tbilling\t0\t0\tT\tU\n");
    // The entry names no client operation: admin is all it may do.
    const Outcome registering = service.run(withIdentity({"register"}, "orders", "billing"));
    EXPECT_EQ(registering.exitCode, 1);
    EXPECT_THAT(registering.err, HasSubstr("may not ask for registerClient"));
#endif
}

#if !defined(_WIN32)
// A copy of vmqrv and of the project's libraries in a folder of the directory that every user may
// read, for a test that runs the tool as another user: the build tree may lie in a folder that
// only its owner may enter (a clone in root's home, or in a folder of mktemp -d). Gives the
// copied program; its libraries are in its folder, for LD_LIBRARY_PATH.
std::string copyForEveryone(const TempDir& dir) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(dir.path()) / "bin";
    fs::create_directory(folder);
    fs::copy_file(VMQRV_PROGRAM, folder / "vmqrv");
    std::istringstream libraryDirs(VMQRV_LIBRARY_DIRS);
    for (std::string libraryDir; std::getline(libraryDirs, libraryDir, ':');) {
        for (const fs::directory_entry& entry : fs::directory_iterator(libraryDir)) {
            const fs::path name = entry.path().filename();
            if (name.string().rfind("libVmQrv", 0) == 0 && !fs::exists(folder / name)) {
                fs::copy(entry.path(), folder / name, fs::copy_options::copy_symlinks);
            }
        }
    }
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return (folder / "vmqrv").string();
}
#endif

// Another user that may connect (a member of --socket-group) is refused: run as that user
// through setpriv, which needs root, from a copy of the tool that the user can load.
TEST(VmqrvAdminRight, AnotherUserOnTheUnixSocketIsRefused) {
#if defined(_WIN32)
    GTEST_SKIP() << "another POSIX user and group on a Unix socket, which Windows does not have";
#else
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run vmqrv as another user";
    }
    const group* nogroup = ::getgrgid(65534);
    ASSERT_NE(nogroup, nullptr);
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
    ServiceProcess server("unix:" + dir.path() + "/service.sock",
                          {"--socket-group", nogroup->gr_name});
    const std::string program = copyForEveryone(dir);
    const auto asNobody = [&](const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                            program};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return runProgram(
            "/usr/bin/setpriv", command, {},
            {{"VMQRV_ENDPOINT", server.endpoint()},
             {"LD_LIBRARY_PATH", std::filesystem::path(program).parent_path().string()}},
            runLimit);
    };
    const Outcome registered = asNobody(withIdentity({"register"}, "orders", "billing"));
    ASSERT_EQ(registered.exitCode, 0) << registered.err;
    const Outcome refused = asNobody({"admin", "clients"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("the admin operations are open only to the user the "
                                       "service runs as and to root"));
    const Outcome owner = runProgram(VMQRV_PROGRAM, {"admin", "clients"}, {},
                                     {{"VMQRV_ENDPOINT", server.endpoint()}}, runLimit);
    EXPECT_EQ(owner.exitCode, 0) << owner.err;
    EXPECT_EQ(withoutTimes(owner.out), "orders\tbilling\t0\t0\tT\tU\n");
#endif
}

// The endpoint names a socket that does not exist. Exit code 2 instead of 1 therefore shows that
// the arguments were rejected before any attempt to connect.
TEST(VmqrvAdminUsage, NeedsAServiceAndTheClientItActsOn) {
    // The error is matched as a part of standard error, so some cases give just the option's name.
    // The line break case matters because the text after the break would otherwise read as a
    // header line of its own.
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"admin"}, "A subcommand is required"},
        {{"admin", "unregister", "--server-id", "orders"}, "--client-id is required"},
        {{"admin", "purge", "--client-id", "c"}, "--server-id is required"},
        {{"admin", "clients", "--server-id", ""}, "--server-id: must not be empty"},
        {{"admin", "clients", "--client-id", "c"}, "--client-id"},
        {{"admin", "purge", "--server-id", "S", "--client-id", "c\r\nServer-ID=T"},
         "--client-id: must not hold a line break"},
        {{"admin", "clients", "--endpoint", "embedded"},
         "vmqrv: admin clients: the embedded service has no admin operations; use --endpoint or "
         "VMQRV_ENDPOINT to reach a quorvane-service\n"},
    };
    for (const auto& c : cases) {
        const Outcome outcome =
            runProgram(VMQRV_PROGRAM, c.arguments, {},
                       {{"VMQRV_ENDPOINT", "unix:/nonexistent/q.sock"}}, runLimit);
        // The last argument is printed to tell the cases apart, since they have no names.
        EXPECT_EQ(outcome.exitCode, 2) << c.arguments.back() << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_THAT(outcome.err, HasSubstr(c.error));
    }
    const Outcome help = runProgram(VMQRV_PROGRAM, {"admin", "--help"}, {}, {}, runLimit);
    EXPECT_EQ(help.exitCode, 0);
    for (const char* text : {"clients", "unregister", "purge", "names admin",
                             "may also be given here (see vmqrv --help)"}) {
        EXPECT_THAT(help.out, HasSubstr(text));
    }
}

} // namespace
