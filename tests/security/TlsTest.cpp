#include "security/Tls.h"

#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <asio.hpp>

#include <cstdio>
#include <optional>

namespace Velmora::Net::VmQuorvane::Security {
namespace {

using Testing::TestCertificates;

// What each side of one TLS connection saw: empty texts when it went through.
struct Attempt {
    std::string client;
    std::string service;
    PeerIdentity peer; // what the service learnt of the client
};

std::string failureText(SSL* ssl, const std::error_code& error) {
    if (error.category() == asio::error::get_ssl_category()) {
        return describeTlsFailure(ssl, static_cast<unsigned long>(error.value()));
    }
    return error.message();
}

// One connection over loopback TCP: both hand-shakes, then a byte each way (with TLS 1.3 the
// client learns only then that the service refused its certificate).
Attempt connect(const TlsContext& clientContext, const TlsContext& serviceContext,
                const std::string& host) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ssl::stream<asio::ip::tcp::socket> service(io, *serviceContext);
    asio::ssl::stream<asio::ip::tcp::socket> client(io, *clientContext);
    Attempt attempt;
    EXPECT_EQ(expectServerName(client.native_handle(), host), "");
    char in = 0;
    char out = 'x';
    char reply = 0;
    acceptor.async_accept(service.lowest_layer(), [&](const std::error_code& error) {
        ASSERT_FALSE(error);
        service.async_handshake(asio::ssl::stream_base::server, [&](const std::error_code& shake) {
            if (shake) {
                attempt.service = failureText(service.native_handle(), shake);
                service.lowest_layer().close();
                return;
            }
            readPeerCertificate(service.native_handle(), attempt.peer);
            asio::async_read(service, asio::buffer(&in, 1), [&](const std::error_code& read, auto) {
                if (read) {
                    attempt.service = failureText(service.native_handle(), read);
                    return;
                }
                asio::async_write(service, asio::buffer(&in, 1), [](auto, auto) {});
            });
        });
    });
    client.lowest_layer().async_connect(
        acceptor.local_endpoint(), [&](const std::error_code& error) {
            ASSERT_FALSE(error);
            client.async_handshake(
                asio::ssl::stream_base::client, [&](const std::error_code& shake) {
                    if (shake) {
                        attempt.client = failureText(client.native_handle(), shake);
                        return;
                    }
                    asio::async_write(
                        client, asio::buffer(&out, 1), [&](const std::error_code&, auto) {
                            asio::async_read(client, asio::buffer(&reply, 1),
                                             [&](const std::error_code& read, auto) {
                                                 if (read) {
                                                     attempt.client =
                                                         failureText(client.native_handle(), read);
                                                 }
                                             });
                        });
                });
        });
    io.run_for(std::chrono::seconds(10));
    return attempt;
}

class TlsTest : public ::testing::Test {
protected:
    TlsContext client(const std::string& ca, const Testing::CertificateFiles* own = nullptr) {
        std::string fault;
        TlsContext context = makeClientContext(
            {ca, own != nullptr ? own->certificate : "", own != nullptr ? own->key : ""}, fault);
        EXPECT_TRUE(context) << fault;
        return context;
    }
    TlsContext service(const Testing::CertificateFiles& own, const std::string& clientCa = "") {
        std::string fault;
        TlsContext context = makeServerContext({own.certificate, own.key, clientCa}, fault);
        EXPECT_TRUE(context) << fault;
        return context;
    }

    Testing::TempDir dir_;
    TestCertificates pki_{dir_.path()};
};

TEST_F(TlsTest, EachSideSaysWhyItRefusedTheOther) {
    const auto& pki = pki_;
    const struct {
        const char* name;
        TlsContext clientContext;
        TlsContext serviceContext;
        std::string host;
        std::string client;  // what the client reports, empty when the connection went through
        std::string service; // what the service reports
    } cases[] = {
        {"trusted CA, right name", client(pki.caFile), service(pki.service), "localhost", "", ""},
        {"an IP address the certificate names", client(pki.caFile), service(pki.service),
         "127.0.0.1", "", ""},
        {"wrong CA", client(pki.otherCaFile), service(pki.service), "localhost",
         "the service's certificate was not accepted: unable to get local issuer certificate", "*"},
        {"wrong name", client(pki.caFile), service(pki.wrongName), "localhost",
         "the service's certificate was not accepted: hostname mismatch", "*"},
        {"an IP address the certificate does not name", client(pki.caFile), service(pki.service),
         "127.0.0.2", "the service's certificate was not accepted: IP address mismatch", "*"},
        {"expired", client(pki.caFile), service(pki.expired), "localhost",
         "the service's certificate was not accepted: certificate has expired", "*"},
        {"no client certificate where one is required", client(pki.caFile),
         service(pki.service, pki.caFile), "localhost",
         "the service requires a client certificate and none was given",
         "the client gave no certificate, and one is required"},
        {"client certificate of another CA", client(pki.caFile, &pki.stranger),
         service(pki.service, pki.caFile), "localhost",
         "the service did not accept the client certificate: tlsv1 alert unknown ca",
         "the client certificate was not accepted: unable to get local issuer certificate"},
        {"client certificate", client(pki.caFile, &pki.client), service(pki.service, pki.caFile),
         "localhost", "", ""},
    };
    for (const auto& c : cases) {
        const Attempt attempt = connect(c.clientContext, c.serviceContext, c.host);
        EXPECT_EQ(attempt.client, c.client) << c.name;
        if (c.service != "*") {
            EXPECT_EQ(attempt.service, c.service) << c.name;
        } else {
            EXPECT_NE(attempt.service, "") << c.name;
        }
    }
}

TEST_F(TlsTest, TheServiceLearnsTheClientCertificate) {
    const Attempt attempt =
        connect(client(pki_.caFile, &pki_.client), service(pki_.service, pki_.caFile), "localhost");
    ASSERT_EQ(attempt.client, "");
    EXPECT_EQ(attempt.peer.certificateSubject, "CN=client-a,O=VmQrv tests");
    EXPECT_EQ(attempt.peer.certificateFingerprint, pki_.client.fingerprint);
    EXPECT_EQ(pki_.client.subject, "CN=client-a,O=VmQrv tests");

    // Without a client CA the service asks for no certificate and learns nothing.
    const Attempt plain =
        connect(client(pki_.caFile, &pki_.client), service(pki_.service), "localhost");
    EXPECT_FALSE(plain.peer.certificateSubject);
}

TEST_F(TlsTest, RefusesVersionsBeforeTls12) {
    TlsContext old = client(pki_.caFile);
    SSL_CTX_set_min_proto_version(old->native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(old->native_handle(), TLS1_1_VERSION);
    SSL_CTX_set_security_level(old->native_handle(), 0);
    const Attempt attempt = connect(old, service(pki_.service), "localhost");
    EXPECT_NE(attempt.client, "");
    EXPECT_EQ(attempt.service.rfind("no TLS version that both sides accept (TLS 1.2 or later)", 0),
              0u)
        << attempt.service;
}

TEST_F(TlsTest, SaysWhenThePeerSpeaksNoTls) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket plain(io);
    TlsContext context = client(pki_.caFile);
    asio::ssl::stream<asio::ip::tcp::socket> tls(io, *context);
    ASSERT_EQ(expectServerName(tls.native_handle(), "localhost"), "");
    std::string refusal;
    const std::string frame = "VQ\x01\x03" + std::string(12, '\0');
    acceptor.async_accept(plain, [&](const std::error_code&) {
        asio::async_write(plain, asio::buffer(frame), [](auto, auto) {});
    });
    tls.lowest_layer().async_connect(acceptor.local_endpoint(), [&](const std::error_code&) {
        tls.async_handshake(asio::ssl::stream_base::client, [&](const std::error_code& error) {
            refusal = failureText(tls.native_handle(), error);
        });
    });
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(refusal.rfind("the peer does not speak TLS (a plain tcp: listener?)", 0), 0u)
        << refusal;

    const std::string hello = "\x16\x03\x01";
    EXPECT_TRUE(looksLikeTls(reinterpret_cast<const unsigned char*>(hello.data()), hello.size()));
    EXPECT_FALSE(looksLikeTls(reinterpret_cast<const unsigned char*>(frame.data()), frame.size()));
}

TEST_F(TlsTest, SaysWhichFileCannotBeUsedWithoutShowingKeys) {
    // A key encrypted with a passphrase: refused, and nothing asks for the passphrase.
    const std::string encrypted = dir_.path() + "/encrypted.key";
    {
        std::FILE* in = std::fopen(pki_.client.key.c_str(), "rb");
        EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
        std::fclose(in);
        std::FILE* out = std::fopen(encrypted.c_str(), "wb");
        PEM_write_PrivateKey(out, key, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                             const_cast<char*>("pass-phrase"));
        std::fclose(out);
        EVP_PKEY_free(key);
    }
    const std::string notPem = dir_.write("not.pem", "hello\n");
    const std::string missing = dir_.path() + "/missing.pem";
    const struct {
        const char* name;
        bool server;
        Security::TlsClientFiles files; // for the server: CA field is the client CA
        std::string fault;              // how the text begins
    } cases[] = {
        {"missing CA",
         false,
         {missing, "", ""},
         "cannot read the CA file " + missing + ": No such file or directory"},
        {"CA file without a certificate",
         false,
         {notPem, "", ""},
         "cannot use the CA file " + notPem + ": "},
        {"certificate without key",
         false,
         {pki_.caFile, pki_.client.certificate, ""},
         "a client certificate needs both its certificate file and its key file"},
        {"key of another certificate",
         false,
         {pki_.caFile, pki_.client.certificate, pki_.client2.key},
         "the key file " + pki_.client2.key + " does not hold the key of the certificate " +
             pki_.client.certificate},
        {"encrypted key",
         false,
         {pki_.caFile, pki_.client.certificate, encrypted},
         "cannot use the key file " + encrypted + " (an encrypted key is not supported): "},
        {"service key missing",
         true,
         {"", pki_.service.certificate, missing},
         "cannot read the key file " + missing + ": No such file or directory"},
        {"service certificate not PEM",
         true,
         {"", notPem, pki_.service.key},
         "cannot use the certificate file " + notPem + ": "},
        {"client CA not PEM",
         true,
         {notPem, pki_.service.certificate, pki_.service.key},
         "cannot use the CA file " + notPem + ": "},
    };
    for (const auto& c : cases) {
        std::string fault;
        const TlsContext context =
            c.server ? makeServerContext({c.files.certificateFile, c.files.keyFile, c.files.caFile},
                                         fault)
                     : makeClientContext(c.files, fault);
        EXPECT_FALSE(context) << c.name;
        EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << c.name << ": " << fault;
        EXPECT_EQ(fault.find("PRIVATE KEY"), std::string::npos) << c.name;
        EXPECT_EQ(fault.find("pass-phrase"), std::string::npos) << c.name;
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Security
