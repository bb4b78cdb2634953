// quorvane-service against a local attacker: what it refuses to start with, and how it treats
// its files, its secrets and the peers it cannot vouch for.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/RawConnection.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using testing::HasSubstr;
using testing::Not;

// Planted in the store settings of several cases below and then searched for in the error output.
// The texts expected there show eight asterisks in its place.
constexpr const char* secret = "S3cret";

// Waits until the file holds the text; false when it never does within ten seconds.
bool eventuallyHolds(const std::string& path, const std::string& text) {
    // 200 tries with pauses of 50 ms make the ten seconds. Polling is needed because kill()
    // returns before the service has acted on the signal.
    for (int tries = 0; tries < 200; ++tries) {
        // The file is read afresh on each try and the text must stand in it unbroken, so a message
        // that is only half written counts as not there yet and is looked for again.
        if (readFile(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Names the user for a "user:" entry of an access file. A uid without a passwd entry, as can
// happen in a container, gives its number as text instead of a null dereference.
std::string ownUserName() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr ? entry->pw_name : std::to_string(::getuid());
}

// GoogleTest builds a new fixture for each test, so files, links and modes changed by one test do
// not reach the next.
class ServiceHardeningTest : public testing::Test {
protected:
    // A file of the directory with this content and mode.
    std::string fileWithMode(const std::string& name, const std::string& content, mode_t mode) {
        // The mode is set by chmod after the write because chmod ignores the umask: 0666 comes out
        // as 0666, where a file created with that mode under umask 022 would get 0644.
        const std::string path = dir_.write(name, content);
        ::chmod(path.c_str(), mode);
        return path;
    }
    // Works on a copy of the service's key, so a test can loosen its mode while the copy still
    // belongs to pki_.service.certificate.
    std::string keyWithMode(const std::string& name, mode_t mode) {
        return fileWithMode(name, readFile(pki_.service.key), mode);
    }

    // Must stay declared before pki_: members are initialised in the order of declaration, and
    // pki_ takes its path from this directory.
    TempDir dir_;
    TestCertificates pki_{dir_.path()};
};

// Settings that the service refuses at start, each with the exit code and a text that says why
// (and never a secret of the settings).
TEST_F(ServiceHardeningTest, RefusesToStartWithWhatOthersCouldExploit) {
    const std::string socket = "unix:" + dir_.path() + "/s.sock";
    const std::string readableKey = keyWithMode("readable.key", 0644);
    const std::string writableAccess = fileWithMode("access", "user:root * * *\n", 0666);
    const std::string groupAccess = fileWithMode("group-access", "user:root * * *\n", 0620);
    // The uid -1 leaves the owner as it is and changes the group alone. Without the right to give
    // the file to group 65534 the call fails, and the flag then turns the case off.
    const bool foreignGroup = ::chown(groupAccess.c_str(), static_cast<uid_t>(-1), 65534) == 0;
    // mkdir's mode is cut by the umask (0777 under 022 gives 0755), so the chmod that follows is
    // what really opens the folder to everyone.
    const std::string openFolder = dir_.path() + "/open";
    ::mkdir(openFolder.c_str(), 0777);
    ::chmod(openFolder.c_str(), 0777);
    // Mode 0755 lets only the owner write, so the foreign owner is the one thing left for the
    // service to object to.
    const std::string foreignFolder = dir_.path() + "/foreign";
    ::mkdir(foreignFolder.c_str(), 0755);
    const bool foreignOwner = ::chown(foreignFolder.c_str(), 65534, 65534) == 0;
    const std::string target = dir_.write("target", "");
    const std::string linkedLog = dir_.path() + "/linked.log";
    const std::string linkedStore = dir_.path() + "/linked.db";
    ::symlink(target.c_str(), linkedLog.c_str());
    // This link dangles: opening it with leave to create would make the target, which the last
    // check of the test would find.
    const std::string missingTarget = dir_.path() + "/missing-target";
    ::symlink(missingTarget.c_str(), linkedStore.c_str());
    // Exit code 2 goes with settings that cannot be parsed, 1 with files and folders found unfit
    // at start. 0 marks a case that cannot be set up here and is skipped. The text need only be a
    // part of the error output.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string text;
    } cases[] = {
        {"a malformed URI with a password",
         {"--store", std::string("postgresql:postgresql://u:") + secret + "@[::1/q"},
         2,
         "--store: postgresql: cannot read the connection string"},
        {"a bad percent-encoding in the password",
         {"--store", std::string("postgresql:postgresql://u:") + secret + "%zz@h/d"},
         2,
         "invalid percent-encoded token"},
        {"a misspelt store kind before a URI",
         {"--store", std::string("postgresq:postgresql://u:") + secret + "@h/d"},
         2,
         "\"postgresq:postgresql://u:********@h/d\": expected memory"},
        {"a misspelt store kind before key=value",
         {"--store", std::string("postgres:host=h password = '") + secret + "' dbname=d"},
         2,
         "\"postgres:host=h password = '********' dbname=d\": expected memory"},
        {"a password parameter of a misspelt kind's URI",
         {"--store", std::string("sqlite3:postgresql://h/d?password=") + secret + "&x=1"},
         2,
         "?password=********\": expected memory"},
        {"a TLS key others may read",
         {"--listen", "tls:127.0.0.1:0", "--tls-cert", pki_.service.certificate, "--tls-key",
          readableKey},
         1,
         "quorvane-service: the key file " + readableKey +
             " may be read or changed by others (mode 0644); allow its owner alone (chmod 600)"},
        {"an access file others may change",
         {"--access", writableAccess},
         1,
         "quorvane-service: the access file " + writableAccess +
             " may be changed by others (mode 0666); let only its owner write it (chmod 644, or "
             "640 and the service's group)\n"},
        {"an access file another group may change",
         {"--access", groupAccess},
         foreignGroup ? 1 : 0,
         foreignGroup ? "may be changed by others (mode 0620)" : ""},
        {"a socket in a folder any user may change",
         {"--listen", "unix:" + openFolder + "/s.sock"},
         1,
         "quorvane-service: cannot listen on unix:" + openFolder + "/s.sock: the folder " +
             openFolder +
             " may be changed by any user (mode 0777, not sticky), who could replace the socket: "
             "use a folder that only root or the service's user may change, or make it sticky "
             "(chmod +t)\n"},
        {"a socket in a folder of another user",
         {"--listen", "unix:" + foreignFolder + "/s.sock"},
         foreignOwner ? 1 : 0,
         "the folder " + foreignFolder + " belongs to another user (65534)"},
        {"a log file that is a symbolic link",
         {"--log-file", linkedLog},
         1,
         "quorvane-service: cannot open the log file " + linkedLog +
             ": it is a symbolic link; name the file itself\n"},
        {"a sqlite store that is a symbolic link",
         {"--store", "sqlite:" + linkedStore},
         1,
         "sqlite store " + linkedStore + ": it is a symbolic link; name the file itself"},
    };
    for (const auto& c : cases) {
        if (c.exitCode == 0) {
            continue; // not root: cannot give a file to another user or group
        }
        std::vector<std::string> args = c.args;
        // Cases about something other than the address get the ordinary socket, so that their own
        // setting is the one left to refuse.
        if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
            args.insert(args.end(), {"--listen", socket});
        }
        const Outcome result = runService(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.text)) << c.name;
        EXPECT_THAT(result.err, Not(HasSubstr(secret))) << c.name;
    }
    // Both link checks come after the loop, when the services that were given the links have been
    // run.
    EXPECT_EQ(readFile(target), "") << "written through a link";
    EXPECT_FALSE(std::filesystem::exists(missingTarget)) << "made through a link";
}

// The socket is made with its final mode and group, in a private folder that is gone once it is
// in place; a sticky folder that anyone may write in (as /tmp) is fine.
TEST_F(ServiceHardeningTest, TheSocketGetsItsModeAndGroupBeforeItIsInPlace) {
    const std::string sticky = dir_.path() + "/sticky";
    ::mkdir(sticky.c_str(), 0777);
    ::chmod(sticky.c_str(), 01777);
    // The test's own group is used since an unprivileged process may give its files to it. Only
    // the name is copied into the cases, as getgrgid may reuse its result.
    const group* own = ::getgrgid(::getgid());
    ASSERT_NE(own, nullptr);
    const struct {
        const char* name;
        std::vector<std::string> args;
        mode_t mode;
    } cases[] = {
        {"the owner's alone", {}, 0600},
        {"with --socket-group", {"--socket-group", own->gr_name}, 0660},
    };
    for (const auto& c : cases) {
        const std::string path = sticky + "/s.sock";
        {
            // Lives in an inner block so that it is destroyed before the next case starts a
            // service on the same path.
            const ServiceProcess service("unix:" + path, c.args);
            struct stat status {};
            // lstat does not follow links, so a link left at this path would fail the socket check
            // instead of passing for its target.
            ASSERT_EQ(::lstat(path.c_str(), &status), 0) << c.name;
            EXPECT_TRUE(S_ISSOCK(status.st_mode)) << c.name;
            EXPECT_EQ(status.st_mode & 0777, c.mode) << c.name;
            EXPECT_EQ(status.st_gid, ::getgid()) << c.name;
            std::vector<std::string> entries;
            for (const auto& entry : std::filesystem::directory_iterator(sticky)) {
                entries.push_back(entry.path().filename().string());
            }
            // Exactly one entry may be there: a private folder left behind would show up as a
            // second one.
            EXPECT_THAT(entries, testing::ElementsAre("s.sock")) << c.name;
        }
    }
}

// The log file and the sqlite store's files are made for their owner alone, whatever the umask;
// a log rotated away and replaced by a link is not reopened through it.
TEST_F(ServiceHardeningTest, FilesAreMadeForTheOwnerAloneAndNeverReachedThroughALink) {
    const std::string log = dir_.path() + "/requests.log";
    const std::string store = dir_.path() + "/store.db";
    // A child inherits the umask when it starts, so it is set before the service and restored
    // right after. Under 022 a file created with 0666 would end up as 0644, which the check for
    // 0600 tells apart.
    const mode_t previous = ::umask(022);
    ServiceProcess service("unix:" + dir_.path() + "/s.sock",
                           {"--log-file", log, "--store", "sqlite:" + store});
    ::umask(previous);
    for (const std::string& path : {log, store, store + "-wal"}) {
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << path;
    }

    const std::string target = dir_.write("target", "");
    const std::string rotated = log + ".1";
    // A rename leaves open descriptors on the same file, so the service goes on writing to the
    // rotated log, and its refusal is looked for there. The link has to be in place before SIGHUP.
    ASSERT_EQ(::rename(log.c_str(), rotated.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
    ::kill(service.pid(), SIGHUP);
    EXPECT_TRUE(eventuallyHolds(rotated, "cannot reopen the log file " + log +
                                             ": it is a symbolic link; name the file itself; the "
                                             "log goes on here"))
        << readFile(rotated);
    // Means something only after the wait above: by then the service has tried to reopen the log
    // and reported it.
    EXPECT_EQ(readFile(target), "");
}

// SO_PEERCRED answers on TCP too, with the user -1: an entry for that number must match nobody.
TEST_F(ServiceHardeningTest, UserEntriesMatchUnixSocketPeersOnly) {
    // 4294967295 is 2^32 - 1, the value -1 takes in a 32-bit uid_t.
    const std::string access = dir_.write("access", "user:4294967295 * * *\n");
    const ServiceProcess service("tcp:127.0.0.1:0", {"--access", access});
    // Port 0 lets the system choose a free port, so the address to connect to has to come from
    // endpoint().
    RawConnection connection(service.endpoint());
    connection.send(requestFrame(operationBlock("getStatus"), ""));
    Frame frame;
    ASSERT_TRUE(connection.readFrame(frame));
    EXPECT_EQ(frame.value, -3001);
    // The text matters as well as the value: it shows that the peer counted as having no
    // credentials, not as a user without an entry.
    EXPECT_EQ(frame.payload, "the service admits only the credentials of its access file, and "
                             "this connection shows none (a client certificate, a token or a Unix "
                             "user)");
}

// A SIGHUP that finds the access file or the key loose keeps the old rules and files, and says
// why; once the modes are right again, the next SIGHUP takes the files.
TEST_F(ServiceHardeningTest, ASighupKeepsTheOldRulesWhenAFileIsLoose) {
    // The entry does not name the test's user, so the answer starts as -3001 and a change of rules
    // becomes visible as 0.
    const std::string access = fileWithMode("access", "user:nobody-at-all * * *\n", 0644);
    const std::string key = keyWithMode("service.key", 0600);
    const std::string errors = dir_.path() + "/errors";
    const std::string tlsErrors = dir_.path() + "/tls-errors";
    const std::string socketPath = dir_.path() + "/s.sock";
    // Two services, each with its own error file: one reloads the access file, the other the TLS
    // key, and their messages cannot be mixed up.
    ServiceProcess service("unix:" + socketPath, {"--access", access}, errors);
    ServiceProcess tls("tls:127.0.0.1:0",
                       {"--tls-cert", pki_.service.certificate, "--tls-key", key}, tlsErrors);
    // Opens a new connection for each question. If no frame comes it gives 1, which is neither the
    // refusal (-3001) nor the admission (0) that the test looks for.
    const auto status = [&socketPath] {
        RawConnection connection(socketPath);
        connection.send(requestFrame(operationBlock("getStatus"), ""));
        Frame frame;
        return connection.readFrame(frame) ? frame.value : 1;
    };
    ASSERT_EQ(status(), -3001);

    // The new rules would admit the test's user, so taking them would turn the answer to 0.
    // Content and loose modes are both in place before the signals, or the service could read an
    // acceptable file.
    dir_.write("access", "user:" + ownUserName() + " * * *\n");
    ::chmod(access.c_str(), 0666);
    ::chmod(key.c_str(), 0644);
    ::kill(service.pid(), SIGHUP);
    ::kill(tls.pid(), SIGHUP);
    EXPECT_TRUE(eventuallyHolds(errors, " SIGHUP: the access file " + access +
                                            " may be changed by others (mode 0666); let only its "
                                            "owner write it (chmod 644, or 640 and the service's "
                                            "group); the access rules stay as they were\n"))
        << readFile(errors);
    EXPECT_TRUE(eventuallyHolds(tlsErrors, " SIGHUP: the key file " + key +
                                               " may be read or changed by others (mode 0644)"))
        << readFile(tlsErrors);
    EXPECT_THAT(readFile(tlsErrors), HasSubstr("; the TLS files stay as they were\n"));
    // Asked only after the refusal is in the error file; earlier, -3001 could just mean that the
    // signal had not been handled.
    EXPECT_EQ(status(), -3001) << "the loose file took effect";

    ::chmod(access.c_str(), 0644);
    ::kill(service.pid(), SIGHUP);
    // Only the mode has changed since the refusal, not the content. There is no message to wait
    // for here, so the answer itself is polled, with pauses of up to 5 s in total.
    for (int tries = 0; tries < 100 && status() != 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status(), 0);
}

// The service's limit of core dumps is 0, soft and hard, whatever it was started with: a dump
// would hold its key and the tokens that arrived.
TEST_F(ServiceHardeningTest, CoreDumpsAreOff) {
    rlimit inherited{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &inherited), 0);
    rlimit raised = inherited;
    // Raising the soft limit as far as the hard one needs no privilege. The service inherits the
    // raised limit, so it has to be started before the old one is restored.
    raised.rlim_cur = raised.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &raised), 0);
    const ServiceProcess service("unix:" + dir_.path() + "/s.sock");
    ::setrlimit(RLIMIT_CORE, &inherited);
    std::string line;
    std::istringstream limits(readFile("/proc/" + std::to_string(service.pid()) + "/limits"));
    // rfind with position 0 tests whether the line starts with the text. The loop stops with that
    // line in hand; if there is none, what is left in the variable fails the match below.
    while (std::getline(limits, line) && line.rfind("Max core file size", 0) != 0) {
    }
    // The two numbers are the soft and the hard limit. The hard one counts too, since a process
    // may raise its soft limit up to it.
    EXPECT_THAT(line, testing::MatchesRegex("Max core file size +0 +0 +bytes *"));
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
