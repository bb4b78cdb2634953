// quorvane-service as a user runs it: options, exit codes, the socket file, signals, the log.
// On Windows its options and exit codes; the cases on a Unix socket or with POSIX signals skip
// there with the reason.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <vmqrv/VmQrvBinding.h>
#include <vmqrv/version.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/ListenEndpoint.h"
#include "tests/support/RawConnection.h"
#include "tests/support/ServiceProcess.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

#if !defined(_WIN32)
// Runs the quorvane-service program and checks what can be seen from outside: exit codes, output,
// the socket file, notifications and log lines. runService is used for runs that end by themselves
// and gives their Outcome; a ServiceProcess stays up, is spoken to through the channel or a
// RawConnection, and is mostly ended with stop(), whose result is a wait status. Log checks go
// through readLines and logLines, which strips each timestamp with afterTimestamp after checking
// it; tests that compare a complete log read it after the stop, when the last lines are written.
// Environment variables must be set before the process that reads them starts, or before
// initChannel.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}
#endif

// The reading of the options is tested in the test's process (tests/server); here the program
// prints what it read to the right stream and exits with its code.
TEST(ServerProcessTest, PrintsWhatItsOptionsSayAndExitsWithTheirCode) {
    const TempDir dir;
    // The key is misspelled on purpose: the error must name the unknown key.
    const std::string file = dir.write("service.toml", "lisen = \"tcp:127.0.0.1:0\"\n");
    // The expected texts are looked for as substrings, so a case may give just the telling part,
    // as "lisen" does. What find() cannot show is that the other stream stayed silent; the branch
    // in the loop checks that.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* out;
        const char* err;
    } cases[] = {
        {{"--version"}, 0, "quorvane-service " VMQRV_VERSION_STRING "\n", ""},
        {{"--help"}, 0, "--max-connections-per-address", ""},
        {{"--threads", "abc"},
         2,
         "",
         "--threads: must be a whole number from 1 to 1024, not \"abc\"\n"},
        {{"--listen", "ftp:x"},
         2,
         "",
         "quorvane-service: --listen: \"ftp:x\": expected unix:PATH, tcp:HOST:PORT or "
         "tls:HOST:PORT\n"},
        {{"--config", file}, 2, "", "lisen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Outcome result = runService(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        if (c.exitCode != 0) {
            EXPECT_EQ(result.out, "") << "nothing on standard output but the ready line";
        } else {
            EXPECT_EQ(result.err, "");
        }
    }
}

TEST(ServerProcessTest, CannotListenExitsOne) {
#if defined(_WIN32)
    GTEST_SKIP() << "a Unix socket in a missing folder, and Windows has no Unix sockets";
#else
    const TempDir dir;
    const std::string path = dir.path() + "/missing/x.sock";
    const Outcome result = runService({"--listen", "unix:" + path});
    // The options themselves are valid here, so the code is 1 and not the 2 of a wrong option. The
    // folder is missing, which is why the system reports no such file.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "quorvane-service: cannot listen on unix:" + path + ": No such file or directory\n");
#endif
}

TEST(ServerProcessTest, SocketIsOwnerOnlyAndRemovedOnEitherStopSignal) {
#if defined(_WIN32)
    GTEST_SKIP()
        << "the socket file and its mode, and SIGTERM and SIGINT: Unix sockets and POSIX signals";
#else
    // Each signal gets its own folder and service, so a socket left behind by the first round
    // cannot disturb the second.
    for (const int signal : {SIGTERM, SIGINT}) {
        const TempDir dir;
        const std::string path = dir.path() + "/s.sock";
        ServiceProcess service("unix:" + path);
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        // The mask keeps the permission bits and drops the file type: 0600 is read and write for
        // the owner and nothing for group and others.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        const int exit = service.stop(signal);
        // WIFEXITED tells a server that handled the signal and returned 0 from one that the
        // signal's default action killed.
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "signal " << signal;
        EXPECT_FALSE(exists(path));
    }
#endif
}

TEST(ServerProcessTest, SecondServerOnALiveSocketIsRefusedAStaleOneReplaced) {
#if defined(_WIN32)
    GTEST_SKIP() << "a live and a stale Unix socket, which Windows does not have";
#else
    const TempDir dir;
    const std::string path = dir.path() + "/s.sock";
    // Held by pointer so that the same variable can take the replacement server further down.
    auto first = std::make_unique<ServiceProcess>("unix:" + path);
    // Runs while the first server is still alive, and must end by itself instead of taking the
    // socket over.
    const Outcome second = runService({"--listen", "unix:" + path});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, "quorvane-service: another service is listening on unix:" + path + "\n");
    // SIGKILL cannot be caught, so the server gets no chance to remove its socket file.
    first->stop(SIGKILL);
    // Without a leftover file the restart below would prove nothing about stale sockets.
    ASSERT_TRUE(exists(path)) << "a killed server leaves its socket behind";
    first = std::make_unique<ServiceProcess>("unix:" + path);
    EXPECT_EQ(first->endpoint(), "unix:" + path);
#endif
}

#if !defined(_WIN32)
// A log line begins with its time in UTC, to the millisecond; gives the rest of the line.
std::string afterTimestamp(const std::string& line) {
    // The pattern is compiled once for all lines. Groups 1 to 6 are year to second; the
    // milliseconds are required but not captured. The space after "Z" belongs to the match, so
    // suffix() starts right at the message.
    static const std::regex stamp(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}Z )");
    std::smatch match;
    if (!std::regex_search(line, match, stamp)) {
        ADD_FAILURE() << "no timestamp: " << line;
        // The line goes back unchanged, so the caller's comparison shows it as well.
        return line;
    }
    std::tm calendar{};
    // std::tm counts years from 1900 and months from 0: the year 2030 is stored as 130 and March
    // as 2.
    calendar.tm_year = std::stoi(match[1]) - 1900;
    calendar.tm_mon = std::stoi(match[2]) - 1;
    calendar.tm_mday = std::stoi(match[3]);
    calendar.tm_hour = std::stoi(match[4]);
    calendar.tm_min = std::stoi(match[5]);
    calendar.tm_sec = std::stoi(match[6]);
    // timegm reads the fields as UTC, where mktime would apply the local zone. A server that
    // logged local time one hour off would differ by 3600 s and fail the limit of 300 s, which
    // still leaves room for a slow run.
    const std::time_t logged = ::timegm(&calendar);
    EXPECT_LT(std::abs(std::difftime(std::time(nullptr), logged)), 300) << "UTC, now: " << line;
    return match.suffix();
}

// A file that does not exist gives an empty list, not an error. The tests that poll for a first
// line rely on this.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The log's lines with their timestamps checked and taken off.
std::vector<std::string> logLines(const std::string& path) {
    std::vector<std::string> lines = readLines(path);
    for (std::string& line : lines) {
        line = afterTimestamp(line);
    }
    return lines;
}

// The line expected for a getStatus with the payload "ping": the answer repeats the payload, hence
// 4 bytes.
const std::string statusLine = "getStatus server-id=\"\" client-id=\"\" "
                               "correlation-id=\"channel-test\" -> answer of 4 bytes";
#endif

TEST(ServerProcessTest, LogHasOneLinePerRequestBeginningWithItsTime) {
#if defined(_WIN32)
    GTEST_SKIP() << "the log is read after a stop by SIGTERM, which Windows does not have";
#else
    const TempDir dir;
    const std::string errorFile = dir.path() + "/err.txt";
    const std::string logFile = dir.path() + "/log.txt";
    // Both rounds use the same socket path and error file, so the first service is stopped before
    // the next one starts. The second round expects errorFile to be empty, which relies on each
    // start beginning that file anew.
    for (const bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "--log-file" : "--log");
        ServiceProcess service("unix:" + dir.path() + "/s.sock",
                               toFile ? std::vector<std::string>{"--log-file", logFile}
                                      : std::vector<std::string>{"--log"},
                               errorFile);
        setenv("VMQRV_ENDPOINT", service.endpoint().c_str(), 1);
        ASSERT_EQ(initChannel(), 0);
        runExchange(operationBlock("getStatus"), "ping");
        runExchange(operationBlock("getEvents", "S",
                                   "nob\xc2\x9b"
                                   "dy"),
                    "");
        VmQrv_Term();
        // The service is stopped before the log is read, so that the two lines about stopping are
        // in it.
        service.stop(SIGTERM);
        EXPECT_EQ(logLines(toFile ? logFile : errorFile),
                  (std::vector<std::string>{
                      statusLine,
                      "getEvents server-id=\"S\" client-id=\"nob\\u009bdy\" "
                      "correlation-id=\"channel-test\" -> -3017 client \"nob\\u009bdy\" of "
                      "server ID \"S\" is not registered",
                      "stopping: waiting for the requests in progress", "stopped"}));
        if (toFile) {
            EXPECT_EQ(readLines(errorFile), std::vector<std::string>{}) << "the file alone";
        }
    }
#endif
}

#if !defined(_WIN32)
// A datagram socket that stands for systemd's notification socket, at a path or under an
// abstract name ("@NAME", as NOTIFY_SOCKET gives it).
class NotifySocket {
public:
    // Binds the socket first and sets NOTIFY_SOCKET last, so an object of this class has to exist
    // before the service starts and inherits the variable. The name must fit into sun_path, as it
    // is copied without a length check.
    explicit NotifySocket(const std::string& name) : name_(name) {
        // SOCK_CLOEXEC keeps the started service from inheriting this descriptor.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy() writes no terminator; the zero-initialised address supplies it.
        name.copy(address.sun_path, name.size());
        if (name[0] == '@') {
            // On Linux a leading zero byte marks an abstract name, which has no file; "@" is only
            // its written form.
            address.sun_path[0] = '\0';
        }
        // Limits each receive, so that a service that never notifies fails the test instead of
        // hanging it.
        const timeval wait{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // In an abstract name every byte within the length counts, trailing zeros too, so passing
        // sizeof address would bind a different name. For "@ab" the length is the offset of
        // sun_path plus 3.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            ADD_FAILURE() << "cannot bind " << name << ": " << std::strerror(errno);
        }
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    // Taking the variable back keeps services started by later tests from notifying a socket that
    // is gone.
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next datagram, or "" after 20 s.
    std::string receive() const {
        char text[256];
        // Each recv takes exactly one datagram, so two notifications never run together. A timeout
        // gives -1 and so the empty string.
        const ssize_t got = ::recv(fd_, text, sizeof text, 0);
        return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
    }

private:
    std::string name_;
    int fd_ = -1;
};
#endif

// Started by systemd with Type=notify: READY=1 once it accepts connections, STOPPING=1 when a
// stop begins. Without a log the lines about stopping go to standard error, with their time.
TEST(ServerProcessTest, TellsTheServiceManagerWhenReadyAndWhenStopping) {
#if defined(_WIN32)
    GTEST_SKIP() << "systemd's notification socket is a Unix datagram socket";
#else
    const TempDir dir;
    // An abstract name lies outside the temporary folder, so the process ID keeps test programs
    // running at the same time apart.
    for (const std::string& name :
         {dir.path() + "/notify", "@vmqrv-notify-" + std::to_string(::getpid())}) {
        SCOPED_TRACE(name);
        const std::string errorFile = dir.path() + "/err.txt";
        // Declared before the service, so the variable is set when the process starts and the
        // socket outlives it.
        const NotifySocket notify(name);
        ServiceProcess service("unix:" + dir.path() + "/s.sock", {}, errorFile);
        // Waits up to 20 s, and the request below follows without any retry: READY=1 must mean
        // that connections are accepted already.
        EXPECT_EQ(notify.receive(), "READY=1");
        RawConnection raw(dir.path() + "/s.sock");
        raw.send(requestFrame(operationBlock("getStatus"), "ping"));
        Frame frame;
        EXPECT_TRUE(raw.readFrame(frame)) << "serving once ready";
        const int status = service.stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The server has exited by now, but its datagram stays queued in the socket until it is
        // read.
        EXPECT_EQ(notify.receive(), "STOPPING=1");
        EXPECT_EQ(logLines(errorFile),
                  (std::vector<std::string>{"stopping: waiting for the requests in progress",
                                            "stopped"}));
    }
#endif
}

// An access file that SIGHUP cannot use is said with its time, where the service's own lines go
// (standard error without a log), and changes nothing.
TEST(ServerProcessTest, SighupSaysWithItsTimeWhatItCouldNotReadAgain) {
#if defined(_WIN32)
    GTEST_SKIP() << "SIGHUP and a Unix socket's user, which Windows does not have";
#else
    const TempDir dir;
    const std::string errorFile = dir.path() + "/err.txt";
    // The access file names the user the test runs as, since that is who connects to the Unix
    // socket.
    const std::string user = ::getpwuid(::geteuid())->pw_name;
    const std::string access = dir.write("access", "user:" + user + " * * *\n");
    ServiceProcess service("unix:" + dir.path() + "/s.sock", {"--access", access}, errorFile);
    // One field fewer than the line before, which makes the file unusable. It is in place before
    // the signal, so the server cannot read the old content again.
    dir.write("access", "user:" + user + " * *\n");
    ::kill(service.pid(), SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The signal is handled at some later moment. The first line in the error file shows that the
    // attempt to read the file is over.
    while (readLines(errorFile).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Connects only after the failed attempt, so that the admission is decided after it and shows
    // which rules still apply.
    RawConnection raw(dir.path() + "/s.sock");
    raw.send(requestFrame(operationBlock("getStatus"), "ping"));
    Frame frame;
    ASSERT_TRUE(raw.readFrame(frame));
    EXPECT_EQ(frame.payload, "ping") << "still admitted under the old file";
    service.stop(SIGTERM);
    const std::vector<std::string> lines = logLines(errorFile);
    // The complaint about the access file, then the two lines about stopping.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("SIGHUP: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(access), std::string::npos) << lines[0];
#endif
}

// A configuration file may carry every option, flags included: here the log.
TEST(ServerProcessTest, AConfigurationFileSetsTheOptionsOfARunningService) {
#if defined(_WIN32)
    GTEST_SKIP() << "the log is read after a stop by SIGTERM, which Windows does not have";
#else
    const TempDir dir;
    const std::string errorFile = dir.path() + "/err.txt";
    // With a limit of 3 bytes, "abc" just fits and "ping" is one byte too long, so the two
    // requests below test both sides of the limit.
    const std::string file =
        dir.write("service.toml", "log = true\nmax-body-bytes = 3\nthreads = 2\n");
    ServiceProcess service("unix:" + dir.path() + "/s.sock", {"--config", file}, errorFile);
    setenv("VMQRV_ENDPOINT", service.endpoint().c_str(), 1);
    ASSERT_EQ(initChannel(), 0);
    EXPECT_EQ(runExchange(operationBlock("getStatus"), "abc").code, 0);
    EXPECT_NE(runExchange(operationBlock("getStatus"), "ping").code, 0) << "over --max-body-bytes";
    VmQrv_Term();
    service.stop(SIGTERM);
    const std::vector<std::string> lines = logLines(errorFile);
    // Two requests and two lines about stopping: the refused request is logged too, which puts the
    // first line about stopping at index 2.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("getStatus server-id=\"\" client-id=\"\"", 0), 0u) << lines[0];
    EXPECT_EQ(lines[2], "stopping: waiting for the requests in progress");
#endif
}

// A path beyond ASCII on the command line is the file the server opens, under a locale whose code
// page (1252 on Windows) holds no Cyrillic: on Windows the server reads its command line as
// UTF-16 and runs with UTF-8 as its ANSI code page ("?" would make the name invalid there).
TEST(ServerProcessTest, ALogFileNamedInCyrillicIsTheFileOpened) {
    const TempDir dir;
    // Written as UTF-8 bytes, two for each letter, so the name does not depend on the encoding the
    // compiler assumes for the source.
    const std::string logFile =
        dir.path() + "/\xD0\xB6\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB.log"; // журнал
    // Set before the start, as the service takes its locale from the environment it inherits.
    setenv("LANG", "en_US.UTF-8", 1);
    setenv("LC_ALL", "en_US.UTF-8", 1);
    const ServiceProcess service(listenEndpoint(dir, "s.sock"), {"--log-file", logFile});
    // Opening for reading creates nothing, so success means that the server made the file under
    // exactly this name.
    EXPECT_TRUE(std::ifstream(logFile).is_open()) << logFile;
}

// A log rotator moves the file away and sends SIGHUP: the next lines go to a new file under the
// old name, and the server goes on serving with its clients and queues as they were.
TEST(ServerProcessTest, SighupReopensTheLogFileAndChangesNothingElse) {
#if defined(_WIN32)
    GTEST_SKIP() << "SIGHUP, which Windows does not have";
#else
    const TempDir dir;
    const std::string logFile = dir.path() + "/log.txt";
    const std::string moved = dir.path() + "/log.txt.1";
    ServiceProcess service("unix:" + dir.path() + "/s.sock", {"--log-file", logFile});
    setenv("VMQRV_ENDPOINT", service.endpoint().c_str(), 1);
    ASSERT_EQ(initChannel(), 0);
    const ChannelClient sender{"S", "sender"}, receiver{"S", "receiver"};
    // The receiver registers before the put, so that it has a queue when the event arrives.
    ASSERT_EQ(receiver.call("registerClient").code, 0);
    ASSERT_EQ(sender.call("registerClient").code, 0);
    ASSERT_EQ(sender.call("putEvents", "kept;").code, 0);
    // A rename does not affect an open file: until the signal is handled, the server goes on
    // writing to the moved one.
    ASSERT_EQ(std::rename(logFile.c_str(), moved.c_str()), 0);

    ::kill(service.pid(), SIGHUP);
    // Once the server has reopened the file, a request's line lands in the new one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool reopened = false;
    // Each turn sends a request, because without new requests no new line would ever show that the
    // file was reopened. Requests handled before that still land in the moved file.
    while (!reopened && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(runExchange(operationBlock("getStatus"), "ping").code, 0) << "still serving";
        reopened = !readLines(logFile).empty();
    }
    ASSERT_TRUE(reopened) << "no line in the new log file";
    const ExchangeResult got = receiver.call("getEvents");
    VmQrv_Term();
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.answer, "kept;") << "the queue outlived SIGHUP";

    const std::vector<std::string> before = logLines(moved);
    // Two registrations and the put give three lines, with the put at index 2. More may follow
    // from the loop above, so the number is only a minimum.
    ASSERT_EQ(before.size() >= 3, true);
    EXPECT_EQ(before[2].rfind("putEvents server-id=\"S\" client-id=\"sender\"", 0), 0u);
    // Read before the service is stopped, otherwise the last line would be about stopping and not
    // the getEvents.
    const std::vector<std::string> after = logLines(logFile);
    EXPECT_EQ(after.front(), statusLine);
    EXPECT_EQ(after.back().rfind("getEvents server-id=\"S\" client-id=\"receiver\"", 0), 0u);
    const int status = service.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
}

// Threads of the server write their lines at once: each line is whole, none holds another.
TEST(ServerProcessTest, LogLinesOfManyThreadsNeverMix) {
#if defined(_WIN32)
    GTEST_SKIP() << "the log is read after a stop by SIGTERM, which Windows does not have";
#else
    const TempDir dir;
    const std::string logFile = dir.path() + "/log.txt";
    const std::string socketPath = dir.path() + "/s.sock";
    // With --log the lines go to standard error, which is directed into logFile here. Four server
    // threads then write to one stream.
    ServiceProcess service("unix:" + socketPath, {"--log", "--threads", "4"}, logFile);
    constexpr int clients = 8;
    constexpr int requests = 200;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        // Each client waits for its answer before it sends again, so up to eight requests are in
        // progress at a time, enough to keep the four threads writing side by side.
        threads.emplace_back([&socketPath] {
            RawConnection raw(socketPath);
            for (int n = 0; n < requests; ++n) {
                raw.send(requestFrame(operationBlock("getStatus"), "ping"));
                Frame frame;
                if (!raw.readFrame(frame)) {
                    ADD_FAILURE() << "no answer";
                    return;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    service.stop(SIGTERM);
    std::ifstream in(logFile);
    const std::string expected =
        "getStatus server-id=\"\" client-id=\"\" correlation-id=\"channel-test\" -> "
        "answer of 4 bytes";
    int lines = 0;
    // The final group accepts any text, even a second line run into the first. It is the
    // comparison of that group with expected that finds such a mix.
    const std::regex whole("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z (.*)");
    // Every request's line whole, then the server's own lines about stopping.
    for (std::string line; std::getline(in, line);) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, whole)) << "line " << lines << ": " << line;
        // The first 8 * 200 = 1600 lines must be requests. They all read alike, so the order in
        // which the threads wrote them does not matter.
        if (lines < clients * requests) {
            ASSERT_EQ(parts[1].str(), expected) << "line " << lines;
            ++lines;
        } else {
            // The prefix fits both "stopping: ..." and "stopped".
            ASSERT_EQ(parts[1].str().rfind("stopp", 0), 0u) << line;
        }
    }
    // Only request lines are counted, so a lost line shows up here or fails the comparison above.
    EXPECT_EQ(lines, clients * requests);
#endif
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
