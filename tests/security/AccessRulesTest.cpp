/*
 * Turns access rules text into entries, looks up the entry for a peer and asks it about an
 * operation and the IDs it touches. The helpers build peers that carry one credential, and the
 * table tests run a list of requests or texts against the rules. A lookup has three outcomes: no
 * entry at all, an entry whose refusal is empty and so allows the request, or an entry that gives
 * the reason as text. The faults of parsing and loading are compared as text too, as an operator
 * would read them.
 */
#include "security/AccessRules.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace Velmora::Net::VmQuorvane::Security {
namespace {

// SHA-256 of "s3cret-token", as sha256sum prints it.
constexpr const char* tokenHex = "a81e611a041b13f078bf8ebe5dab4d4fd63fcc5594661c918bec093a2f416a7e";

// The peer carries the digest of the token, which is also what a token-sha256 entry holds, so the
// plain text is needed on neither side of the comparison.
PeerIdentity withToken(const std::string& token) {
    PeerIdentity peer;
    peer.token = sha256(token);
    return peer;
}

PeerIdentity withUser(const std::string& user) {
    PeerIdentity peer;
    peer.user = user;
    return peer;
}

// The fingerprint is given as plain lower-case hex, without colons. An entry may be written
// differently and still has to match this form.
PeerIdentity withCertificate(const std::string& subject, const std::string& fingerprint) {
    PeerIdentity peer;
    peer.certificateSubject = subject;
    peer.certificateFingerprint = fingerprint;
    return peer;
}

std::string hexOf(const Sha256Digest& digest) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        // The high four bits come first: the byte 0xa8 gives 10, then 8, and so "a8". A digest of
        // 32 bytes becomes 64 lower-case digits, the length that the token-sha256 entries need.
        text += hex[byte >> 4];
        text += hex[byte & 0xf];
    }
    return text;
}

AccessRules parsed(const std::string& text) {
    std::string fault;
    std::optional<AccessRules> rules = AccessRules::parse(text, "access", fault);
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that has one. After a fault the test is marked as failed and goes on with empty
    // rules.
    EXPECT_TRUE(rules) << fault;
    return rules ? std::move(*rules) : AccessRules();
}

TEST(AccessRulesTest, FindsTheEntryOfEachKindOfCredential) {
    const std::string fingerprint(64, 'a');
    // The text mixes the forms that the parser has to take: a comment, an empty line, a line
    // ending in CR LF, runs of blanks and tabs between fields, blanks before an entry, a quoted
    // subject with a blank in it, and a fingerprint with capitals and a colon.
    const AccessRules rules = parsed(
        "# who may do what\n"
        "\n"
        "token-sha256:" +
        hexOf(sha256("s3cret-token")) +
        "  orders  *  *\r\n"
        "cert-subject:\"CN=worker 1,O=Example\"  billing,audit-*  worker-*  putEvents,getEvents\n"
        "cert-sha256:" +
        std::string(32, 'A') + ":" + std::string(32, 'a') +
        " * * getStatus\n"
        "   user:alice\t*\talice-*\t*\n");
    // Six lines give four entries, since the comment and the empty line don't count.
    EXPECT_EQ(rules.size(), 4u);

    // The wrong token differs from the right one in the case of its last letter alone, which is
    // enough for another digest. Certificates with the fingerprint "00" are found by their
    // subject, as no entry lists that fingerprint. The subject's entry names putEvents and
    // getEvents only, yet isRegistered is allowed for worker-1 and refused for boss because of the
    // client ID, not because of the operation.
    const struct {
        const char* name;
        PeerIdentity peer;
        const char* operation;
        std::string serverId;
        std::string clientId;
        const char* refusal; // nullptr: no entry; "": allowed
    } cases[] = {
        {"token allowed", withToken("s3cret-token"), "registerClient", "orders", "any", ""},
        {"token, other server ID", withToken("s3cret-token"), "getEvents", "billing", "c",
         "may not use server ID \"billing\""},
        {"wrong token", withToken("s3cret-tokeN"), "getEvents", "orders", "c", nullptr},
        {"subject, prefix server ID", withCertificate("CN=worker 1,O=Example", "00"), "putEvents",
         "audit-7", "worker-3", ""},
        {"subject, operation not listed", withCertificate("CN=worker 1,O=Example", "00"),
         "registerClient", "billing", "worker-1", "may not ask for registerClient"},
        {"subject, client ID outside the prefix", withCertificate("CN=worker 1,O=Example", "00"),
         "getEvents", "billing", "boss", "may not use client ID \"boss\""},
        {"fingerprint written with colons and capitals", withCertificate("CN=x", fingerprint),
         "getStatus", "", "", ""},
        {"unknown certificate", withCertificate("CN=x", std::string(64, 'b')), "getStatus", "", "",
         nullptr},
        {"user", withUser("alice"), "getSharedClients", "S", "alice-1", ""},
        {"user, client ID of another", withUser("alice"), "getEvents", "S", "bob",
         "may not use client ID \"bob\""},
        {"subject asks whether an ID it may use is registered",
         withCertificate("CN=worker 1,O=Example", "00"), "isRegistered", "billing", "worker-1", ""},
        {"subject asks about an ID it may not use", withCertificate("CN=worker 1,O=Example", "00"),
         "isRegistered", "billing", "boss", "may not use client ID \"boss\""},
        {"unknown user", withUser("bob"), "getStatus", "", "", nullptr},
        {"nobody", PeerIdentity{}, "getStatus", "", "", nullptr},
    };
    for (const auto& c : cases) {
        const Grant* grant = rules.find(c.peer);
        if (c.refusal == nullptr) {
            EXPECT_EQ(grant, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(grant, nullptr) << c.name;
        // The IDs go in by address, so that a null pointer can stand for an ID the request does
        // not carry.
        EXPECT_EQ(grant->refusal(c.operation, &c.serverId, &c.clientId), c.refusal) << c.name;
    }
}

TEST(AccessRulesTest, GoesByTheMostExplicitCredential) {
    // Every peer in this test has the user alice, who has an entry of her own. A null result
    // therefore shows that the lookup stopped at the token or the certificate and did not fall
    // back to the user.
    const AccessRules rules =
        parsed("user:alice * * *\ncert-subject:CN=a * * *\ntoken-sha256:" + std::string(64, '0') +
               " * * *\n");
    PeerIdentity peer = withUser("alice");
    EXPECT_NE(rules.find(peer), nullptr);
    // A token that matches nothing is refused, even though the user alone would be allowed.
    peer.token = sha256("not listed");
    EXPECT_EQ(rules.find(peer), nullptr);
    // So is a certificate without an entry: the connection came with it, not as the user.
    PeerIdentity certified = withCertificate("CN=b", std::string(64, 'c'));
    certified.user = "alice";
    EXPECT_EQ(rules.find(certified), nullptr);
}

TEST(AccessRulesTest, AnIdTheRequestDoesNotCarryIsNotChecked) {
    const AccessRules rules = parsed("user:alice orders * getStatus,registerClient\n");
    const Grant* grant = rules.find(withUser("alice"));
    ASSERT_NE(grant, nullptr);
    // The entry is limited to the server ID orders, but with no server ID in the request there is
    // nothing to compare, and the operation alone decides.
    EXPECT_EQ(grant->refusal("getStatus", nullptr, nullptr), "");
    const std::string other = "billing";
    // Each ID is checked on its own: the missing client ID does not spare the server ID from its
    // check.
    EXPECT_EQ(grant->refusal("registerClient", &other, nullptr),
              "may not use server ID \"billing\"");
}

// The operator's right is never implied: an entry that allows every client operation does not
// allow admin, and one that names admin has it on its own server IDs and client IDs only.
TEST(AccessRulesTest, AdminIsAllowedOnlyWhereItIsNamedAndOnlyOnTheEntrysIds) {
    // The entry of root joins "*" and admin in one list, which gives the client operations and the
    // operator's right together. The entry of ops has admin alone.
    const AccessRules rules =
        parsed("user:alice * * *\nuser:ops orders,audit-* * admin\nuser:root * * *,admin\n");
    const std::string orders = "orders";
    const std::string billing = "billing";
    const std::string client = "c";
    const Grant* alice = rules.find(withUser("alice"));
    const Grant* ops = rules.find(withUser("ops"));
    const Grant* root = rules.find(withUser("root"));
    ASSERT_TRUE(alice && ops && root);
    EXPECT_EQ(alice->refusal("admin", &orders, &client), "may not ask for admin");
    // The answer is the same without IDs, so the refusal comes from the operation and not from
    // what it would touch.
    EXPECT_EQ(alice->refusal("admin", nullptr, nullptr), "may not ask for admin");
    EXPECT_EQ(ops->refusal("admin", &orders, &client), "");
    EXPECT_EQ(ops->refusal("admin", &billing, &client), "may not use server ID \"billing\"");
    // The rights don't include each other in this direction: admin brings no client operation,
    // even on a server ID that the entry lists.
    EXPECT_EQ(ops->refusal("getEvents", &orders, &client), "may not ask for getEvents");
    EXPECT_EQ(root->refusal("admin", &billing, &client), "");
    // covers looks at the IDs and leaves the operation out: audit-7 falls under audit-*, and alice
    // covers billing although she may not ask for admin.
    EXPECT_TRUE(ops->covers("audit-7", "c"));
    EXPECT_FALSE(ops->covers("billing", "c"));
    EXPECT_TRUE(alice->covers("billing", "c"));
}

// The metrics right is never implied by "*" either; the operator's right includes it.
TEST(AccessRulesTest, MetricsAreAllowedOnlyWhereTheyOrAdminAreNamed) {
    const AccessRules rules = parsed("user:alice * * *\nuser:scraper * * metrics\n"
                                     "user:ops * * admin\n");
    const struct {
        const char* user;
        std::string refusal;
    } cases[] = {
        {"alice", "may not ask for metrics"},
        {"scraper", ""},
        {"ops", ""},
    };
    for (const auto& c : cases) {
        const Grant* grant = rules.find(withUser(c.user));
        ASSERT_NE(grant, nullptr) << c.user;
        EXPECT_EQ(grant->refusal("metrics", nullptr, nullptr), c.refusal) << c.user;
    }
    // The right to metrics brings no other operation with it. The entry is used without a null
    // check because the loop above has already asserted that it exists.
    EXPECT_EQ(rules.find(withUser("scraper"))->refusal("getStatus", nullptr, nullptr),
              "may not ask for getStatus");
}

TEST(AccessRulesTest, SaysWhereAndWhyAFileCannotBeRead) {
    const std::string hash = std::string(64, 'f');
    const struct {
        std::string text;
        std::string fault;
    } cases[] = {
        {"user:a * *\n", "access:1: expected CREDENTIAL SERVER-IDS CLIENT-IDS OPERATIONS, found 3 "
                         "fields"},
        {"# c\nuser:a * * * extra\n",
         "access:2: expected CREDENTIAL SERVER-IDS CLIENT-IDS OPERATIONS, found 5 fields"},
        {"cert-subject:\"CN=a * * *\n", "access:1: a double quote is not closed"},
        {"password:x * * *\n", "access:1: unknown credential \"password\"; expected "
                               "token-sha256:, cert-subject:, cert-sha256: or user:"},
        {"token-sha256:abc * * *\n",
         "access:1: token-sha256 needs the 64 hex digits of a SHA-256 digest"},
        {"cert-sha256:" + std::string(64, 'g') + " * * *\n",
         "access:1: cert-sha256 needs the 64 hex digits of a SHA-256 digest"},
        {"user: * * *\n", "access:1: user needs a name after the colon"},
        {"user:a * * putEvent\n",
         "access:1: unknown operation \"putEvent\"; expected * or a list of registerClient, "
         "unregisterClient, getSharedClients, putEvents, getEvents, getStatus, admin, metrics"},
        {"token-sha256:" + hash + " * * *\n\ntoken-sha256:" + hash + " S * *\n",
         "access:3: this credential already has an entry"},
    };
    for (const auto& c : cases) {
        std::string fault;
        EXPECT_FALSE(AccessRules::parse(c.text, "access", fault)) << c.text;
        EXPECT_EQ(fault, c.fault);
    }
    std::string fault;
    // A file that can't be opened has no line to name, so the fault gives the path and the
    // system's reason instead.
    EXPECT_FALSE(AccessRules::load("/nonexistent/access", fault));
    EXPECT_EQ(fault, "cannot read the access file /nonexistent/access: No such file or directory");
}

TEST(AccessRulesTest, LoadsAFileAndNamesItInFaults) {
    const Testing::TempDir dir;
    std::string fault;
    const std::string good = dir.write("good", "user:alice * * *\n");
    const std::optional<AccessRules> rules = AccessRules::load(good, fault);
    ASSERT_TRUE(rules) << fault;
    EXPECT_NE(rules->find(withUser("alice")), nullptr);
    const std::string bad = dir.write("bad", "user:alice * *\n");
    EXPECT_FALSE(AccessRules::load(bad, fault));
    // rfind with position 0 matches at the start only, which makes this a test for a prefix. The
    // path of the file takes the place of the name that parse is given elsewhere.
    EXPECT_EQ(fault.rfind(bad + ":1: ", 0), 0u) << fault;
}

TEST(AccessRulesTest, DescribesACredentialWithoutShowingAToken) {
    // With a token and a user both present the token is described, the same preference that the
    // lookup has. The text contains neither the token nor its digest.
    PeerIdentity peer = withToken("s3cret-token");
    peer.user = "alice";
    EXPECT_EQ(peer.describe(), "the token presented");
    EXPECT_EQ(withCertificate("CN=a,O=b", "00").describe(), "the client certificate \"CN=a,O=b\"");
    EXPECT_EQ(withUser("alice").describe(), "user \"alice\"");
    // Elsewhere sha256 makes both the entry and the peer's digest, so an error in it would cancel
    // out. This compares it with a value computed by another program.
    EXPECT_EQ(hexOf(sha256("s3cret-token")), tokenHex);
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Security
