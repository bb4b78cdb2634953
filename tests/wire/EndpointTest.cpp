/*
 * Parses endpoint texts with parseEndpoint, which returns whether the text is valid and fills
 * either the Endpoint or a fault message. Accepted texts are checked by their fields and, for
 * addresses and paths, by text(), which must give back the same spelling. Refused texts are
 * checked by their message, since that is what explains the refusal. The unix: form depends on the
 * platform, so one of its two tests skips itself on each.
 */
#include "wire/Endpoint.h"

#include <gtest/gtest.h>

namespace Velmora::Net::VmQuorvane::Wire {
namespace {

TEST(EndpointTest, ReadsEachKind) {
    Endpoint endpoint;
    std::string fault;
    ASSERT_TRUE(parseEndpoint("embedded", endpoint, fault));
    EXPECT_EQ(endpoint.kind, Endpoint::Kind::embedded);

    ASSERT_TRUE(parseEndpoint("tcp:127.0.0.1:7000", endpoint, fault));
    EXPECT_EQ(endpoint.kind, Endpoint::Kind::tcp);
    EXPECT_EQ(endpoint.host, "127.0.0.1");
    EXPECT_EQ(endpoint.port, 7000);

    EXPECT_FALSE(endpoint.tls);

    // The brackets keep the colons of an IPv6 address apart from the one before the port. The host
    // is stored without them, so text() has to put them back. Port 0 is valid.
    ASSERT_TRUE(parseEndpoint("tcp:[::1]:0", endpoint, fault));
    EXPECT_EQ(endpoint.host, "::1");
    EXPECT_EQ(endpoint.text(), "tcp:[::1]:0");

    ASSERT_TRUE(parseEndpoint("tls:q1.example.net:7443", endpoint, fault));
    EXPECT_EQ(endpoint.kind, Endpoint::Kind::tcp);
    // TLS is a flag on the tcp kind, not a kind of its own, so code that switches on kind must
    // also look at tls.
    EXPECT_TRUE(endpoint.tls);
    EXPECT_EQ(endpoint.host, "q1.example.net");
    EXPECT_EQ(endpoint.port, 7443);
    EXPECT_EQ(endpoint.text(), "tls:q1.example.net:7443");
    ASSERT_TRUE(parseEndpoint("tls:[::1]:7443", endpoint, fault));
    EXPECT_EQ(endpoint.text(), "tls:[::1]:7443");
}

TEST(EndpointTest, SaysWhyATextIsNoEndpoint) {
    // Prefixes are case-sensitive, and 65536 is one past the largest port. In "tcp:7000" the
    // number stands alone, so it counts as a missing part, not as a port.
    const struct {
        const char* text;
        const char* fault;
    } cases[] = {
        {"", "endpoint \"\": expected embedded, unix:PATH, tcp:HOST:PORT or tls:HOST:PORT"},
        {"Embedded",
         "endpoint \"Embedded\": expected embedded, unix:PATH, tcp:HOST:PORT or tls:HOST:PORT"},
        {"tls:7443", "endpoint \"tls:7443\" needs a host and a port: tls:HOST:PORT"},
        {"tcp:7000", "endpoint \"tcp:7000\" needs a host and a port: tcp:HOST:PORT"},
        {"tcp:host:", "endpoint \"tcp:host:\" needs a host and a port: tcp:HOST:PORT"},
        {"tcp:[]:1", "endpoint \"tcp:[]:1\" names no host"},
        {"tcp:h:65536", "endpoint \"tcp:h:65536\": the port must be a number from 0 to 65535"},
        {"tcp:h:12x", "endpoint \"tcp:h:12x\": the port must be a number from 0 to 65535"},
    };
    for (const auto& c : cases) {
        Endpoint endpoint;
        std::string fault;
        EXPECT_FALSE(parseEndpoint(c.text, endpoint, fault)) << c.text;
        EXPECT_EQ(fault, c.fault);
    }
}

TEST(EndpointTest, ReadsUnixSocketPaths) {
#if defined(_WIN32)
    // GTEST_SKIP returns from the test, so the code below is still compiled on Windows but does
    // not run.
    GTEST_SKIP() << "Unix sockets are not offered on Windows";
#endif
    Endpoint endpoint;
    std::string fault;
    ASSERT_TRUE(parseEndpoint("unix:/run/q.sock", endpoint, fault));
    EXPECT_EQ(endpoint.kind, Endpoint::Kind::unixSocket);
    EXPECT_EQ(endpoint.path, "/run/q.sock");
    EXPECT_EQ(endpoint.text(), "unix:/run/q.sock");

    EXPECT_FALSE(parseEndpoint("unix:", endpoint, fault));
    EXPECT_EQ(fault, "endpoint \"unix:\" names no socket path");
    // The slash and 200 letters make 201 bytes, well over the limit of 107.
    EXPECT_FALSE(parseEndpoint("unix:/" + std::string(200, 'x'), endpoint, fault));
    EXPECT_NE(fault.find("a socket path holds at most 107 bytes"), std::string::npos) << fault;
}

TEST(EndpointTest, SaysThatUnixSocketsAreNotAvailableOnWindows) {
#if !defined(_WIN32)
    GTEST_SKIP() << "Unix sockets are offered here";
#endif
    Endpoint endpoint;
    std::string fault;
    EXPECT_FALSE(parseEndpoint("unix:/run/q.sock", endpoint, fault));
    EXPECT_EQ(fault, "endpoint \"unix:/run/q.sock\": unix: sockets are not available on Windows; "
                     "use tcp:HOST:PORT");
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Wire
