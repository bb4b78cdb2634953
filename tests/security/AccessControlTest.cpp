/*
 * Checks who may connect and what each connection may ask for, using access files written to a
 * temporary directory. An AccessControl holds the entries of one file, and each ConnectionAccess
 * judges one peer against them. Both admit() and check() return an optional Refusal, where an
 * empty one means allowed, so EXPECT_FALSE stands for permission. The reload test keeps its
 * connections while the file changes beneath them.
 */
#include "security/AccessControl.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace Velmora::Net::VmQuorvane::Security {
namespace {

// Builds a file line that holds the SHA-256 digest of the token, not the token. Each byte becomes
// two lowercase digits, high half first: 0x3f gives "3f".
std::string tokenEntry(const std::string& token, const std::string& rest) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string line = "token-sha256:";
    for (const std::uint8_t byte : sha256(token)) {
        line += hex[byte >> 4];
        line += hex[byte & 0xf];
    }
    return line + " " + rest + "\n";
}

PeerIdentity user(const std::string& name) {
    PeerIdentity peer;
    peer.user = name;
    return peer;
}

TEST(AccessControlTest, AdmitsAndChecksByTheEntryOfTheConnection) {
    const Testing::TempDir dir;
    const AccessControl control(dir.write("access", "user:alice orders * putEvents,getEvents\n" +
                                                        tokenEntry("t0ken", "billing * *")));
    ConnectionAccess alice(control, user("alice"));
    EXPECT_FALSE(alice.admit());
    const std::string orders = "orders";
    const std::string billing = "billing";
    const std::string client = "c";
    EXPECT_FALSE(alice.check("putEvents", &orders, &client));
    const std::optional<Refusal> otherServer = alice.check("putEvents", &billing, &client);
    ASSERT_TRUE(otherServer);
    EXPECT_EQ(otherServer->code, -3017);
    EXPECT_EQ(otherServer->text, "user \"alice\" may not use server ID \"billing\"");
    const std::optional<Refusal> operation = alice.check("registerClient", &orders, &client);
    ASSERT_TRUE(operation);
    EXPECT_EQ(operation->text, "user \"alice\" may not ask for registerClient");

    // A token names the connection, whatever its user.
    alice.presentToken("t0ken");
    EXPECT_FALSE(alice.check("registerClient", &billing, &client));
    EXPECT_EQ(alice.check("getEvents", &orders, &client)->text,
              "the token presented may not use server ID \"orders\"");

    ConnectionAccess wrongToken(control, user("alice"));
    // An unknown token is refused even though alice has an entry of her own; there is no falling
    // back to the user. The refusal must not repeat the token.
    wrongToken.presentToken("t0ken-not");
    const std::optional<Refusal> refused = wrongToken.admit();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, -3001);
    EXPECT_EQ(refused->text, "the service admits no connection with the token presented: its "
                             "access file has no entry for it");
    EXPECT_EQ(refused->text.find("t0ken-not"), std::string::npos);

    ConnectionAccess nobody(control, PeerIdentity{});
    ASSERT_TRUE(nobody.admit());
    EXPECT_EQ(nobody.admit()->text,
              "the service admits only the credentials of its access file, and this connection "
              "shows none (a client certificate, a token or a Unix user)");
}

TEST(AccessControlTest, AReloadKeepsWhatTheNewFileAllowsAndAFaultyFileChangesNothing) {
    const Testing::TempDir dir;
    const std::string path = dir.write("access", "user:alice * * *\nuser:bob * * *\n");
    AccessControl control(path);
    ConnectionAccess alice(control, user("alice"));
    ConnectionAccess bob(control, user("bob"));
    ConnectionAccess carol(control, user("carol"));
    EXPECT_FALSE(alice.admit());
    EXPECT_FALSE(bob.admit());
    EXPECT_TRUE(carol.admit());

    const std::uint64_t before = control.generation();
    dir.write("access", "user:alice * * *\nuser:bob\n");
    EXPECT_EQ(control.reload(), path + ":2: expected CREDENTIAL SERVER-IDS CLIENT-IDS OPERATIONS, "
                                       "found 1 fields");
    EXPECT_EQ(control.generation(), before);
    EXPECT_FALSE(bob.admit());

    dir.write("access", "user:alice orders * *\nuser:carol * * *\n");
    // An empty string means the reload succeeded. The existing connections follow the new file
    // without being rebuilt: alice is narrowed to "orders" and carol gets in.
    EXPECT_EQ(control.reload(), "");
    EXPECT_NE(control.generation(), before);
    const std::string orders = "orders";
    const std::string billing = "billing";
    EXPECT_FALSE(alice.check("getEvents", &orders, nullptr));
    EXPECT_EQ(alice.check("getEvents", &billing, nullptr)->code, -3017);
    const std::optional<Refusal> dropped = bob.check("getEvents", &orders, nullptr);
    ASSERT_TRUE(dropped);
    // Bob's entry is gone, so check() refuses him with the code of a failed admission, not the
    // -3017 of a server ID out of bounds.
    EXPECT_EQ(dropped->code, -3001);
    EXPECT_FALSE(carol.admit());

    // A missing file makes the constructor throw, whereas a faulty file at reload() is reported in
    // the returned text.
    EXPECT_THROW(AccessControl(dir.path() + "/missing"), std::runtime_error);
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Security
