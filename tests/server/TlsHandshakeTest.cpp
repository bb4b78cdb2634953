// The TLS hand-shake of a connection on a tls: listener, on a real loopback connection with a
// client in a thread of the test: each of its ends, and the refusal kept for its end.
#include "server/TlsHandshake.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "security/Tls.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using Server::TlsHandshake;

// What one hand-shake reported. Each callback in run() fills its own field and adds one to
// outcomes, so a test that finds its field set and outcomes at 1 knows that no other callback
// came.
struct Ends {
    int outcomes = 0;
    std::optional<Security::PeerIdentity> done;
    bool plainFrame = false;
    std::string failed;
    bool ended = false;
};

class TlsHandshakeTest : public ::testing::Test {
protected:
    // Accepts one connection, runs its hand-shake until it ends one way or another, while
    // @p client acts on the other end in a thread of its own (and keeps it open until then).
    Ends run(const Server::ServerSecurity& security,
             const std::function<void(asio::ip::tcp::socket&)>& client) {
        asio::io_context io;
        // Port 0 lets the system pick a free port, which local_endpoint() then tells the client.
        // Connecting before accept() works on one thread because the listening socket's backlog
        // completes the connection.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket peer(io);
        peer.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket accepted = acceptor.accept();
        // release() gives up the descriptor without closing it, so that only the new socket owns
        // and closes it.
        TlsHandshake::Socket socket(io, asio::generic::stream_protocol(AF_INET, IPPROTO_TCP),
                                    accepted.release());
        // Synchronous reads and writes then fail with would_block instead of holding up the thread
        // that runs io, which would also defeat the time limit of run_for().
        socket.non_blocking(true);
        Ends ends;
        // The callbacks reach ends and io by reference: both are declared earlier and so outlive
        // the hand-shake. io.stop() makes run_for() return once the callback's handler is over.
        TlsHandshake handshake(socket, {[&](Security::PeerIdentity identity) {
                                            ends.done = std::move(identity);
                                            ++ends.outcomes;
                                            io.stop();
                                        },
                                        [&] {
                                            ends.plainFrame = true;
                                            ++ends.outcomes;
                                            io.stop();
                                        },
                                        [&](const std::string& why) {
                                            ends.failed = why;
                                            ++ends.outcomes;
                                            io.stop();
                                        },
                                        [&] {
                                            ends.ended = true;
                                            ++ends.outcomes;
                                            io.stop();
                                        }});
        std::promise<void> finished;
        std::thread thread([&peer, &client, over = finished.get_future()] {
            client(peer);
            over.wait();
        });
        handshake.start(security, std::make_shared<int>());
        // Bounds a hand-shake that never ends: outcomes is then still 0 and the check after the
        // join fails.
        io.run_for(std::chrono::seconds(10));
        // Must come before join(): the thread waits for this promise once its client is done, and
        // would never finish without it.
        finished.set_value();
        thread.join();
        EXPECT_EQ(ends.outcomes, 1) << "one end only";
        return ends;
    }

    Server::ServerSecurity security(bool clientCertificates) {
        return Server::ServerSecurity({"", pki_.service.certificate, pki_.service.key,
                                       clientCertificates ? pki_.caFile : ""});
    }

    // A TLS client over @p socket, with the client certificate or without one.
    std::function<void(asio::ip::tcp::socket&)> tlsClient(bool certificate) {
        // Uses pki_ through this, so it must run while the fixture lives. It returns nothing, as
        // ASSERT_TRUE requires; a failed assertion leaves only this function, and run() still goes
        // on to its end.
        return [this, certificate](asio::ip::tcp::socket& socket) {
            std::string fault;
            const Security::TlsContext context = Security::makeClientContext(
                {pki_.caFile, certificate ? pki_.client.certificate : "",
                 certificate ? pki_.client.key : ""},
                fault);
            ASSERT_TRUE(context) << fault;
            Security::TlsLink link(context, socket.native_handle(), Security::TlsLink::Side::client,
                                   "localhost");
            // The link asks never to wait: the client waits for the socket between its steps.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Any result but would_block ends the loop, success and failure alike: the tests read
            // the verdict from the server's side, in Ends. The direction matters, since waiting to
            // read while the link has bytes to send would stall both ends, and waiting to write
            // when it needs bytes would return at once and spin.
            while (link.handshake() == asio::error::would_block &&
                   std::chrono::steady_clock::now() < deadline) {
                std::error_code ignored;
                socket.wait(link.wantsWrite() ? asio::socket_base::wait_write
                                              : asio::socket_base::wait_read,
                            ignored);
            }
        };
    }

    TempDir dir_;
    // Built from dir_.path(), so dir_ must stay declared first; the directory is then also
    // destroyed last.
    TestCertificates pki_{dir_.path()};
};

TEST_F(TlsHandshakeTest, EndsWithTheLinkAndTheClientCertificateItShowed) {
    const Server::ServerSecurity withClientCa = security(true);
    const Ends ends = run(withClientCa, tlsClient(true));
    ASSERT_TRUE(ends.done) << ends.failed;
    EXPECT_EQ(ends.done->certificateSubject, pki_.client.subject);
    EXPECT_EQ(ends.done->certificateFingerprint, pki_.client.fingerprint);

    const Server::ServerSecurity withoutClientCa = security(false);
    const Ends anonymous = run(withoutClientCa, tlsClient(false));
    ASSERT_TRUE(anonymous.done) << anonymous.failed;
    // A client that shows no certificate still completes the hand-shake, with an absent subject.
    EXPECT_FALSE(anonymous.done->certificateSubject);
}

TEST_F(TlsHandshakeTest, TellsAPlainFrameAFailureAndAPeerThatWent) {
    const Server::ServerSecurity listener = security(true);
    // The socket stays open after the write, so the bytes sent decide the end, not a close.
    const Ends plain = run(listener, [](asio::ip::tcp::socket& socket) {
        asio::write(socket, asio::buffer(frameBytes(1, 1, 0, 0, 0)));
    });
    EXPECT_TRUE(plain.plainFrame);
    EXPECT_FALSE(plain.done);

    const Ends notTls = run(listener, [](asio::ip::tcp::socket& socket) {
        asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    });
    EXPECT_NE(notTls.failed, "");
    EXPECT_FALSE(notTls.done);

    const Ends gone = run(listener, [](asio::ip::tcp::socket& socket) { socket.close(); });
    EXPECT_TRUE(gone.ended);
    EXPECT_FALSE(gone.done);
}

TEST_F(TlsHandshakeTest, ARefusalKeptForItsEndIsTheLastOneDecided) {
    asio::io_context io;
    TlsHandshake::Socket socket(io);
    // No hand-shake is started, so the empty callbacks are never called and the socket needs no
    // connection.
    TlsHandshake handshake(socket, {});
    EXPECT_FALSE(handshake.takeRefusal());
    handshake.deferRefusal(-3001, "first");
    // Replaces the first refusal instead of queueing behind it, which is why a single take leaves
    // nothing.
    handshake.deferRefusal(-3002, "second");
    const std::optional<std::pair<int, std::string>> refusal = handshake.takeRefusal();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->first, -3002);
    EXPECT_EQ(refusal->second, "second");
    EXPECT_FALSE(handshake.takeRefusal()) << "taken once";
    EXPECT_FALSE(handshake.started());
    EXPECT_EQ(handshake.link(), nullptr);
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
