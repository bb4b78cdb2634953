/*
 * Exercises ServiceCore directly, without a network: each test hands it a header block and a body
 * as text and checks the code, text, events or delivery of the answer. Events go from a put into
 * the queues of the other clients of the same server ID and are leased to a fetch; an
 * acknowledgement removes them, while a release or an expired lease hands them out again. Tests
 * that need other limits build a core of their own, with its cache declared after it. At the end,
 * a table of bad requests runs through one parameterised test that also checks that nothing
 * changed.
 */
#include "service/ServiceCore.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "service/model/SharedClientsDocument.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Service {

namespace FailureCode = Wire::FailureCode;
namespace {

using Headers = std::map<std::string, std::string>;

// Writes one name=value line with CRLF for each header, then an empty line: Server-ID with S
// becomes "Server-ID=S\r\n\r\n". The map puts the lines in name order, whatever order the caller
// gave. Nothing is escaped or checked, which lets the refusal table pass broken values through to
// the core.
std::string block(const Headers& headers) {
    std::string text;
    for (const auto& [name, value] : headers) {
        text += name + "=" + value + "\r\n";
    }
    return text + "\r\n";
}

Headers requestHeaders(const std::string& operation, const std::string& serverId,
                       const std::string& clientId) {
    return {{"Service-Name", "VmQRVRequest"},
            {"Operation-Name", operation},
            {"Log-Correlation-ID", "test"},
            {"Server-ID", serverId},
            {"Client-ID", clientId}};
}

// Expected answers come from the service's own writer, so these tests pin which clients are listed
// and in what order, not the document's format.
std::string document(const std::vector<std::string>& ids) {
    return writeSharedClientsDocument(ids);
}

class ServiceCoreTest : public testing::Test {
protected:
    ServedRequest call(const std::string& operation, const std::string& serverId,
                       const std::string& clientId, const std::string& body = "b") {
        return core_.handle(block(requestHeaders(operation, serverId, clientId)), body, cache_);
    }
    std::string ok(const std::string& operation, const std::string& serverId,
                   const std::string& clientId, const std::string& body = "b") {
        ServedRequest reply = call(operation, serverId, clientId, body);
        // EXPECT, not ASSERT, because the ASSERT macros need a function that returns void; a wrong
        // code is reported and the test goes on.
        EXPECT_EQ(reply.code, 0) << operation << ": " << reply.text;
        return reply.text;
    }
    // Reads the client's events and acknowledges them, as a completed exchange does.
    std::string take(const std::string& serverId, const std::string& clientId) {
        ServedRequest reply = call("getEvents", serverId, clientId);
        EXPECT_EQ(reply.code, 0) << reply.text;
        // A fetch that finds no events carries no delivery, so there is nothing to acknowledge.
        if (reply.delivery) {
            core_.acknowledge(*reply.delivery);
        }
        return reply.joined();
    }

    // The order counts: core_ is built from limits_, and cache_ is destroyed before the core whose
    // budget its groups charge. core_ exists before a test body runs, so a test that wants other
    // limits sets them here and builds a new core.
    Limits limits_;
    ServiceCore core_{limits_};
    GroupCache cache_;
};

TEST_F(ServiceCoreTest, GetStatusEchoesTheBodyWithoutIdentity) {
    const ServedRequest reply =
        core_.handle(block({{"Service-Name", "VmQRVRequest"},
                            {"Operation-Name", "getStatus"},
                            {"Log-Correlation-ID", "VmQRVConnection.getStatus"}}),
                     "VmQRV Status check", cache_);
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.text, "VmQRV Status check");
    EXPECT_EQ(reply.operation, "getStatus");
    EXPECT_EQ(reply.correlationId, "VmQRVConnection.getStatus");
}

TEST_F(ServiceCoreTest, SharedClientsAreTheOthersOfTheServerIdInRegistrationOrder) {
    EXPECT_EQ(ok("registerClient", "S", "c"), document({}));
    EXPECT_EQ(ok("registerClient", "S", "a"), document({"c"}));
    EXPECT_EQ(ok("registerClient", "T", "x"), document({}));
    EXPECT_EQ(ok("registerClient", "S", "b"), document({"c", "a"}));
    // a registers again after b, yet the next answer to c still lists a before b: a client keeps
    // its first place.
    EXPECT_EQ(ok("registerClient", "S", "a"), document({"c", "b"})) << "registering again";
    EXPECT_EQ(ok("getSharedClients", "S", "c"), document({"a", "b"}));
    EXPECT_EQ(ok("getSharedClients", "T", "x"), document({}));
    EXPECT_EQ(ok("unregisterClient", "S", "a"), document({"c", "b"}));
    EXPECT_EQ(ok("getSharedClients", "S", "b"), document({"c"}));
    EXPECT_EQ(call("getSharedClients", "S", "a").code, FailureCode::requestRefused);
}

// Whether an identity is registered: asked without registering it, for a client of another
// server ID of the same name too, and answered the same after its unregistration.
TEST_F(ServiceCoreTest, IsRegisteredAnswersWithoutRegistering) {
    const std::string yes = "{\"registered\":true}";
    const std::string no = "{\"registered\":false}";
    EXPECT_EQ(ok("isRegistered", "S", "a", ""), no);
    EXPECT_EQ(ok("isRegistered", "S", "a", ""), no) << "asking registered nothing";
    ok("registerClient", "S", "a");
    ok("registerClient", "T", "b");
    EXPECT_EQ(ok("isRegistered", "S", "a", ""), yes);
    // Membership goes by the pair of IDs: a is in S and b in T, so a of T and b of S are both
    // unknown.
    EXPECT_EQ(ok("isRegistered", "T", "a", ""), no);
    EXPECT_EQ(ok("isRegistered", "S", "b", ""), no);
    ok("unregisterClient", "S", "a");
    EXPECT_EQ(ok("isRegistered", "S", "a", ""), no);
    const ServedRequest anonymous = core_.handle(block({{"Service-Name", "VmQRVRequest"},
                                                        {"Operation-Name", "isRegistered"},
                                                        {"Server-ID", "S"}}),
                                                 "", cache_);
    EXPECT_EQ(anonymous.code, FailureCode::requestRefused);
    EXPECT_EQ(anonymous.text, "isRegistered needs the header \"Client-ID\"");
}

// The answer a member gets is kept while the members stay: every change shows in the next one.
TEST_F(ServiceCoreTest, SharedClientsAnswerFollowsEveryChangeOfTheMembers) {
    ok("registerClient", "S", "a");
    // Asked twice with no change between, so that the second answer may be the kept one; each
    // change of the members after this must show in spite of it.
    EXPECT_EQ(ok("putEvents", "S", "a"), document({}));
    EXPECT_EQ(ok("putEvents", "S", "a"), document({}));
    ok("registerClient", "S", "b");
    EXPECT_EQ(ok("putEvents", "S", "a"), document({"b"}));
    EXPECT_EQ(ok("getSharedClients", "S", "a"), document({"b"}));
    ok("registerClient", "S", "c");
    EXPECT_EQ(ok("getSharedClients", "S", "a"), document({"b", "c"}));
    EXPECT_EQ(ok("putEvents", "S", "b"), document({"a", "c"}));
    ok("unregisterClient", "S", "b");
    EXPECT_EQ(ok("putEvents", "S", "a"), document({"c"}));
    EXPECT_EQ(ok("putEvents", "S", "c"), document({"a"}));
    ok("unregisterClient", "S", "c");
    ok("registerClient", "S", "c");
    EXPECT_EQ(ok("putEvents", "S", "a"), document({"c"})) << "the same members, registered anew";
    EXPECT_EQ(ok("getSharedClients", "S", "c"), document({"a"}));
    // An answer too long to be kept is written for every request.
    std::vector<std::string> others = {"c"};
    // Forty IDs of 18 or 19 characters come to 750 by themselves (10 times 18 plus 30 times 19),
    // so the document passes the 512 asserted after the loop.
    for (int n = 0; n < 40; ++n) {
        others.push_back("a-long-client-id-" + std::to_string(n));
        ok("registerClient", "S", others.back());
    }
    ASSERT_GT(document(others).size(), std::size_t{512});
    EXPECT_EQ(ok("putEvents", "S", "a"), document(others));
    EXPECT_EQ(ok("putEvents", "S", "a"), document(others));
    ok("unregisterClient", "S", others.back());
    others.pop_back();
    EXPECT_EQ(ok("getSharedClients", "S", "a"), document(others));
}

TEST_F(ServiceCoreTest, EmptyIdentityValuesStandForNull) {
    // An empty Server-ID names the same group as the literal "null", so the second client sees the
    // first one there.
    EXPECT_EQ(ok("registerClient", "", "null"), document({}));
    EXPECT_EQ(ok("registerClient", "null", "two"), document({"null"}));
}

TEST_F(ServiceCoreTest, PutEventsReachesEveryOtherMemberInOrder) {
    ok("registerClient", "S", "a");
    ok("registerClient", "S", "b");
    ok("registerClient", "S", "c");
    ok("registerClient", "T", "d");
    // e1 from a goes to b and c, e2 from b to a and c, e3 from a to b and c: the sender is
    // skipped, d of T gets nothing, and each queue keeps the order of the puts.
    EXPECT_EQ(ok("putEvents", "S", "a", "e1;"), document({"b", "c"}));
    EXPECT_EQ(ok("putEvents", "S", "b", "e2;"), document({"a", "c"}));
    EXPECT_EQ(ok("putEvents", "S", "a", "e3;"), document({"b", "c"}));
    EXPECT_EQ(take("S", "a"), "e2;");
    EXPECT_EQ(take("S", "b"), "e1;e3;");
    EXPECT_EQ(take("S", "c"), "e1;e2;e3;");
    EXPECT_EQ(take("T", "d"), "");
    EXPECT_EQ(take("S", "c"), "") << "acknowledged events never come again";
}

TEST_F(ServiceCoreTest, LeasedEventsGoToNoOtherFetchUntilTheirAnswerEnds) {
    ok("registerClient", "S", "a");
    ok("registerClient", "S", "b");
    ok("putEvents", "S", "a", "one;");
    const ServedRequest first = call("getEvents", "S", "b");
    ASSERT_TRUE(first.delivery);
    EXPECT_EQ(first.joined(), "one;");
    const ServedRequest during = call("getEvents", "S", "b");
    EXPECT_EQ(during.joined(), "") << "leased by the first answer";
    EXPECT_FALSE(during.delivery);
    ok("putEvents", "S", "a", "two;");
    const ServedRequest second = call("getEvents", "S", "b");
    EXPECT_EQ(second.joined(), "two;") << "what came after the first answer";
    // Acknowledging the first answer must remove only "one;", and releasing the second must return
    // only "two;": mixing up the two leases would change what the next fetch gets.
    core_.acknowledge(*first.delivery);
    core_.release(*second.delivery);
    EXPECT_EQ(take("S", "b"), "two;") << "an abandoned answer gives its events back";
    core_.acknowledge(*first.delivery);
    EXPECT_EQ(take("S", "b"), "") << "acknowledged events never come again";
}

TEST_F(ServiceCoreTest, ExpiredLeaseHandsTheEventsOutAgainAndItsAcknowledgementDropsNothing) {
    // A lease of 0 ms has run out by the next fetch, so the test needs no sleep.
    limits_.deliveryLease = std::chrono::milliseconds(0);
    ServiceCore shortLease(limits_);
    GroupCache ownCache; // after its core, whose budget the groups it keeps charge
    const auto get = [&] {
        return shortLease.handle(block(requestHeaders("getEvents", "S", "b")), "", ownCache);
    };
    for (const char* id : {"a", "b"}) {
        shortLease.handle(block(requestHeaders("registerClient", "S", id)), "", ownCache);
    }
    shortLease.handle(block(requestHeaders("putEvents", "S", "a")), "one;", ownCache);
    const ServedRequest first = get();
    const ServedRequest second = get();
    EXPECT_EQ(second.joined(), "one;") << "the first lease has expired";
    // The event has since been leased to the second answer, so the first delivery must not remove
    // it. That second lease expires at once too, which is why the next fetch gets "one;" again.
    shortLease.acknowledge(*first.delivery);
    EXPECT_EQ(get().joined(), "one;") << "the late acknowledgement held no lease any more";
}

TEST_F(ServiceCoreTest, ConcurrentFetchesOfOneClientNeverShareAnEvent) {
    ok("registerClient", "S", "a");
    ok("registerClient", "S", "b");
    // Must be even: each fetcher keeps only even numbers of events, so an odd total would leave a
    // last event that is released and fetched again without end.
    constexpr int events = 2000;
    std::vector<std::string> seen[2];
    std::thread fetchers[2];
    std::atomic<bool> done{false};
    for (int f = 0; f < 2; ++f) {
        fetchers[f] = std::thread([&, f] {
            GroupCache own;
            for (;;) {
                // Read before the fetch, not after: all puts precede done, so an empty answer to a
                // fetch begun after it means that no event is waiting. Read afterwards, the flag
                // could turn true between an empty answer and the check, and late events would
                // stay behind.
                const bool last = done.load();
                ServedRequest got =
                    core_.handle(block(requestHeaders("getEvents", "S", "b")), "", own);
                std::istringstream in(got.joined());
                // Each put is one number and a semicolon, so the pieces found here match
                // got.events one to one, as the erase after a release needs.
                for (std::string event; std::getline(in, event, ';');) {
                    seen[f].push_back(event);
                }
                if (got.delivery) {
                    // Every other answer is abandoned: its events must come again, once.
                    if (seen[f].size() % 2 == 0) {
                        core_.acknowledge(*got.delivery);
                    } else {
                        core_.release(*got.delivery);
                        seen[f].erase(seen[f].end() - static_cast<long>(got.events.size()),
                                      seen[f].end());
                    }
                } else if (last) {
                    // Leaving is possible only after an answer without a delivery: a thread that
                    // has just released events goes round again and can fetch them itself, even
                    // when the other thread has left.
                    return;
                }
            }
        });
    }
    for (int n = 0; n < events; ++n) {
        ok("putEvents", "S", "a", std::to_string(n) + ";");
    }
    done = true;
    for (std::thread& fetcher : fetchers) {
        fetcher.join();
    }
    std::vector<std::string> all = seen[0];
    all.insert(all.end(), seen[1].begin(), seen[1].end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an event in two answers";
    EXPECT_EQ(all.size(), static_cast<std::size_t>(events));
}

TEST_F(ServiceCoreTest, OneTextPerPutHoweverManyRecipientsCountedUntilTheLastHolderLetsGo) {
    for (const char* id : {"sender", "r1", "r2", "r3"}) {
        ok("registerClient", "S", id);
    }
    const std::string events(1000, 'e');
    ok("putEvents", "S", "sender", events);
    // One text for the put and one queue entry for each of the three recipients; the sender has no
    // entry.
    EXPECT_EQ(core_.budget().used(), events.size() + eventTextOverhead + 3 * queueEntryOverhead);
    const ServedRequest held = call("getEvents", "S", "r1");
    const ServedRequest other = call("getEvents", "S", "r2");
    EXPECT_EQ(held.events.front().get(), other.events.front().get()) << "one shared text";
    core_.acknowledge(*held.delivery);
    core_.acknowledge(*other.delivery);
    take("S", "r3");
    // The three entries are gone, but held and other still own the text, so its bytes must stay
    // charged.
    EXPECT_EQ(core_.budget().used(), events.size() + eventTextOverhead)
        << "the answers, acknowledged but still held, keep the text and nothing else";
}

TEST_F(ServiceCoreTest, TotalBoundRefusesThePutWithNothingQueued) {
    limits_.maxTotalQueuedBytes = 1000;
    ServiceCore small(limits_);
    GroupCache ownCache; // after its core, whose budget the groups it keeps charge
    for (const char* id : {"a", "b", "c"}) {
        small.handle(block(requestHeaders("registerClient", "S", id)), "", ownCache);
    }
    const std::string events(600, 'e');
    // 600 bytes for two recipients fit under 1000 only because the text is charged once; a copy
    // for each would make 1200. The next put needs another 600 and is refused.
    ASSERT_EQ(small.handle(block(requestHeaders("putEvents", "S", "a")), events, ownCache).code, 0);
    const ServedRequest refused =
        small.handle(block(requestHeaders("putEvents", "S", "b")), events, ownCache);
    EXPECT_EQ(refused.code, FailureCode::overLimit);
    EXPECT_EQ(refused.text, "cannot queue 600 bytes of events: the service holds its limit of "
                            "1000 queued bytes in total");
    const std::size_t before = small.budget().used();
    EXPECT_EQ(small.handle(block(requestHeaders("getEvents", "S", "a")), "", ownCache).joined(), "")
        << "nothing is half-applied";
    EXPECT_EQ(small.budget().used(), before);
    // b and c hold the only queue entries; with both gone the shared text has no holder left.
    small.handle(block(requestHeaders("unregisterClient", "S", "b")), "", ownCache);
    small.handle(block(requestHeaders("unregisterClient", "S", "c")), "", ownCache);
    EXPECT_EQ(small.budget().used(), 0u) << "unregistering gives the queues' bytes back";
}

TEST_F(ServiceCoreTest, GetEventsWithoutEventsNeedsNoAcknowledgement) {
    ok("registerClient", "S", "a");
    const ServedRequest reply = call("getEvents", "S", "a");
    EXPECT_EQ(reply.joined(), "");
    EXPECT_FALSE(reply.delivery);
}

TEST_F(ServiceCoreTest, RegisteringAgainKeepsTheQueueUnregisteringDropsIt) {
    ok("registerClient", "S", "a");
    ok("registerClient", "S", "b");
    ok("putEvents", "S", "a", "kept;");
    ok("registerClient", "S", "b");
    const ServedRequest before = call("getEvents", "S", "b");
    EXPECT_EQ(before.joined(), "kept;");
    ok("unregisterClient", "S", "b");
    ok("registerClient", "S", "b");
    ok("putEvents", "S", "a", "new;");
    // If a delivery were matched by the client's IDs alone, it would reach the new queue and could
    // drop "new;".
    core_.acknowledge(*before.delivery);
    EXPECT_EQ(take("S", "b"), "new;") << "a delivery of the old registration drops nothing";
}

TEST_F(ServiceCoreTest, FullQueueRefusesThePutForEveryRecipient) {
    limits_.maxQueuedBytes = 10;
    ServiceCore small(limits_);
    GroupCache ownCache; // after its core, whose budget the groups it keeps charge
    for (const char* id : {"a", "b", "c"}) {
        small.handle(block(requestHeaders("registerClient", "S", id)), "", ownCache);
    }
    // Puts 6 bytes in the queues of a and b. The 5 bytes from b then go to a and c: a would hold
    // 11 of 10, so the put is refused for c as well, though its queue is empty.
    ASSERT_EQ(small.handle(block(requestHeaders("putEvents", "S", "c")), "123456", ownCache).code,
              0);
    const ServedRequest full =
        small.handle(block(requestHeaders("putEvents", "S", "b")), "12345", ownCache);
    EXPECT_EQ(full.code, FailureCode::overLimit);
    EXPECT_EQ(full.text, "the queue of client \"a\" of server ID \"S\" holds 6 bytes; 5 more "
                         "would exceed its limit of 10 bytes");
    EXPECT_EQ(small.handle(block(requestHeaders("getEvents", "S", "c")), "", ownCache).joined(), "")
        << "nothing is half-applied";
    // 6 and 4 make exactly 10: a queue may be filled up to its limit.
    EXPECT_EQ(small.handle(block(requestHeaders("putEvents", "S", "b")), "1234", ownCache).code, 0);
}

TEST_F(ServiceCoreTest, ClientLimitRefusesNewClientsOnly) {
    limits_.maxClients = 2;
    ServiceCore small(limits_);
    GroupCache ownCache; // after its core, whose budget the groups it keeps charge
    EXPECT_EQ(small.handle(block(requestHeaders("registerClient", "S", "a")), "", ownCache).code,
              0);
    // The limit counts clients over all server IDs: one in S and one in T fill it.
    EXPECT_EQ(small.handle(block(requestHeaders("registerClient", "T", "b")), "", ownCache).code,
              0);
    const ServedRequest refused =
        small.handle(block(requestHeaders("registerClient", "S", "c")), "", ownCache);
    EXPECT_EQ(refused.code, FailureCode::overLimit);
    EXPECT_EQ(refused.text, "cannot register client \"c\" of server ID \"S\": the service "
                            "already holds its limit of 2 clients");
    // A client already registered takes no new place, and the one that unregisters next frees its
    // place for c.
    EXPECT_EQ(small.handle(block(requestHeaders("registerClient", "S", "a")), "", ownCache).code,
              0);
    EXPECT_EQ(small.handle(block(requestHeaders("unregisterClient", "T", "b")), "", ownCache).code,
              0);
    EXPECT_EQ(small.handle(block(requestHeaders("registerClient", "S", "c")), "", ownCache).code,
              0);
}

// One row of the table: the raw request and the exact refusal. The name becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct Refusal {
    const char* name;
    std::string headerBlock;
    std::string body;
    int code;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in its messages;
// without it the parameter would be printed as raw bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

class ServiceCoreRefusalTest : public testing::TestWithParam<Refusal> {};

TEST_P(ServiceCoreRefusalTest, RefusesWithCodeAndReasonAndChangesNothing) {
    Limits limits;
    // Small enough for the table to exceed, yet large enough for ordinary requests: the block of
    // putFromA has 106 bytes.
    limits.maxHeaderBytes = 200;
    limits.maxBodyBytes = 100;
    ServiceCore core(limits);
    GroupCache cache;
    ASSERT_EQ(core.handle(block(requestHeaders("registerClient", "S", "a")), "", cache).code, 0);
    ASSERT_EQ(core.handle(block(requestHeaders("registerClient", "S", "b")), "", cache).code, 0);

    const ServedRequest reply = core.handle(GetParam().headerBlock, GetParam().body, cache);
    EXPECT_EQ(reply.code, GetParam().code);
    EXPECT_EQ(reply.text, GetParam().text);
    EXPECT_FALSE(reply.delivery);

    // b is the witness: a put from a that took effect in part would have queued an event for b,
    // and a changed membership would show in the list given to a.
    const ServedRequest shared =
        core.handle(block(requestHeaders("getSharedClients", "S", "a")), "", cache);
    EXPECT_EQ(shared.text, writeSharedClientsDocument({"b"}));
    EXPECT_EQ(core.handle(block(requestHeaders("getEvents", "S", "b")), "", cache).joined(), "");
}

// This helper and the next take the headers by value, so the shared putFromA stays as it is.
Headers without(Headers headers, const std::string& name) {
    headers.erase(name);
    return headers;
}

Headers with(Headers headers, const std::string& name, const std::string& value) {
    headers[name] = value;
    return headers;
}

// A request that the test's core accepts, as a is registered there; in a row that alters one
// header, that header is therefore the only cause of the refusal.
const Headers putFromA = requestHeaders("putEvents", "S", "a");

// HeaderTooLarge: the lines of putFromA have 13, 25, 26, 13 and 27 bytes, which with the final 2
// make 106; "Pad=", 150 characters and CRLF add 156, so 262 against the limit of 200. Byte
// positions in the messages count from 0 within the value: in InvalidUtf8 the lead byte that lacks
// its continuation follows "a" and is byte 1. GetNotRegistered asks for b, which exists, but only
// in S. A row that changes a limit or header name has to recompute these texts.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ServiceCoreRefusalTest,
    testing::Values(
        Refusal{"UnknownOperation", block(with(putFromA, "Operation-Name", "dropAll")), "x",
                FailureCode::requestRefused, "unknown operation \"dropAll\""},
        Refusal{"NoOperation", block(without(putFromA, "Operation-Name")), "x",
                FailureCode::requestRefused, "the request has no \"Operation-Name\" header"},
        Refusal{"NoServiceName", block(without(putFromA, "Service-Name")), "x",
                FailureCode::requestRefused, "the request has no \"Service-Name\" header"},
        Refusal{"OtherService", block(with(putFromA, "Service-Name", "Other")), "x",
                FailureCode::requestRefused,
                "unknown service \"Other\"; this service is \"VmQRVRequest\""},
        Refusal{"NoServerId", block(without(putFromA, "Server-ID")), "x",
                FailureCode::requestRefused, "putEvents needs the header \"Server-ID\""},
        Refusal{"NoClientId", block(without(putFromA, "Client-ID")), "x",
                FailureCode::requestRefused, "putEvents needs the header \"Client-ID\""},
        Refusal{"PutNotRegistered", block(requestHeaders("putEvents", "S", "z")), "x",
                FailureCode::requestRefused, "client \"z\" of server ID \"S\" is not registered"},
        Refusal{"GetNotRegistered", block(requestHeaders("getEvents", "T", "b")), "",
                FailureCode::requestRefused, "client \"b\" of server ID \"T\" is not registered"},
        Refusal{"UnregisterNotRegistered", block(requestHeaders("unregisterClient", "", "")), "",
                FailureCode::requestRefused,
                "client \"null\" of server ID \"null\" is not registered"},
        Refusal{"MalformedBlock", "Operation-Name=putEvents\r\n", "x", FailureCode::requestRefused,
                "malformed header block: header block does not end with an empty line"},
        Refusal{"InvalidUtf8", block(with(putFromA, "Client-ID", "a\xC3")), "x",
                FailureCode::requestRefused,
                "malformed header block: header \"Client-ID\": invalid UTF-8 at byte 1"},
        Refusal{"NotXml", block(with(putFromA, "Server-ID", "S\x0B")), "x",
                FailureCode::requestRefused,
                "malformed header block: header \"Server-ID\": character U+000B at byte 1 "
                "cannot be carried in XML"},
        Refusal{"HeaderTooLarge", block(with(putFromA, "Pad", std::string(150, 'p'))), "x",
                FailureCode::overLimit, "header block of 262 bytes exceeds the limit of 200 bytes"},
        Refusal{"BodyTooLarge", block(putFromA), std::string(101, 'e'), FailureCode::overLimit,
                "request body of 101 bytes exceeds the limit of 100 bytes"}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

} // namespace
} // namespace Velmora::Net::VmQuorvane::Service
