// The access file's say over one connection: its credential, its requests and its operator's
// requests, with and without a file, and after the file changed.
#include "server/AccessGate.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using Server::AccessGate;

// Sets the user name alone, so two gates opened with different names differ in nothing else about
// their peer.
Security::PeerIdentity user(const std::string& name) {
    Security::PeerIdentity peer;
    peer.user = name;
    return peer;
}

TEST(AccessGateTest, RequestsOutsideTheEntryAreAnsweredWithTheirRefusal) {
    const TempDir dir;
    const Security::AccessControl control(
        dir.write("access", "user:alice orders * putEvents,getEvents,getStatus\n"));
    AccessGate gate;
    gate.open(&control, user("alice"));
    // Opened with an access file the gate is guarded; opened with a null pointer, as in the last
    // test here, it is not. Nothing below means much without this, hence the assertion that stops
    // the test.
    ASSERT_TRUE(gate.guarded());
    // admit() answers with the refusal, so an empty result means the connection may stay. The same
    // sense holds for refuseRequest() and refusal().
    EXPECT_FALSE(gate.admit());
    const struct {
        const char* headers;
        int code; // 0: passes the gate
        const char* operation;
        const char* serverId;
        const char* text;
    } cases[] = {
        {"Operation-Name=putEvents\r\nServer-ID=orders\r\nClient-ID=c\r\n\r\n", 0, "", "", ""},
        {"Operation-Name=getStatus\r\nServer-ID=billing\r\n\r\n", 0, "", "", ""},
        {"Operation-Name=putEvents\r\nServer-ID=billing\r\nClient-ID=c\r\n"
         "Log-Correlation-ID=r-1\r\n\r\n",
         -3017, "putEvents", "billing", "user \"alice\" may not use server ID \"billing\""},
        {"Operation-Name=registerClient\r\nServer-ID=orders\r\nClient-ID=c\r\n\r\n", -3017,
         "registerClient", "orders", "user \"alice\" may not ask for registerClient"},
        // Left to the service, which refuses what it cannot read.
        {"Server-ID=orders\r\n\r\n", 0, "", "", ""},
        {"no header block", 0, "", "", ""},
    };
    // The entry gives alice the server ID orders and three operations. putEvents on billing fails
    // on the server ID and registerClient on orders fails on the operation, yet getStatus on
    // billing passes: the gate does not hold that operation to the entry's server ID.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        const std::optional<Service::ServedRequest> refused = gate.refuseRequest(c.headers);
        // Checked with an assertion because the fields are read through the optional next; the
        // inner block is skipped for requests that pass.
        ASSERT_EQ(refused.has_value(), c.code != 0);
        if (refused) {
            EXPECT_EQ(refused->code, c.code);
            EXPECT_EQ(refused->operation, c.operation);
            EXPECT_EQ(refused->serverId, c.serverId);
            // Both refused requests name the client c, so the table has no column for it.
            EXPECT_EQ(refused->clientId, "c");
            EXPECT_EQ(refused->text, c.text);
            // The refusal repeats the request's own correlation ID, r-1 in the billing case, and
            // leaves it empty for registerClient, which sent none.
            EXPECT_EQ(refused->correlationId,
                      std::string(c.headers).find("r-1") != std::string::npos ? "r-1" : "");
        }
    }
}

TEST(AccessGateTest, ACredentialIsAdmittedWhileTheFileHasItsEntry) {
    const TempDir dir;
    const std::string file = dir.write("access", "user:alice orders * *\n");
    // Not const, unlike in the first test, because reload() changes it further down.
    Security::AccessControl control(file);
    AccessGate alice;
    alice.open(&control, user("alice"));
    AccessGate bob;
    bob.open(&control, user("bob"));
    EXPECT_FALSE(alice.admit());
    const std::optional<Security::Refusal> refused = bob.admit();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, -3001);
    // A token that has no entry refuses the connection whatever its user.
    AccessGate withToken;
    withToken.open(&control, user("alice"));
    withToken.presentToken("t0ken");
    EXPECT_TRUE(withToken.admit());

    // Replaces the file under the same name, so alice loses her entry and bob gains one. The
    // control goes by its old entries until it is told to reload.
    dir.write("access", "user:bob orders * *\n");
    // An empty string means the new file was taken. The two gates are not opened again, so the
    // reversed answers below show that admit() looks at the control's present entries.
    ASSERT_EQ(control.reload(), "");
    EXPECT_TRUE(alice.admit()) << "turned away at its next frame";
    EXPECT_FALSE(bob.admit());
}

TEST(AccessGateTest, OperatorsRequestsNeedTheAdminRightOrTheServicesOwnUser) {
    const std::string orders = "orders";
    const std::string billing = "billing";
    AccessGate open;
    open.open(nullptr, user("alice"));
    EXPECT_FALSE(open.guarded());
    EXPECT_FALSE(open.admit());
    EXPECT_FALSE(open.refuseRequest("Operation-Name=registerClient\r\n\r\n"));
    // The argument tells whether the peer is the service's own user. With no file that alone
    // decides: true passes here, false is refused with -3017 just below.
    EXPECT_FALSE(open.adminCaller(true).refusal(&orders, nullptr));
    const std::optional<Security::Refusal> stranger =
        open.adminCaller(false).refusal(&orders, nullptr);
    ASSERT_TRUE(stranger);
    EXPECT_EQ(stranger->code, -3017);
    EXPECT_NE(stranger->text.find("open only to the user the service runs as"), std::string::npos);
    // Being refused an operator's request does not hide anything when there is no file: the same
    // kind of caller still sees billing.
    EXPECT_TRUE(open.adminCaller(false).sees(billing, "c"));

    const TempDir dir;
    const Security::AccessControl control(
        dir.write("access", "user:alice orders * admin\nuser:bob orders * putEvents\n"));
    AccessGate alice;
    alice.open(&control, user("alice"));
    // The file decides, whoever the peer is.
    const Server::Admin::Caller admin = alice.adminCaller(false);
    EXPECT_FALSE(admin.refusal(&orders, nullptr));
    // The admin right reaches no further than the server IDs of its entry: orders passes, billing
    // is refused and is not seen either.
    EXPECT_TRUE(admin.refusal(&billing, nullptr));
    EXPECT_TRUE(admin.sees(orders, "c"));
    EXPECT_FALSE(admin.sees(billing, "c"));
    AccessGate bob;
    bob.open(&control, user("bob"));
    // Being the service's own user does not help once a file is present: bob's entry lacks the
    // admin right, so he is refused even on orders.
    EXPECT_TRUE(bob.adminCaller(true).refusal(&orders, nullptr));
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
