// The metrics endpoint over HTTPS: only client certificates whose access-file entry names the
// metrics right (or the operator's) may read it, and plain HTTP is never served off loopback.
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/ServiceProcess.h"
#include "tests/support/TestCertificates.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using testing::HasSubstr;

class MetricsEndpointTest : public testing::Test {
protected:
    // A refused client learns of it as it writes its request: the write must fail, not raise
    // SIGPIPE (OpenSSL writes to the socket without MSG_NOSIGNAL).
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    std::vector<std::string> tlsFiles() const {
        return {"--tls-cert",     pki_.service.certificate, "--tls-key",
                pki_.service.key, "--tls-client-ca",        pki_.caFile};
    }

    TempDir dir_;
    TestCertificates pki_{dir_.path()};
};

TEST_F(MetricsEndpointTest, OverTlsOnlyEntriesWithTheMetricsRightMayRead) {
    const std::string access =
        dir_.write("access", "cert-subject:\"" + pki_.client.subject + "\" * * metrics\n" +
                                 "cert-sha256:" + pki_.client2.fingerprint + " * * *\n");
    std::vector<std::string> args = tlsFiles();
    args.insert(args.end(), {"--access", access, "--metrics", "tls:127.0.0.1:0"});
    const ServiceProcess service("unix:" + dir_.path() + "/s.sock", args);
    ASSERT_EQ(service.metricsUrl().rfind("https://127.0.0.1:", 0), 0u) << service.metricsUrl();
    const int port = std::stoi(service.metricsUrl().substr(service.metricsUrl().rfind(':') + 1));

    const struct {
        const char* name;
        const CertificateFiles* certificate;
        int status; // 0: no answer (the hand-shake was refused)
        std::string body;
    } cases[] = {
        {"an entry that names metrics", &pki_.client, 200, "quorvane_"},
        {"an entry of the client operations only", &pki_.client2, 403, "may not ask for metrics"},
        {"a certificate of another CA", &pki_.stranger, 0, ""},
        {"no certificate", nullptr, 0, ""},
    };
    for (const auto& c : cases) {
        std::unique_ptr<httplib::SSLClient> client =
            c.certificate != nullptr
                ? std::make_unique<httplib::SSLClient>(
                      "127.0.0.1", port, c.certificate->certificate, c.certificate->key)
                : std::make_unique<httplib::SSLClient>("127.0.0.1", port);
        client->set_ca_cert_path(pki_.caFile.c_str());
        client->enable_server_certificate_verification(true);
        client->set_connection_timeout(5, 0);
        client->set_read_timeout(5, 0);
        const httplib::Result result = client->Get("/metrics");
        EXPECT_EQ(result ? result->status : 0, c.status) << c.name;
        if (result) {
            EXPECT_THAT(result->body, HasSubstr(c.body)) << c.name;
        }
    }
}

TEST_F(MetricsEndpointTest, RefusesPlainHttpOffLoopbackAndTlsWithoutItsFiles) {
    const std::string access = dir_.write("access", "user:root * * *\n");
    std::vector<std::string> remoteTls = tlsFiles();
    remoteTls.insert(remoteTls.end(), {"--listen", "tls:127.0.0.1:0", "--access", access,
                                       "--allow-remote", "--metrics", "tcp:0.0.0.0:0"});
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {"plain HTTP on every address, remote allowed", remoteTls,
         "quorvane-service: --metrics: 0.0.0.0 is not a loopback address, and plain HTTP is "
         "served on loopback only; serve metrics on it with tls:HOST:PORT"},
        {"HTTPS without a client CA",
         {"--listen", "unix:" + dir_.path() + "/s.sock", "--tls-cert", pki_.service.certificate,
          "--tls-key", pki_.service.key, "--access", access, "--metrics", "tls:127.0.0.1:0"},
         "quorvane-service: --metrics tls: needs --tls-cert, --tls-key, --tls-client-ca and "
         "--access"},
        {"plain clients on every address beside HTTPS metrics",
         [&] {
             std::vector<std::string> args = tlsFiles();
             args.insert(args.end(), {"--listen", "tcp:0.0.0.0:0", "--allow-remote", "--access",
                                      access, "--metrics", "tls:127.0.0.1:0"});
             return args;
         }(),
         "quorvane-service: --allow-remote needs a tls: listener and --access"},
        {"HTTPS off loopback without --allow-remote",
         {"--listen", "unix:" + dir_.path() + "/s.sock", "--metrics", "tls:0.0.0.0:0"},
         "--metrics: 0.0.0.0 is not a loopback address; add --allow-remote"},
    };
    for (const auto& c : cases) {
        const Outcome result = runService(c.args);
        EXPECT_EQ(result.exitCode, 2) << c.name << ": " << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.text)) << c.name;
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
