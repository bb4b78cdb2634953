// quorvane-service as a user runs it: options, exit codes, the socket file, signals, the log.
#include "ChannelExchange.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/RawConnection.h"
#include "tests/support/ServiceProcess.h"

#include <vmqrv/VmQrvBinding.h>
#include <vmqrv/version.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

TEST(ServerProcessTest, HelpListsTheOptionsAndExitsZero) {
    const Outcome result = runService({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    for (const char* option :
         {"--listen", "--allow-remote", "--max-header-bytes", "--max-body-bytes",
          "--max-queued-bytes", "--max-clients", "--max-connections", "--log"}) {
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
    }
}

TEST(ServerProcessTest, VersionNamesTheReleaseAndExitsZero) {
    const Outcome result = runService({"--version"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, std::string("quorvane-service ") + VMQRV_VERSION_STRING + "\n");
}

TEST(ServerProcessTest, UsageErrorsExitTwoAndSayWhy) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--listen", "embedded"},
         "quorvane-service: --listen: \"embedded\": expected unix:PATH or tcp:HOST:PORT\n"},
        {{"--listen", "ftp:x"},
         "quorvane-service: --listen: \"ftp:x\": expected unix:PATH or tcp:HOST:PORT\n"},
        {{"--listen", "tcp:x"},
         "quorvane-service: --listen: endpoint \"tcp:x\" needs a host and a port: tcp:HOST:PORT"},
        {{"--listen", "tcp:0.0.0.0:0"},
         "quorvane-service: 0.0.0.0 is not a loopback address; add --allow-remote to listen on "
         "it"},
        {{"--max-clients", "0"}, "--max-clients"},
        {{"--max-queued-bytes", "2000000000"}, "--max-queued-bytes"},
    };
    for (const auto& c : cases) {
        const Outcome result = runService(c.args);
        EXPECT_EQ(result.exitCode, 2) << c.args[0];
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("embedded,"), std::string::npos) << "a server cannot embed";
        EXPECT_EQ(result.out, "") << "nothing on standard output but the ready line";
    }
}

TEST(ServerProcessTest, CannotListenExitsOne) {
    const TempDir dir;
    const std::string path = dir.path() + "/missing/x.sock";
    const Outcome result = runService({"--listen", "unix:" + path});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "quorvane-service: cannot listen on unix:" + path + ": No such file or directory\n");
}

TEST(ServerProcessTest, SocketIsOwnerOnlyAndRemovedOnEitherStopSignal) {
    for (const int signal : {SIGTERM, SIGINT}) {
        const TempDir dir;
        const std::string path = dir.path() + "/s.sock";
        ServiceProcess service("unix:" + path);
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        const int exit = service.stop(signal);
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "signal " << signal;
        EXPECT_FALSE(exists(path));
    }
}

TEST(ServerProcessTest, SecondServerOnALiveSocketIsRefusedAStaleOneReplaced) {
    const TempDir dir;
    const std::string path = dir.path() + "/s.sock";
    auto first = std::make_unique<ServiceProcess>("unix:" + path);
    const Outcome second = runService({"--listen", "unix:" + path});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, "quorvane-service: another service is listening on unix:" + path + "\n");
    first->stop(SIGKILL);
    ASSERT_TRUE(exists(path)) << "a killed server leaves its socket behind";
    first = std::make_unique<ServiceProcess>("unix:" + path);
    EXPECT_EQ(first->endpoint(), "unix:" + path);
}

TEST(ServerProcessTest, LogHasOneLinePerRequest) {
    const TempDir dir;
    const std::string logFile = dir.path() + "/log.txt";
    ServiceProcess service("unix:" + dir.path() + "/s.sock", {"--log"}, logFile);
    setenv("VMQRV_ENDPOINT", service.endpoint().c_str(), 1);
    ASSERT_EQ(initChannel(), 0);
    runExchange(operationBlock("getStatus"), "ping");
    runExchange(operationBlock("getEvents", "S", "nobody"), "");
    VmQrv_Term();
    service.stop(SIGTERM);
    std::ifstream in(logFile);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_EQ(log.str(),
              "getStatus server-id=\"\" client-id=\"\" correlation-id=\"channel-test\" -> "
              "answer of 4 bytes\n"
              "getEvents server-id=\"S\" client-id=\"nobody\" correlation-id=\"channel-test\" -> "
              "-3017 client \"nobody\" of server ID \"S\" is not registered\n");
}

// Threads of the server write their lines at once: each line is whole, none holds another.
TEST(ServerProcessTest, LogLinesOfManyThreadsNeverMix) {
    const TempDir dir;
    const std::string logFile = dir.path() + "/log.txt";
    const std::string socketPath = dir.path() + "/s.sock";
    ServiceProcess service("unix:" + socketPath, {"--log", "--threads", "4"}, logFile);
    constexpr int clients = 8;
    constexpr int requests = 200;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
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
    for (std::string line; std::getline(in, line); ++lines) {
        ASSERT_EQ(line, expected) << "line " << lines;
    }
    EXPECT_EQ(lines, clients * requests);
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
