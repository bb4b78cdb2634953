// TLS and credentials end to end: the channel against quorvane-service processes started with
// certificates, tokens and access files that the tests make.
#include <csignal>
#include <memory>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vmqrv/VmQrvBinding.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/RawConnection.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/SharedClientsText.h"
#include "tests/support/StalledListener.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using testing::HasSubstr;

// Drives the client channel, which takes its settings from environment variables, against service
// processes started with differing TLS files and access files, and compares result codes, error
// texts and what the services still hold. The channel tests go through useSettings: it ends the
// old connection, writes the variables and initialises again, so the next exchange connects with
// the new settings. A refusal therefore shows in the exchange, not in the initialisation.
// Certificates and a temporary directory are shared by the suite, while the test's name serves as
// server ID. The environment belongs to the whole process, so these tests must not run side by
// side in one process.
constexpr const char* goodToken = "good-token-5b1f0e";
constexpr const char* otherToken = "other-token-77c2aa";
constexpr const char* wrongToken = "wrong-token-913d4e";

// What the channel is given: the endpoint and the TLS and credential settings.
struct ChannelSettings {
    // The tests fill this struct by position and all its fields are strings, so a changed order
    // would still compile and put the values into the wrong variables.
    std::string endpoint;
    // Empty here, or in the three fields below, means that the variable is removed from the
    // environment.
    std::string ca;
    std::string certificate;
    std::string key;
    std::string tokenFile;
};

// Removing the variable matters as much as setting it: the environment outlives a call, and a
// token file or certificate from the previous settings would otherwise still be presented under
// the next ones.
void setOrUnset(const char* name, const std::string& value) {
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
}

// Ends the thread's connection and starts the channel again with these settings.
int useSettings(const ChannelSettings& settings) {
    // Must come before the new settings are used: the channel keeps its connection between
    // exchanges, and one opened with the earlier credentials would say nothing about the new ones.
    VmQrv_Term();
    setenv("VMQRV_ENDPOINT", settings.endpoint.c_str(), 1);
    // Long enough not to disturb ordinary exchanges. A test that wants a shorter timeout has to
    // set it after this call and initialise again, since each call writes 10000 anew.
    setenv("VMQRV_TIMEOUT_MS", "10000", 1);
    setOrUnset("VMQRV_TLS_CA", settings.ca);
    setOrUnset("VMQRV_TLS_CERT", settings.certificate);
    setOrUnset("VMQRV_TLS_KEY", settings.key);
    setOrUnset("VMQRV_TOKEN_FILE", settings.tokenFile);
    // Zero means that the settings were taken, not that a service was reached or has admitted the
    // client.
    return initChannel();
}

// The port of an endpoint "tcp:HOST:PORT" or "tls:HOST:PORT".
std::string portOf(const std::string& endpoint) {
    return endpoint.substr(endpoint.rfind(':') + 1);
}

// A listener on a Unix socket that runs as another user, as a squatter on a service's path
// would: a child process binds the path, becomes @p uid and listens, then takes one connection
// and keeps what arrives on it until the peer closes it or is silent for a second.
class Squatter {
public:
    Squatter(const std::string& path, uid_t uid) : path_(path) {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            serve(fds[1], uid);
        }
        ::close(fds[1]);
        output_ = fds[0];
        char ready = 0;
        if (pid_ < 0 || ::read(output_, &ready, 1) != 1) {
            throw std::runtime_error("the squatter did not start");
        }
    }
    ~Squatter() {
        ::close(output_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;

    // What its one connection brought. Connects once itself, so that this ends also when the
    // channel never came.
    std::string captured() const {
        const int socket = connectTo(path_);
        std::string bytes;
        char buffer[4096];
        for (ssize_t got = 0; (got = ::read(output_, buffer, sizeof buffer)) > 0;) {
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        if (socket >= 0) {
            ::close(socket);
        }
        return bytes;
    }

private:
    static sockaddr_un addressOf(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        return address;
    }
    static int connectTo(const std::string& path) {
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = addressOf(path);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(socket);
            return -1;
        }
        return socket;
    }
    [[noreturn]] void serve(int output, uid_t uid) const {
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = addressOf(path_);
        // The kernel records the listener's user when it starts listening.
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::setuid(uid) != 0 || ::listen(listener, 4) != 0 || ::write(output, "r", 1) != 1) {
            ::_exit(1);
        }
        const int connection = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        pollfd wait{connection, POLLIN, 0};
        while (::poll(&wait, 1, 1000) == 1) {
            const ssize_t got = ::read(connection, buffer, sizeof buffer);
            if (got <= 0 || ::write(output, buffer, static_cast<std::size_t>(got)) != got) {
                break;
            }
        }
        ::_exit(0);
    }

    std::string path_;
    pid_t pid_ = -1;
    int output_ = -1;
};

class ChannelSecurityTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        pki = std::make_unique<TestCertificates>(dir->path());
    }
    static void TearDownTestSuite() {
        pki.reset();
        dir.reset();
    }
    void TearDown() override {
        VmQrv_Term();
        for (const char* name :
             {"VMQRV_TLS_CA", "VMQRV_TLS_CERT", "VMQRV_TLS_KEY", "VMQRV_TOKEN_FILE",
              "VMQRV_CONNECT_TIMEOUT_MS", "VMQRV_SERVICE_USER"}) {
            unsetenv(name);
        }
    }

    // The default mode lets the owner alone read the file, which the channel insists on; 0644 is
    // passed to provoke its refusal. The mode is set by chmod after writing, so the process's
    // umask has no influence on it.
    static std::string tokenFile(const std::string& name, const std::string& token,
                                 mode_t mode = 0600) {
        // The newline makes the file look like one written by hand or with echo. It is not part of
        // the token, whose hash in the access file is taken without it.
        const std::string path = dir->write(name, token + "\n");
        ::chmod(path.c_str(), mode);
        return path;
    }

    // The access file of the services: client-a and the good token may do anything, client-b
    // and the other token only under server IDs that begin with "own-".
    static std::string accessFile() {
        // A line is a credential followed by three patterns, the first of which limits the server
        // ID. One client is named by its subject and the other by its certificate's fingerprint,
        // so both ways of naming a certificate are exercised. Tokens stand in the file as hashes.
        return dir->write("access", "cert-subject:\"" + pki->client.subject + "\" * * *\n" +
                                        "cert-sha256:" + pki->client2.fingerprint + " own-* * *\n" +
                                        "token-sha256:" + hexSha256(goodToken) + " * * *\n" +
                                        "token-sha256:" + hexSha256(otherToken) + " own-* * *\n");
    }

    // quorvane-service on a TLS listener with the certificate given.
    static std::unique_ptr<ServiceProcess> tlsService(const CertificateFiles& own,
                                                      const std::vector<std::string>& more = {},
                                                      const std::string& errorFile = "") {
        // The further options go behind the certificate and key, so a caller can pass an option
        // with its value as two neighbouring items.
        std::vector<std::string> args = {"--tls-cert", own.certificate, "--tls-key", own.key};
        args.insert(args.end(), more.begin(), more.end());
        // Port 0 lets the system choose a free port, so services can run side by side; the real
        // port has to be taken from endpoint() afterwards.
        return std::make_unique<ServiceProcess>("tls:127.0.0.1:0", args, errorFile);
    }

    static std::unique_ptr<TempDir> dir;
    static std::unique_ptr<TestCertificates> pki;
    // Set when the fixture object is made, at which time the current test is known. No test name
    // begins with "own-", and the refusals of the other token and the second client certificate
    // depend on that.
    const std::string server_ = testing::UnitTest::GetInstance()->current_test_info()->name();
};

std::unique_ptr<TempDir> ChannelSecurityTest::dir;
std::unique_ptr<TestCertificates> ChannelSecurityTest::pki;

// Each way of being refused, against a real service: the code, a text that names the cause, and
// nothing of the refused requests registered or delivered (checked by a client the service
// admits, where there is one).
TEST_F(ChannelSecurityTest, RefusalsNameTheirCauseAndLeaveNothingBehind) {
    const std::string log = dir->path() + "/refusals.log";
    const std::string access = accessFile();
    const auto tokenService = tlsService(pki->service, {"--access", access, "--log"}, log);
    const auto certificateService =
        tlsService(pki->service, {"--tls-client-ca", pki->caFile, "--access", access});
    const auto wrongNameService = tlsService(pki->wrongName);
    const auto expiredService = tlsService(pki->expired);
    const ServiceProcess plainService("tcp:127.0.0.1:0");
    const std::string tokenAt = "tls:localhost:" + portOf(tokenService->endpoint());
    const std::string certificateAt = "tls:localhost:" + portOf(certificateService->endpoint());
    const std::string good = tokenFile("good.token", goodToken);
    const std::string other = tokenFile("other.token", otherToken);
    const std::string wrong = tokenFile("wrong.token", wrongToken);
    const std::string shared = tokenFile("shared.token", goodToken, 0644);

    const ChannelSettings tokenAdmin{tokenAt, pki->caFile, "", "", good};
    const ChannelSettings certificateAdmin{certificateAt, pki->caFile, pki->client.certificate,
                                           pki->client.key, ""};
    const struct {
        const char* name;
        ChannelSettings settings;
        std::optional<ChannelSettings> admin; // a client the same service admits
        int code;
        std::string text;
    } cases[] = {
        {"wrong CA",
         {tokenAt, pki->otherCaFile, "", "", good},
         tokenAdmin,
         -2996,
         "cannot connect to " + tokenAt +
             ": the service's certificate was not accepted: unable to get local issuer "
             "certificate"},
        {"wrong name",
         {"tls:localhost:" + portOf(wrongNameService->endpoint()), pki->caFile, "", "", ""},
         std::nullopt,
         -2996,
         "the service's certificate was not accepted: hostname mismatch"},
        {"expired certificate",
         {"tls:localhost:" + portOf(expiredService->endpoint()), pki->caFile, "", "", ""},
         std::nullopt,
         -2996,
         "the service's certificate was not accepted: certificate has expired"},
        {"no client certificate where one is required",
         {certificateAt, pki->caFile, "", "", ""},
         certificateAdmin,
         -2996,
         "cannot connect to " + certificateAt +
             ": the service requires a client certificate and none was given (VMQRV_TLS_CERT)"},
        {"client certificate of another CA",
         {certificateAt, pki->caFile, pki->stranger.certificate, pki->stranger.key, ""},
         certificateAdmin,
         -2996,
         "the service did not accept the client certificate"},
        {"no credential",
         {tokenAt, pki->caFile, "", "", ""},
         tokenAdmin,
         -3001,
         "the service admits only the credentials of its access file, and this connection shows "
         "none"},
        {"wrong token",
         {tokenAt, pki->caFile, "", "", wrong},
         tokenAdmin,
         -3001,
         "the service admits no connection with the token presented: its access file has no entry "
         "for it"},
        {"token readable by others",
         {tokenAt, pki->caFile, "", "", shared},
         tokenAdmin,
         -2999,
         "VMQRV_TOKEN_FILE: the token file " + shared +
             " may be read or changed by others (mode 0644); allow its owner alone (chmod 600)"},
        {"token used for a server ID it may not use",
         {tokenAt, pki->caFile, "", "", other},
         tokenAdmin,
         -3017,
         "the token presented may not use server ID \"" + server_ + "\""},
        {"certificate used for a server ID it may not use",
         {certificateAt, pki->caFile, pki->client2.certificate, pki->client2.key, ""},
         certificateAdmin,
         -3017,
         "the client certificate \"" + pki->client2.subject + "\" may not use server ID \"" +
             server_ + "\""},
        {"plain TCP to a TLS listener",
         {"tcp:127.0.0.1:" + portOf(tokenService->endpoint()), "", "", "", ""},
         tokenAdmin,
         -3001,
         "this listener speaks TLS: connect with a tls: endpoint"},
        {"TLS to a plain listener",
         {"tls:127.0.0.1:" + portOf(plainService.endpoint()), pki->caFile, "", "", ""},
         ChannelSettings{plainService.endpoint(), "", "", "", ""},
         -2996,
         "the peer does not speak TLS (a plain tcp: listener?)"},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) {
        const ChannelClient watcher{server_, std::string("watcher of ") + c.name};
        const ChannelClient intruder{server_, "intruder"};
        if (c.admin) {
            ASSERT_EQ(useSettings(*c.admin), 0) << c.name;
            ASSERT_EQ(watcher.call("registerClient").code, 0) << c.name;
        }
        ASSERT_EQ(useSettings(c.settings), 0) << c.name;
        for (const char* operation : {"registerClient", "putEvents", "getEvents"}) {
            const ExchangeResult refused = intruder.call(operation, "intruder's event");
            EXPECT_EQ(refused.code, c.code) << c.name << ", " << operation;
            EXPECT_THAT(refused.error, HasSubstr(c.text)) << c.name << ", " << operation;
            texts.push_back(refused.error);
        }
        if (c.admin) {
            ASSERT_EQ(useSettings(*c.admin), 0) << c.name;
            EXPECT_EQ(watcher.call("getSharedClients").answer, sharedClientsDocument({})) << c.name;
            EXPECT_EQ(watcher.call("getEvents").answer, "") << c.name;
            EXPECT_EQ(watcher.call("unregisterClient").code, 0) << c.name;
        }
    }

    // No secret in any text or in the service's log: tokens, keys.
    const std::string logged = readFile(log);
    EXPECT_THAT(logged, HasSubstr("the token presented")); // the log saw the refusals
    std::vector<std::string> secrets = {goodToken, otherToken, wrongToken};
    for (const CertificateFiles* files : {&pki->service, &pki->client, &pki->client2}) {
        const std::string key = readFile(files->key);
        // A line of the key's base64 body.
        secrets.push_back(key.substr(key.find('\n') + 1, 40));
    }
    for (const std::string& secret : secrets) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
        for (const std::string& text : texts) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }
}

// The same exchanges over tls: (with a client certificate or a token) as over tcp:.
TEST_F(ChannelSecurityTest, TlsServesAsTcpDoes) {
    const std::string access = accessFile();
    const auto tls = tlsService(pki->service, {"--tls-client-ca", pki->caFile, "--access", access});
    const auto tokens = tlsService(pki->service, {"--access", access});
    const ServiceProcess tcp("tcp:127.0.0.1:0");
    const std::string good = tokenFile("happy.token", goodToken);
    const ChannelSettings settings[] = {
        {tcp.endpoint(), "", "", "", ""},
        {"tls:localhost:" + portOf(tls->endpoint()), pki->caFile, pki->client.certificate,
         pki->client.key, ""},
        {"tls:127.0.0.1:" + portOf(tokens->endpoint()), pki->caFile, "", "", good},
    };
    // 3 << 20 is 3145728 bytes. A TLS record carries at most 16384, so this event needs at least
    // 192 records in each direction and cannot pass in a single read or write.
    const std::string large(3 << 20, 'e');
    for (const ChannelSettings& setting : settings) {
        ASSERT_EQ(useSettings(setting), 0) << setting.endpoint;
        const ChannelClient a{server_, "a"}, b{server_, "b"};
        EXPECT_EQ(a.call("registerClient").answer, sharedClientsDocument({})) << setting.endpoint;
        // The second client sees the first in its answer, which shows that both are registered
        // under one server ID.
        EXPECT_EQ(b.call("registerClient").answer, sharedClientsDocument({"a"}))
            << setting.endpoint;
        EXPECT_EQ(a.call("putEvents", "first").code, 0) << setting.endpoint;
        EXPECT_EQ(a.call("putEvents", large).code, 0) << setting.endpoint;
        // Both events come in one answer, joined in the order in which they were put.
        const ExchangeResult got = b.call("getEvents");
        EXPECT_EQ(got.code, 0) << got.error;
        // Compared inside EXPECT_TRUE so that a failure prints the endpoint and not megabytes of
        // text.
        EXPECT_TRUE(got.answer == "first" + large) << setting.endpoint;
        // Fetching takes the events away: a second call finds none.
        EXPECT_EQ(b.call("getEvents").answer, "") << setting.endpoint;
        // getStatus gives back the text it was sent, and needs no registered client here; other
        // tests use it as a simple sign of life.
        const ExchangeResult status = runExchange(operationBlock("getStatus"), "status");
        EXPECT_EQ(status.answer, "status") << status.error;
        EXPECT_EQ(a.call("unregisterClient").answer, sharedClientsDocument({"b"}))
            << setting.endpoint;
        EXPECT_EQ(b.call("unregisterClient").code, 0) << setting.endpoint;
    }
}

// A service that stops answering a kept TLS connection: the exchange ends at the timeout, as over
// tcp: (the first receive of the answer waits in the system call, bounded by the timeout), and the
// next one connects again.
TEST_F(ChannelSecurityTest, AnExchangeOverTlsEndsAtTheTimeoutWhenTheServiceStopsAnswering) {
    const auto tls = tlsService(pki->service);
    ASSERT_EQ(useSettings({"tls:localhost:" + portOf(tls->endpoint()), pki->caFile, "", "", ""}),
              0);
    // useSettings has just written 10000, so the short timeout needs a second round of ending,
    // setting and initialising.
    VmQrv_Term();
    setenv("VMQRV_TIMEOUT_MS", "300", 1);
    ASSERT_EQ(initChannel(), 0);
    // Completes connection and hand-shake while the service still runs, so that the timeout below
    // falls on the wait for an answer.
    EXPECT_EQ(runExchange(operationBlock("getStatus"), "status").answer, "status");
    // A suspended process keeps its sockets open, so the client sees silence and not a closed
    // connection.
    tls->suspend();
    const auto started = std::chrono::steady_clock::now();
    const ExchangeResult silent = runExchange(operationBlock("getStatus"), "status");
    // Taken before the service is woken. The waking in turn comes before the checks, because the
    // last exchange needs a running service.
    const auto waited = std::chrono::steady_clock::now() - started;
    ::kill(tls->pid(), SIGCONT);
    EXPECT_EQ(silent.code, -2998) << silent.error;
    EXPECT_THAT(silent.error, HasSubstr("no progress within 300 ms (VMQRV_TIMEOUT_MS)"));
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    // Far below the 10000 ms that useSettings wrote, so passing shows that the 300 ms applied.
    EXPECT_LT(waited, std::chrono::seconds(5));
    const ExchangeResult again = runExchange(operationBlock("getStatus"), "status");
    EXPECT_EQ(again.answer, "status") << again.error;
}

// Of a list of tls: endpoints, those whose hand-shake fails or never ends are passed over, within
// the connect timeout: it bounds the hand-shake too.
TEST_F(ChannelSecurityTest, AListOfTlsEndpointsMovesOnFromThoseWhoseHandshakeFails) {
    const auto wrongNameService = tlsService(pki->wrongName);
    const ServiceProcess plainService("tcp:127.0.0.1:0");
    // Lets the client connect but leaves the hand-shake unanswered, so nothing but the connect
    // timeout can end the attempt.
    const StalledListener silent(StalledListener::Stall::answer);
    const auto live = tlsService(pki->service);
    const std::string wrongName = "tls:localhost:" + portOf(wrongNameService->endpoint());
    const std::string plain = "tls:127.0.0.1:" + portOf(plainService.endpoint());
    const std::string stalled = "tls:127.0.0.1:" + portOf(silent.endpoint());
    // Three endpoints that fail in three ways: a certificate for another name, a peer without TLS,
    // and silence.
    const std::string failing = wrongName + "," + plain + "," + stalled;
    // Has to be set before useSettings, which initialises the channel but leaves this variable
    // alone.
    setenv("VMQRV_CONNECT_TIMEOUT_MS", "300", 1);
    // Each round initialises the channel anew, so it has to find the live endpoint again and
    // cannot reuse the connection of the round before.
    for (int round = 0; round < 6; ++round) {
        ASSERT_EQ(useSettings({failing + ",tls:localhost:" + portOf(live->endpoint()), pki->caFile,
                               "", "", ""}),
                  0);
        const ExchangeResult status = runExchange(operationBlock("getStatus"), "status");
        EXPECT_EQ(status.answer, "status") << status.error;
    }
    // The same list without the live endpoint: the error must now name every endpoint with its own
    // reason, not just the last one tried.
    ASSERT_EQ(useSettings({failing, pki->caFile, "", "", ""}), 0);
    const ExchangeResult none = runExchange(operationBlock("getStatus"), "status");
    EXPECT_EQ(none.code, -2996);
    EXPECT_THAT(none.error, HasSubstr("cannot connect to any of 3 endpoints: "));
    EXPECT_THAT(none.error,
                HasSubstr(wrongName + ": the service's certificate was not accepted: hostname "
                                      "mismatch"));
    EXPECT_THAT(none.error,
                HasSubstr(plain + ": the peer does not speak TLS (a plain tcp: listener?)"));
    EXPECT_THAT(none.error,
                HasSubstr(stalled + ": no connection within 300 ms (VMQRV_CONNECT_TIMEOUT_MS)"));
}

// Without an access file a service listens on loopback and Unix sockets only, and
// --allow-remote needs both TLS and an access file.
TEST_F(ChannelSecurityTest, RemoteListenersNeedTlsAndAnAccessFile) {
    const std::string access = accessFile();
    const std::vector<std::string> tlsFiles = {"--tls-cert", pki->service.certificate, "--tls-key",
                                               pki->service.key};
    // Takes the first list by value and extends the copy, so tlsFiles can be appended to several
    // command lines unchanged.
    const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const struct {
        const char* name;
        std::vector<std::string> args;
        // Looked for in the service's error output, so other text may stand around it.
        std::string error;
    } cases[] = {
        {"remote without --allow-remote",
         with({"--listen", "tls:0.0.0.0:0", "--access", access}, tlsFiles),
         "0.0.0.0 is not a loopback address; add --allow-remote to listen on it"},
        {"--allow-remote on plain TCP",
         {"--listen", "tcp:0.0.0.0:0", "--allow-remote", "--access", access},
         "--allow-remote needs a tls: listener and --access"},
        {"--allow-remote without an access file",
         with({"--listen", "tls:0.0.0.0:0", "--allow-remote"}, tlsFiles),
         "--allow-remote needs a tls: listener and --access"},
        {"tls: without a certificate",
         {"--listen", "tls:127.0.0.1:0"},
         "--listen tls: needs --tls-cert and --tls-key"},
        {"TLS files on a plain listener", with({"--listen", "tcp:127.0.0.1:0"}, tlsFiles),
         "--tls-cert, --tls-key and --tls-client-ca need a tls: listener"},
        {"a key that is not the certificate's",
         {"--listen", "tls:127.0.0.1:0", "--tls-cert", pki->service.certificate, "--tls-key",
          pki->client.key},
         "does not hold the key of the certificate"},
        {"an access file that cannot be read",
         {"--listen", "tcp:127.0.0.1:0", "--access", dir->path() + "/missing"},
         "cannot read the access file " + dir->path() + "/missing"},
    };
    for (const auto& c : cases) {
        // These services are expected to stop during start-up. The message is not enough: the exit
        // code must tell a calling script about the failure as well.
        const Outcome outcome = runService(c.args);
        EXPECT_TRUE(outcome.exited) << c.name;
        EXPECT_NE(outcome.exitCode, 0) << c.name;
        EXPECT_THAT(outcome.err, HasSubstr(c.error)) << c.name;
    }
    // With both, a remote listener starts.
    const ServiceProcess remote("tls:0.0.0.0:0",
                                with({"--allow-remote", "--access", access}, tlsFiles));
    // The endpoint repeats the listening address with the port the system chose, hence the open
    // end of the text.
    EXPECT_THAT(remote.endpoint(), HasSubstr("tls:0.0.0.0:"));
}

// SIGHUP also takes new TLS files: new connections get the new certificate, an open one keeps
// going with the one it began with.
TEST_F(ChannelSecurityTest, SighupTakesANewServiceCertificateForNewConnections) {
    const CertificateFiles rotating{dir->write("rotating.pem", readFile(pki->service.certificate)),
                                    dir->write("rotating.key", readFile(pki->service.key)), "", ""};
    ::chmod(rotating.key.c_str(), 0600); // the service refuses a key others may read
    const auto service = tlsService(rotating);
    const ChannelSettings settings{"tls:localhost:" + portOf(service->endpoint()), pki->caFile, "",
                                   "", ""};
    ASSERT_EQ(useSettings(settings), 0);
    ASSERT_EQ(runExchange(operationBlock("getStatus"), "before").answer, "before");

    dir->write("rotating.pem", readFile(pki->wrongName.certificate));
    dir->write("rotating.key", readFile(pki->wrongName.key));
    ::kill(service->pid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const ExchangeResult kept = runExchange(operationBlock("getStatus"), "kept");
    EXPECT_EQ(kept.answer, "kept") << kept.error;

    ASSERT_EQ(useSettings(settings), 0); // a new connection
    const ExchangeResult renewed = runExchange(operationBlock("getStatus"), "renewed");
    EXPECT_EQ(renewed.code, -2996);
    EXPECT_THAT(renewed.error, HasSubstr("the service's certificate was not accepted: hostname "
                                         "mismatch"));
}

// On a Unix socket the peer's user is the credential, and SIGHUP takes a changed access file:
// connections it still admits go on (under their new entry), the others are turned away.
TEST_F(ChannelSecurityTest, SighupTakesAChangedAccessFileWithoutDroppingWhatItStillAllows) {
    const std::string access =
        dir->write("sighup-access", "token-sha256:" + hexSha256(goodToken) + " * * *\n" +
                                        "token-sha256:" + hexSha256(otherToken) + " * * *\n");
    const std::string socketPath = dir->path() + "/sighup.sock";
    ServiceProcess service("unix:" + socketPath, {"--access", access});
    const auto credential = [](const std::string& token) {
        // The third argument is the length of the token that follows the header: 17 for the good
        // token.
        return frameBytes(1, 6, static_cast<std::uint32_t>(token.size()), 0, 1) + token;
    };
    // Asks on behalf of a client that is not registered, so an admitted connection answers -3017
    // and the question changes nothing in the service.
    const auto ask = [](RawConnection& connection, const std::string& serverId) {
        connection.send(requestFrame(operationBlock("getSharedClients", serverId, "c"), ""));
        Frame frame;
        // When no frame can be read, the numbers returned match none of the expected ones, so the
        // comparison fails clearly.
        return connection.readFrame(frame) ? frame : Frame{-1, 0, 0, ""};
    };
    RawConnection kept(socketPath);
    RawConnection dropped(socketPath);
    // No answer to the credential is read: the first frame that comes back belongs to the first
    // request.
    kept.send(credential(goodToken));
    dropped.send(credential(otherToken));
    EXPECT_EQ(ask(kept, server_).type, 3);      // not registered: -3017, but admitted
    EXPECT_EQ(ask(kept, server_).value, -3017); // the same connection again
    EXPECT_EQ(ask(dropped, server_).value, -3017);

    // The new file narrows the good token to server IDs "own-*" and drops the other token; a
    // faulty file in between changes nothing.
    dir->write("sighup-access", "token-sha256:" + hexSha256(goodToken) + " own-* *\n");
    ::kill(service.pid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The faulty line has two patterns where three are needed. Had the service taken this file,
    // the other token would have lost its entry and the answer would be -3001.
    EXPECT_EQ(ask(dropped, server_).value, -3017);
    dir->write("sighup-access", "token-sha256:" + hexSha256(goodToken) + " own-* * *\n");
    ::kill(service.pid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const Frame allowed = ask(kept, "own-" + server_);
    EXPECT_EQ(allowed.value, -3017) << allowed.payload; // admitted; the client is not registered
    // The code is -3017 here and in the next answer, so the texts have to show which rule was
    // applied: here the request got past the access check and failed on the registration.
    EXPECT_THAT(allowed.payload, HasSubstr("is not registered"));
    const Frame narrowed = ask(kept, server_);
    EXPECT_EQ(narrowed.value, -3017);
    EXPECT_EQ(narrowed.payload, "the token presented may not use server ID \"" + server_ + "\"");
    const Frame refused = ask(dropped, server_);
    EXPECT_EQ(refused.value, -3001);
    EXPECT_EQ(refused.payload, "the service admits no connection with the token presented: its "
                               "access file has no entry for it");
    // A connection whose credential lost its entry is closed after the refusal, whereas the kept
    // one could go on asking.
    EXPECT_TRUE(dropped.closedByService());

    // A connection without a token is judged by its Unix user, who has no entry.
    RawConnection asUser(socketPath);
    // Sends no credential frame first. The expected text stops before the user's name, which
    // depends on who runs the tests.
    const Frame byUser = ask(asUser, server_);
    EXPECT_EQ(byUser.value, -3001);
    EXPECT_THAT(byUser.payload, HasSubstr("the service admits no connection with user \""));
}

// A token goes to a Unix socket only when the kernel says that its listener runs as root, as
// this process's user, or as the service user named: another user squatting on the path gets
// nothing, and of a list the next endpoint is tried.
TEST_F(ChannelSecurityTest, ATokenGoesOnlyToAUnixListenerOfATrustedUser) {
    const passwd* other = ::getpwnam("nobody");
    if (::geteuid() != 0 || other == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody, to listen as another user";
    }
    const std::string good = tokenFile("unix.token", goodToken);
    const std::string squatted = dir->path() + "/squatted.sock";
    const ServiceProcess service("unix:" + dir->path() + "/trusted.sock",
                                 {"--access", accessFile()});
    const std::string nobody = "nobody";
    const std::string nobodyNumber = std::to_string(other->pw_uid);
    const struct {
        const char* name;
        std::string endpoint;
        std::string serviceUser;
        int code;
        std::string text;
        bool tokenSent; // to the squatter
    } cases[] = {
        {"another user", "unix:" + squatted, "", -2996,
         "cannot connect to unix:" + squatted +
             ": the token is not sent to a listener that runs as user nobody: only root, this "
             "process's user, quorvane-service or VMQRV_SERVICE_USER are trusted with it",
         false},
        {"the user named by VMQRV_SERVICE_USER", "unix:" + squatted, nobody, -2997, "", true},
        {"the user numbered by VMQRV_SERVICE_USER", "unix:" + squatted, nobodyNumber, -2997, "",
         true},
        {"another user, then the service", "unix:" + squatted + "," + service.endpoint(), "", 0, "",
         false},
    };
    for (const auto& c : cases) {
        const Squatter squatter(squatted, other->pw_uid);
        setOrUnset("VMQRV_SERVICE_USER", c.serviceUser);
        ASSERT_EQ(useSettings({c.endpoint, "", "", "", good}), 0) << c.name;
        const ExchangeResult result = runExchange(operationBlock("getStatus"), "status");
        EXPECT_EQ(result.code, c.code) << c.name << ": " << result.error;
        EXPECT_THAT(result.error, HasSubstr(c.text)) << c.name;
        VmQrv_Term();
        EXPECT_EQ(squatter.captured().find(goodToken) != std::string::npos, c.tokenSent) << c.name;
        ::unlink(squatted.c_str());
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
