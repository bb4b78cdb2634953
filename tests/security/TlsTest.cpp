/*
 * Builds client and service TLS contexts from certificate files and checks what connections
 * between them agree on, what they carry and how each side words a failure. Most tests run both
 * ends in one thread and step them in turn, so an end that waited for its peer inside a call would
 * stop the whole exchange. Tests of messages and transfers use TlsLink over loopback sockets,
 * while those of suites and sessions drive OpenSSL directly over a pair of memory buffers. The
 * fixture creates the certificates in a temporary directory and makes the contexts from them.
 * Loops over sockets have a deadline, so a stalled exchange ends.
 */
#include "security/Tls.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <utility>

#include <asio.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "security/TlsLink.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

namespace Velmora::Net::VmQuorvane::Security {
namespace {

using Testing::TestCertificates;

// What each side of one TLS connection saw: empty texts when it went through.
struct Attempt {
    std::string client;
    std::string service;
    PeerIdentity peer; // what the service learnt of the client
};

// One end of the connection, stepped without blocking: the hand-shake, then (the client) a byte
// out and one back, or (the service) a byte in and back out. With TLS 1.3 the client learns only
// then that the service refused its certificate.
struct End {
    // The host matters to the client alone: it is the name or IP address that the service's
    // certificate has to carry.
    End(const TlsContext& context, int socket, bool isClient, const std::string& host = "")
        : link(context, socket, isClient ? TlsLink::Side::client : TlsLink::Side::server, host),
          client(isClient) {}

    TlsLink link;
    bool client;
    int stage = 0; // 0 hand-shake, 1 first transfer, 2 second transfer, 3 done
    std::string failure;

    bool done() const { return stage == 3 || !failure.empty(); }
    // Makes at most one call on the link. The stage moves on only when that call succeeded, so
    // after would_block the next step repeats the same call.
    void step() {
        std::error_code error;
        char byte = 'x';
        if (stage == 0) {
            error = link.handshake();
        } else if ((stage == 1) == client) {
            // The client writes in stage 1 and reads in stage 2, and the service the other way
            // round. For the service in stage 2, stage == 1 is false and client is false, so the
            // two are equal and it writes the byte back.
            link.writeSome(&byte, 1, error);
        } else if (link.readSome(&byte, 1, error) == 0 && !error) {
            // No byte and no error is not yet a transfer: the stage stays as it is and the next
            // step reads again.
            return;
        }
        if (error == asio::error::would_block) {
            return;
        }
        if (error) {
            // For errors of the TLS layer the link has its own wording, which says which side
            // refused what. Other errors, such as a closed socket, have only the message of their
            // code.
            failure = error.category() == asio::error::get_ssl_category() ? link.failure()
                                                                          : error.message();
            return;
        }
        ++stage;
    }
};

// Both ends of a connection over the loopback, blocking until a test says otherwise.
struct SocketPair {
    SocketPair() {
        // The acceptor is already listening when the client connects, so the system completes the
        // connection before accept is called. One thread can therefore do both in this order.
        client.connect(acceptor.local_endpoint());
        service = acceptor.accept();
    }

    // Declared first because the acceptor and the sockets are built on it, and members are
    // destroyed in reverse order, so it outlives them.
    asio::io_context io;
    // Port 0 lets the system choose a free port, and local_endpoint tells the client which one it
    // was.
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::socket client{io};
    asio::ip::tcp::socket service{io};
};

Attempt connect(const TlsContext& clientContext, const TlsContext& serviceContext,
                const std::string& host) {
    SocketPair sockets;
    asio::ip::tcp::socket& clientSocket = sockets.client;
    asio::ip::tcp::socket& serviceSocket = sockets.service;
    // Both sockets have to be non-blocking before the first step, since a call that waited here
    // would keep the other end from sending what it waits for.
    clientSocket.non_blocking(true);
    serviceSocket.non_blocking(true);
    End client(clientContext, clientSocket.native_handle(), true, host);
    End service(serviceContext, serviceSocket.native_handle(), false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A failure of one end does not stop the loop: the other end still has to read the alert to
    // learn why.
    while (!(client.done() && service.done()) && std::chrono::steady_clock::now() < deadline) {
        if (!client.done()) {
            client.step();
        }
        if (!service.done()) {
            service.step();
            if (!service.failure.empty()) {
                serviceSocket.close(); // the client sees the alert, then the end
            }
        }
    }
    Attempt attempt{client.failure, service.failure, {}};
    service.link.readPeer(attempt.peer);
    return attempt;
}

class TlsTest : public ::testing::Test {
protected:
    // Without a certificate of its own the client passes two empty texts, which stand for no
    // client certificate.
    TlsContext client(const std::string& ca, const Testing::CertificateFiles* own = nullptr) {
        std::string fault;
        TlsContext context = makeClientContext(
            {ca, own != nullptr ? own->certificate : "", own != nullptr ? own->key : ""}, fault);
        EXPECT_TRUE(context) << fault;
        return context;
    }
    // The client CA decides whether the service asks for a client certificate: with an empty one
    // it asks for none.
    TlsContext service(const Testing::CertificateFiles& own, const std::string& clientCa = "") {
        std::string fault;
        TlsContext context = makeServerContext({own.certificate, own.key, clientCa}, fault);
        EXPECT_TRUE(context) << fault;
        return context;
    }

    // The order of these two counts: pki_ is built from the path of dir_, and it is destroyed
    // before the directory.
    Testing::TempDir dir_;
    TestCertificates pki_{dir_.path()};
};

TEST_F(TlsTest, EachSideSaysWhyItRefusedTheOther) {
    const auto& pki = pki_;
    // host is only what the client expects to find in the certificate; the sockets connect over
    // the loopback whatever it says. The side that refuses reports the result of its own check,
    // and the other side reports the alert it received. A "*" for the service asks for some
    // failure without fixing its words.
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
         "the service's certificate was not accepted: unable to get local issuer certificate",
         "the client did not accept the service's certificate: tlsv1 alert unknown ca"},
        {"wrong name", client(pki.caFile), service(pki.wrongName), "localhost",
         "the service's certificate was not accepted: hostname mismatch",
         "the client did not accept the service's certificate: sslv3 alert bad certificate"},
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
    // The subject has the form that a cert-subject entry of the access rules uses, with CN first
    // and commas without blanks.
    EXPECT_EQ(attempt.peer.certificateSubject, "CN=client-a,O=VmQrv tests");
    EXPECT_EQ(attempt.peer.certificateFingerprint, pki_.client.fingerprint);
    EXPECT_EQ(pki_.client.subject, "CN=client-a,O=VmQrv tests");

    // Without a client CA the service asks for no certificate and learns nothing.
    const Attempt plain =
        connect(client(pki_.caFile, &pki_.client), service(pki_.service), "localhost");
    // The client has a certificate here as well, but a TLS client sends one only when the service
    // asks for it.
    EXPECT_FALSE(plain.peer.certificateSubject);
}

TEST_F(TlsTest, RefusesVersionsBeforeTls12) {
    TlsContext old = client(pki_.caFile);
    SSL_CTX_set_min_proto_version(old->native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(old->native_handle(), TLS1_1_VERSION);
    // At higher security levels current OpenSSL releases turn these versions away in the client
    // itself. The hand-shake would then fail before the service had anything to refuse.
    SSL_CTX_set_security_level(old->native_handle(), 0);
    // Suites of those versions, as an old client offers them (ours are TLS 1.2 suites only).
    SSL_CTX_set_cipher_list(old->native_handle(), "DEFAULT");
    const Attempt attempt = connect(old, service(pki_.service), "localhost");
    // The hand-shake has to fail on both sides. The service's text is compared by its beginning
    // only, as more detail may follow.
    EXPECT_NE(attempt.client, "");
    EXPECT_EQ(attempt.service.rfind("no TLS version that both sides accept (TLS 1.2 or later)", 0),
              0u)
        << attempt.service;
}

// Both ends of a connection over a pair of memory BIOs, the client's made to name localhost.
struct MemoryPair {
    MemoryPair(const TlsContext& clientContext, const TlsContext& serviceContext)
        : client(SSL_new(clientContext->native_handle())),
          service(SSL_new(serviceContext->native_handle())) {
        BIO* clientEnd = nullptr;
        BIO* serviceEnd = nullptr;
        // What one end writes, the other reads. A size of 0 selects OpenSSL's default buffer.
        BIO_new_bio_pair(&clientEnd, 0, &serviceEnd, 0);
        // The same BIO serves for reading and writing. SSL_set_bio takes over the reference, so
        // SSL_free releases the BIO as well and the destructor has no separate call for it.
        SSL_set_bio(client, clientEnd, clientEnd);
        SSL_set_bio(service, serviceEnd, serviceEnd);
        // SSL_do_handshake fails on a connection that has not been told which side it is, so both
        // states are set before the first round.
        SSL_set_connect_state(client);
        SSL_set_accept_state(service);
        // The expected name has to be set before the hand-shake, when the certificate is checked.
        // An empty text means that it was accepted.
        EXPECT_EQ(expectServerName(client, "localhost"), "");
    }
    ~MemoryPair() {
        // OpenSSL keeps its errors in a queue for each thread. Entries left by a failed hand-shake
        // could be taken for errors of the next connection.
        ERR_clear_error();
        SSL_free(client);
        SSL_free(service);
    }
    // The object owns both SSL handles, and a copy would free them a second time.
    MemoryPair(const MemoryPair&) = delete;
    MemoryPair& operator=(const MemoryPair&) = delete;

    // Steps both hand-shakes; true when both are done.
    bool handshake() {
        bool done = false;
        // Each call runs until it needs bytes from the other end. In a plain TLS 1.3 hand-shake
        // the client sends its hello and the service answers in round one, and both finish in
        // round two; TLS 1.2 needs a third round for the client to read the last message. A call
        // on a finished side just returns 1 again. When a side fails, the rounds run out and the
        // result is false.
        for (int round = 0; round < 10 && !done; ++round) {
            const int clientDone = SSL_do_handshake(client);
            const int serviceDone = SSL_do_handshake(service);
            done = clientDone == 1 && serviceDone == 1;
        }
        return done;
    }

    SSL* client;
    SSL* service;
};

// The version and suite a hand-shake between the two contexts settles on; empty when it fails.
std::pair<std::string, std::string> negotiate(const TlsContext& clientContext,
                                              const TlsContext& serviceContext) {
    MemoryPair pair(clientContext, serviceContext);
    SSL* client = pair.client;
    SSL* service = pair.service;
    const bool done = pair.handshake();
    std::pair<std::string, std::string> negotiated;
    if (done) {
        // Read only after a complete hand-shake, because a failed connection can still name a
        // version. The pair stays empty in that case, which is what the table expects where there
        // is no common suite.
        negotiated = {SSL_get_version(client), SSL_get_cipher_name(client)};
        EXPECT_EQ(negotiated.second, SSL_get_cipher_name(service));
    }
    return negotiated;
}

TEST_F(TlsTest, NegotiatesAes128GcmInTheServicesOrder) {
    // A client that lists AES-256 first still gets AES-128, so the order of the service decides.
    // ChaCha20 is used when the client offers nothing else, which shows that the service has it
    // further down its list. The last two clients share no suite with the service, and the
    // hand-shake fails.
    const struct {
        const char* name;
        int maxVersion;           // of the client; 0: any
        const char* clientSuites; // what the client offers instead of its own list, if not null
        std::string version;      // empty: no suite in common
        std::string suite;
    } cases[] = {
        {"channel and service", 0, nullptr, "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
        {"a client that prefers AES-256", 0, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256",
         "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
        {"a client of ChaCha20 only", 0, "TLS_CHACHA20_POLY1305_SHA256", "TLSv1.3",
         "TLS_CHACHA20_POLY1305_SHA256"},
        {"TLS 1.2", TLS1_2_VERSION, nullptr, "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS 1.2, a client that prefers AES-256", TLS1_2_VERSION,
         "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256", "TLSv1.2",
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS 1.2, a client of CBC only", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", "", ""},
        {"TLS 1.2, a client without forward secrecy", TLS1_2_VERSION, "AES128-GCM-SHA256", "", ""},
    };
    for (const auto& c : cases) {
        // A new context for each case, because the limits and suites set below would otherwise
        // carry over to the next one.
        TlsContext channel = client(pki_.caFile);
        SSL_CTX* native = channel->native_handle();
        if (c.maxVersion != 0) {
            SSL_CTX_set_max_proto_version(native, c.maxVersion);
        }
        if (c.clientSuites != nullptr) {
            // OpenSSL keeps two lists: SSL_CTX_set_cipher_list covers TLS 1.2 and earlier,
            // SSL_CTX_set_ciphersuites covers TLS 1.3. The cases that limit the version are those
            // of TLS 1.2, so maxVersion selects the list. Both calls return 1 on success.
            ASSERT_EQ(c.maxVersion != 0 ? SSL_CTX_set_cipher_list(native, c.clientSuites)
                                        : SSL_CTX_set_ciphersuites(native, c.clientSuites),
                      1)
                << c.name;
        }
        const auto [version, suite] = negotiate(channel, service(pki_.service));
        EXPECT_EQ(version, c.version) << c.name;
        EXPECT_EQ(suite, c.suite) << c.name;
    }
}

TEST_F(TlsTest, NoSessionIsResumedAndOfferingOneStartsAfresh) {
    const struct {
        const char* name;
        int version;
        bool clientCertificates;
    } cases[] = {
        {"TLS 1.2", TLS1_2_VERSION, false},
        {"TLS 1.2, client certificates", TLS1_2_VERSION, true},
        {"TLS 1.3", TLS1_3_VERSION, false},
        {"TLS 1.3, client certificates", TLS1_3_VERSION, true},
    };
    for (const auto& c : cases) {
        TlsContext channel = client(pki_.caFile, c.clientCertificates ? &pki_.client : nullptr);
        SSL_CTX_set_max_proto_version(channel->native_handle(), c.version);
        // A client that keeps its sessions, as a hand-written one would, to offer them again.
        SSL_CTX_set_session_cache_mode(channel->native_handle(), SSL_SESS_CACHE_CLIENT);
        const TlsContext listener = service(pki_.service, c.clientCertificates ? pki_.caFile : "");
        // Kept outside the block because the session has to outlive the first connection and be
        // offered on the second.
        SSL_SESSION* first = nullptr;
        {
            MemoryPair pair(channel, listener);
            ASSERT_TRUE(pair.handshake()) << c.name;
            char byte = 0;
            // With TLS 1.3 tickets arrive after the hand-shake and are processed only by a read.
            // Without this call the check for a ticket below would pass even if one had been sent.
            // The service sends no data, so the read returns no byte.
            EXPECT_LE(SSL_read(pair.client, &byte, 1), 0); // takes in what follows the hand-shake
            // SSL_get1_session adds a reference that belongs to this test, so the session stays
            // valid when the pair frees its connection.
            first = SSL_get1_session(pair.client);
            ASSERT_NE(first, nullptr) << c.name;
            EXPECT_EQ(SSL_SESSION_has_ticket(first), 0) << c.name << ": a ticket was issued";
            // Ended in order: OpenSSL offers no session of a connection that was cut off.
            SSL_shutdown(pair.client);
            SSL_shutdown(pair.service);
        }
        MemoryPair again(channel, listener);
        ASSERT_EQ(SSL_set_session(again.client, first), 1);
        // SSL_set_session holds its own reference, so the one from the first connection can be
        // released here.
        SSL_SESSION_free(first);
        // Offering an old session must not break the connection: the service has to ignore it and
        // do a full hand-shake. The cases with client certificates matter here, as an OpenSSL
        // server that verifies clients and has no session ID context ends such a hand-shake with
        // an error when it tries to resume.
        EXPECT_TRUE(again.handshake())
            << c.name << ": " << ERR_reason_error_string(ERR_peek_error());
        EXPECT_EQ(SSL_session_reused(again.client), 0) << c.name;
    }
}

TEST_F(TlsTest, SaysWhenThePeerSpeaksNoTls) {
    SocketPair sockets;
    asio::ip::tcp::socket& socket = sockets.client;
    asio::ip::tcp::socket& plain = sockets.service;
    // What a plain listener answers to bytes it cannot read: a failure frame.
    const std::string frame = std::string("VQ\x01\x03", 4) + std::string(12, '\0');
    // The 16 bytes fit into the socket's buffer, so this blocking write returns before anyone
    // reads. The client then finds them where the service's first TLS record should be, and "V" is
    // not a record type of TLS.
    asio::write(plain, asio::buffer(frame));
    socket.non_blocking(true);
    End tls(client(pki_.caFile), socket.native_handle(), true, "localhost");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Only the client is stepped, since the other side has said all it is going to say.
    while (!tls.done() && std::chrono::steady_clock::now() < deadline) {
        tls.step();
    }
    EXPECT_EQ(tls.failure.rfind("the peer does not speak TLS (a plain tcp: listener?)", 0), 0u)
        << tls.failure;
}

TEST_F(TlsTest, CarriesGatheredBuffersOfManyRecordsWhole) {
    SocketPair sockets;
    asio::ip::tcp::socket& clientSocket = sockets.client;
    asio::ip::tcp::socket& serviceSocket = sockets.service;
    clientSocket.non_blocking(true);
    serviceSocket.non_blocking(true);
    TlsLink sender(client(pki_.caFile), clientSocket.native_handle(), TlsLink::Side::client,
                   "localhost");
    TlsLink receiver(service(pki_.service), serviceSocket.native_handle(), TlsLink::Side::server);
    const std::string header(16, 'h');
    // The body has 3145728 bytes and a TLS record holds at most 16384, so it takes at least 192
    // records. With the 16 bytes of the header and the 3 of "abc", 3145747 bytes are expected.
    std::string body(3 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        // i * 7 alone would repeat every 256 bytes. Adding i / 4096 makes neighbouring blocks
        // differ: byte 0 is 0 and byte 4096 is 1. A block that was lost, repeated or swapped with
        // its neighbour then shows in the comparison.
        body[i] = static_cast<char>(i * 7 + i / 4096);
    }
    const std::string expected = header + "abc" + body;
    // The buffers only point to the bytes, so header and body have to stay unchanged until the
    // last one is sent.
    std::vector<asio::const_buffer> parts = {asio::buffer(header), asio::buffer("abc", 3),
                                             asio::buffer(body)};
    std::string received;
    bool senderReady = false;
    bool receiverReady = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        if (!senderReady) {
            // handshake returns an error code, which is false once it is done. Until then the next
            // round calls it again.
            senderReady = !sender.handshake();
        } else if (asio::buffer_size(parts) != 0) {
            // The link may take fewer bytes than it was offered, across the borders of the parts,
            // so what remains is worked out below.
            std::size_t written = sender.writeSome(parts, error);
            ASSERT_TRUE(!error || error == asio::error::would_block) << error.message();
            for (asio::const_buffer& part : parts) {
                // Drops the bytes already sent from the front. If 20 were written, the header
                // gives up 16, "abc" 3 and the body 1. Parts that are used up stay in the list
                // with size 0.
                const std::size_t taken = std::min(written, part.size());
                part += taken;
                written -= taken;
            }
        }
        if (!receiverReady) {
            receiverReady = !receiver.handshake();
            continue;
        }
        // Reads until nothing is left, which makes room in the socket's buffers for the sender's
        // next write. The loop ends with would_block, the only error that the assertion lets
        // through.
        do {
            char buffer[100000];
            const std::size_t got = receiver.readSome(buffer, sizeof buffer, error);
            ASSERT_TRUE(!error || error == asio::error::would_block) << error.message();
            received.append(buffer, got);
        } while (!error);
    }
    EXPECT_EQ(received.size(), expected.size());
    // Compared as a bool, because EXPECT_EQ would print both texts of three megabytes on a
    // difference.
    EXPECT_TRUE(received == expected);
}

// The channel's socket blocks, with a receive timeout: the hand-shake and the reads not asked to
// wait go on as on a non-blocking socket; a read asked to wait takes bytes that come later in the
// one call, and reports would_block once the timeout passed without bytes.
TEST_F(TlsTest, OnABlockingSocketOnlyAReadAskedToWaitWaits) {
    SocketPair sockets;
    asio::ip::tcp::socket& clientSocket = sockets.client;
    asio::ip::tcp::socket& serviceSocket = sockets.service;
    // Only the service's socket is made non-blocking. The client's socket stays as it was created
    // and blocks.
    serviceSocket.non_blocking(true);
    const auto boundReceives = [&clientSocket](std::chrono::milliseconds bound) {
        timeval value{};
        // Splits the bound into whole seconds and microseconds: 200 ms become 0 s and 200000 µs,
        // and 60 s become 60 s and 0 µs. The bound is set on the socket itself, so it also holds
        // for the link that uses the same handle.
        value.tv_sec = static_cast<time_t>(bound.count() / 1000);
        value.tv_usec = static_cast<suseconds_t>(bound.count() % 1000 * 1000);
        return ::setsockopt(clientSocket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &value,
                            sizeof value);
    };
    // A receive that waited where it must not would hold the test for a minute.
    ASSERT_EQ(boundReceives(std::chrono::seconds(60)), 0);
    TlsLink channel(client(pki_.caFile), clientSocket.native_handle(), TlsLink::Side::client,
                    "localhost");
    TlsLink service(this->service(pki_.service), serviceSocket.native_handle(),
                    TlsLink::Side::server);
    const auto started = std::chrono::steady_clock::now();
    bool channelReady = false;
    bool serviceReady = false;
    while (!(channelReady && serviceReady) &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
        for (auto [link, ready] : {std::pair{&channel, &channelReady}, {&service, &serviceReady}}) {
            if (!*ready) {
                // The channel has to return would_block here even though its socket blocks. The
                // service answers only when this same thread steps it, so a waiting receive would
                // get nothing until its bound ran out.
                const std::error_code error = link->handshake();
                ASSERT_TRUE(!error || error == asio::error::would_block) << error.message();
                *ready = !error;
            }
        }
    }
    ASSERT_TRUE(channelReady && serviceReady);
    char buffer[64];
    std::error_code error;
    // The argument that asks for waiting is left out. Nothing has been sent after the hand-shake,
    // so the read has to come back at once without bytes.
    EXPECT_EQ(channel.readSome(buffer, sizeof buffer, error), 0u);
    EXPECT_EQ(error, asio::error::would_block);
    // A single receive that waited would have taken the full 60 seconds, so a total below 30 shows
    // that none did.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

    // The answer has to come from another thread, since this one is inside the read at that time.
    // The delay of 100 ms lets the read begin first, and it is far below the bound of 60 seconds.
    std::thread answer([&service] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::error_code ignored;
        service.writeSome("answer", 6, ignored);
    });
    const std::size_t got = channel.readSome(buffer, sizeof buffer, error, true);
    // Joined before the next ASSERT, which may leave the function: destroying a thread that is
    // still joinable ends the program.
    answer.join();
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(std::string(buffer, got), "answer");

    ASSERT_EQ(boundReceives(std::chrono::milliseconds(200)), 0);
    const auto waitStarted = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.readSome(buffer, sizeof buffer, error, true), 0u);
    EXPECT_EQ(error, asio::error::would_block);
    // The bound is 200 ms. Asking for 150 leaves room for timers that are not exact and still
    // tells a wait from an immediate return.
    EXPECT_GE(std::chrono::steady_clock::now() - waitStarted, std::chrono::milliseconds(150));
}

TEST_F(TlsTest, SaysWhichFileCannotBeUsedWithoutShowingKeys) {
    // A key encrypted with a passphrase: refused, and nothing asks for the passphrase.
    const std::string encrypted = dir_.path() + "/encrypted.key";
    {
        std::FILE* in = std::fopen(pki_.client.key.c_str(), "rb");
        // The client's key is stored without a passphrase, so no callback is needed to read it.
        EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
        std::fclose(in);
        std::FILE* out = std::fopen(encrypted.c_str(), "wb");
        // With no callback given, OpenSSL takes the last argument as the passphrase, a text that
        // ends in a null byte. The parameter is a plain void pointer, hence the cast.
        PEM_write_PrivateKey(out, key, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                             const_cast<char*>("pass-phrase"));
        std::fclose(out);
        EVP_PKEY_free(key);
    }
    const std::string notPem = dir_.write("not.pem", "hello\n");
    const std::string missing = dir_.path() + "/missing.pem";
    // The service's key with modes that let others read or change it.
    const auto keyWithMode = [this](const char* name, mode_t mode) {
        const std::string path = dir_.path() + "/" + name;
        // A copy of a key that is valid and belongs to the certificate, so its mode is the only
        // reason left to refuse it. The mode is set after copying and is therefore exact, whatever
        // the umask.
        std::filesystem::copy_file(pki_.service.key, path);
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string readable = keyWithMode("readable.key", 0644);
    const std::string groupWritable = keyWithMode("group-writable.key", 0660);
    // Each case has one thing wrong and the rest in order, so the text can be about that one file
    // only. Where the detail after the colon comes from OpenSSL, the expected text stops before
    // it.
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
        {"service key others may read",
         true,
         {"", pki_.service.certificate, readable},
         "the key file " + readable +
             " may be read or changed by others (mode 0644); allow its owner alone (chmod 600), "
             "or, owned by root, its group to read it (chmod 640)"},
        {"service key its group may change",
         true,
         {"", pki_.service.certificate, groupWritable},
         "the key file " + groupWritable + " may be read or changed by others (mode 0660)"},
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
        // The service's files are passed in another order than the client's: certificate, key and
        // then the client CA, which the table keeps in its first field.
        const TlsContext context =
            c.server ? makeServerContext({c.files.certificateFile, c.files.keyFile, c.files.caFile},
                                         fault)
                     : makeClientContext(c.files, fault);
        EXPECT_FALSE(context) << c.name;
        EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << c.name << ": " << fault;
        // The text may name files but must contain neither the header line of a PEM key nor the
        // passphrase of the encrypted one.
        EXPECT_EQ(fault.find("PRIVATE KEY"), std::string::npos) << c.name;
        EXPECT_EQ(fault.find("pass-phrase"), std::string::npos) << c.name;
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Security
