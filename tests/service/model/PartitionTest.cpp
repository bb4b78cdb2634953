// The register model on its own, with time in the test's hands: what no store test reaches
// (window edges, byte accounting after each kind of change, leases that expire while a repeat
// arrives) and the changes each operation reports.
#include "service/model/Partition.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/model/Refusal.h"
#include "service/model/SharedClientsDocument.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Service {
namespace {

namespace FailureCode = Wire::FailureCode;
using std::chrono::milliseconds;

std::string others(const std::vector<std::string>& ids) {
    return writeSharedClientsDocument(ids);
}

// Every change as one short line: kind, client and the figures of that kind.
class ChangeLog : public ChangeSink {
public:
    void changed(const Change& change) override {
        static const char* const names[] = {"registered", "unregistered", "used",
                                            "queued",     "acknowledged", "released",
                                            "expired",    "purged",       "recorded"};
        std::string line = names[static_cast<int>(change.kind)];
        line += " " + std::string(change.clientId);
        switch (change.kind) {
        case Change::Kind::used:
            return; // every request dates its client: not listed, to keep the lists short
        case Change::Kind::queued:
            line += " " + std::string(change.text->bytes());
            break;
        case Change::Kind::acknowledged:
        case Change::Kind::unregistered:
        case Change::Kind::purged:
            line += " " + std::to_string(change.entries) + "/" + std::to_string(change.bytes);
            break;
        case Change::Kind::released:
        case Change::Kind::expired:
            line += " lease " + std::to_string(change.lease);
            break;
        case Change::Kind::recorded:
            line += " id " + std::to_string(change.requestId);
            break;
        case Change::Kind::registered:
            break;
        }
        lines.push_back(line);
    }

    std::vector<std::string> take() { return std::exchange(lines, {}); }

    std::vector<std::string> lines;
};

class PartitionTest : public testing::Test {
protected:
    PartitionTest() {
        limits_.deliveryLease = milliseconds(1000);
        limits_.recordedRequestAge = milliseconds(5000);
        limits_.maxQueuedBytes = 10;
    }

    Outcome call(void (Partition::*operation)(const PartitionRequest&, Moment, Outcome&,
                                              ChangeSink*),
                 const std::string& clientId, const std::string& body = "", std::uint32_t id = 0) {
        Outcome outcome;
        (partition_.*operation)(PartitionRequest{clientId, body, nullptr, id, id * 31ULL}, now_,
                                outcome, &log_);
        return outcome;
    }
    Outcome reg(const std::string& clientId, std::uint32_t id = 0) {
        return call(&Partition::registerClient, clientId, "", id);
    }
    Outcome unreg(const std::string& clientId, std::uint32_t id = 0) {
        return call(&Partition::unregisterClient, clientId, "", id);
    }
    Outcome put(const std::string& clientId, const std::string& body, std::uint32_t id = 0) {
        return call(&Partition::putEvents, clientId, body, id);
    }
    Outcome fetch(const std::string& clientId) { return call(&Partition::getEvents, clientId); }
    static std::string joined(const Outcome& outcome) {
        std::string events;
        for (const EventRef& event : outcome.events) {
            events += event->bytes();
        }
        return events;
    }
    void pass(milliseconds time) {
        now_.wall += time.count();
        now_.steady += time;
    }

    Limits limits_;
    ByteBudget budget_{1 << 20};
    StoreBounds bounds_{limits_, budget_};
    Partition partition_{"S", bounds_};
    Moment now_{1000000, std::chrono::steady_clock::time_point(std::chrono::hours(1))};
    ChangeLog log_;
};

TEST_F(PartitionTest, RecordedAnswerHoldsUpToTheEdgeOfItsWindow) {
    struct Case {
        milliseconds after;
        bool answeredAgain; // the repeat gets the recorded answer and queues nothing
    };
    for (const Case& c : {Case{milliseconds(0), true}, Case{milliseconds(4999), true},
                          Case{milliseconds(5000), false}, Case{milliseconds(60000), false}}) {
        SCOPED_TRACE(c.after.count());
        Limits limits = limits_;
        ByteBudget budget(1 << 20);
        StoreBounds bounds(limits, budget);
        Partition partition("S", bounds);
        Moment now = now_;
        Outcome outcome;
        for (const char* client : {"a", "b"}) {
            partition.registerClient(PartitionRequest{client, {}}, now, outcome);
        }
        const std::string a = "a";
        const std::string b = "b";
        partition.putEvents(PartitionRequest{a, "1;", nullptr, 7, 70}, now, outcome);
        now.steady += c.after;
        Outcome repeat;
        partition.putEvents(PartitionRequest{a, "1;", nullptr, 7, 70}, now, repeat);
        EXPECT_EQ(repeat.code, 0);
        EXPECT_EQ(repeat.text, others({"b"}));
        EXPECT_EQ(partition.state(b)->queuedEvents, c.answeredAgain ? 1U : 2U);
    }
}

TEST_F(PartitionTest, AnswersAreThoseOfTheLatestRequestsOfTheClient) {
    limits_.recordedRequests = 2;
    reg("a");
    reg("b");
    put("a", "1", 1);
    put("a", "2", 2);
    put("a", "3", 3);
    put("a", "3", 3); // recorded
    put("a", "2", 2); // recorded
    put("a", "1", 1); // forgotten: applied again
    EXPECT_EQ(joined(fetch("b")), "1231");
}

// After every kind of change the budget holds each text once (its bytes and eventTextOverhead)
// while any queue or answer refers to it, and queueEntryOverhead per entry; the client's figures
// follow its queue.
TEST_F(PartitionTest, BytesAreAccountedAfterEveryKindOfChange) {
    limits_.maxQueuedBytes = 100;
    const std::size_t text = eventTextOverhead;
    const std::size_t entry = queueEntryOverhead;
    reg("a");
    reg("b");
    reg("c");
    struct Expected {
        std::size_t budget, bEvents, bBytes, cEvents, cBytes;
    };
    const auto expect = [&](const char* what, Expected e) {
        SCOPED_TRACE(what);
        EXPECT_EQ(budget_.used(), e.budget);
        EXPECT_EQ(partition_.state("b")->queuedEvents, e.bEvents);
        EXPECT_EQ(partition_.state("b")->queuedBytes, e.bBytes);
        EXPECT_EQ(partition_.state("c")->queuedEvents, e.cEvents);
        EXPECT_EQ(partition_.state("c")->queuedBytes, e.cBytes);
        std::pair<std::size_t, std::size_t> sum{0, 0};
        for (const std::string& client : partition_.order()) {
            sum.first += partition_.state(client)->queuedEvents;
            sum.second += partition_.state(client)->queuedBytes;
        }
        EXPECT_EQ(partition_.queued(), sum);
    };
    put("a", "four");
    expect("queued for two", {4 + text + 2 * entry, 1, 4, 1, 4});
    put("b", "sixsix");
    expect("queued for two more", {10 + 2 * text + 4 * entry, 1, 4, 2, 10});
    Outcome leased = fetch("c");
    expect("leased", {10 + 2 * text + 4 * entry, 1, 4, 2, 10});
    partition_.release("c", leased.generation, leased.lease, &log_);
    expect("released", {10 + 2 * text + 4 * entry, 1, 4, 2, 10});
    leased = fetch("c");
    pass(milliseconds(1000));
    Outcome again = fetch("c"); // the first lease expired: the same two again
    EXPECT_EQ(joined(again), "foursixsix");
    partition_.acknowledge("c", leased.generation, leased.lease, &log_);
    expect("acknowledged after expiry: nothing", {10 + 2 * text + 4 * entry, 1, 4, 2, 10});
    partition_.acknowledge("c", again.generation, again.lease, &log_);
    leased = {};
    again = {};
    expect("acknowledged", {10 + 2 * text + 2 * entry, 1, 4, 0, 0});
    partition_.purge("b", &log_);
    expect("purged", {6 + text + entry, 0, 0, 0, 0});
    put("b", "x");
    Outcome held = fetch("a"); // the answer holds "sixsix" and "x" past their queues
    partition_.remove("a", &log_);
    expect("removed: the answer holds the texts", {7 + 2 * text + entry, 0, 0, 1, 1});
    held = {};
    expect("the answer let go", {1 + text + entry, 0, 0, 1, 1});
    unreg("c");
    EXPECT_EQ(budget_.used(), 0U);
    put("b", "y"); // for nobody: nothing held
    EXPECT_EQ(budget_.used(), 0U);
    {
        Partition other("T", bounds_);
        for (const std::string client : {"p", "q"}) {
            Outcome outcome;
            other.registerClient(PartitionRequest{client, {}}, now_, outcome);
        }
        Outcome outcome;
        other.putEvents(PartitionRequest{std::string("p"), "zz"}, now_, outcome);
        EXPECT_EQ(budget_.used(), 2 + text + entry);
    }
    EXPECT_EQ(budget_.used(), 0U) << "a partition gives back what it held when it ends";
}

// A fetch's lease expires while the put it holds is repeated: the repeat queues nothing, the
// next fetch hands the event out once again, and the expired lease's acknowledgement drops
// nothing.
TEST_F(PartitionTest, LeaseExpiresWhileARepeatArrives) {
    reg("a");
    reg("b");
    put("a", "1;", 7);
    const Outcome first = fetch("b");
    EXPECT_EQ(joined(first), "1;");
    log_.take();
    pass(milliseconds(1500));
    const Outcome repeat = put("a", "1;", 7);
    EXPECT_EQ(repeat.text, others({"b"}));
    EXPECT_EQ(log_.take(), std::vector<std::string>{});
    const Outcome second = fetch("b");
    EXPECT_EQ(joined(second), "1;");
    EXPECT_EQ(log_.take(), std::vector<std::string>{"expired b lease 1"});
    partition_.acknowledge("b", first.generation, first.lease, &log_);
    EXPECT_EQ(partition_.state("b")->queuedEvents, 1U);
    EXPECT_EQ(log_.take(), std::vector<std::string>{});
    partition_.acknowledge("b", second.generation, second.lease, &log_);
    EXPECT_EQ(partition_.state("b")->queuedEvents, 0U);
    EXPECT_EQ(log_.take(), std::vector<std::string>{"acknowledged b 1/2"});
    EXPECT_EQ(fetch("b").lease, 0U);
}

// Where the order of checks decides the outcome: a repeat is answered before any other check.
TEST_F(PartitionTest, RepeatIsAnsweredBeforeAnyOtherCheck) {
    reg("a");
    reg("b");
    EXPECT_EQ(put("a", "123456", 5).code, 0);
    EXPECT_EQ(put("a", "123456", 5).text, others({"b"})) << "a full queue met by a repeat";
    EXPECT_EQ(put("a", "123456", 6).code, FailureCode::overLimit);
    EXPECT_EQ(put("a", "123456", 6).text, Refusal::fullQueue("S", "b", 6, 6, 10));
    EXPECT_EQ(unreg("a", 8).text, others({"b"}));
    EXPECT_EQ(unreg("a", 8).text, others({"b"})) << "a repeat of the unregistration";
    EXPECT_EQ(unreg("a", 9).code, FailureCode::requestRefused);
    const Outcome repeat = put("a", "123456", 5);
    EXPECT_EQ(repeat.code, 0) << "a repeat of a put after the sender left";
    EXPECT_EQ(repeat.text, others({"b"}));
    const Outcome other = put("a", "1", 10);
    EXPECT_EQ(other.code, FailureCode::requestRefused);
    EXPECT_EQ(other.text, Refusal::notRegistered("S", "a"));
    EXPECT_EQ(joined(fetch("b")), "123456");
    EXPECT_FALSE(partition_.idle(now_));
    unreg("b", 1);
    EXPECT_FALSE(partition_.idle(now_)) << "its answers are held";
    pass(milliseconds(5000));
    EXPECT_TRUE(partition_.idle(now_));
}

TEST_F(PartitionTest, BoundsOfTheStoreHoldAcrossPartitions) {
    limits_.maxClients = 2;
    limits_.maxQueuedBytes = 1000;
    Partition other("T", bounds_);
    Outcome outcome;
    const std::string a = "a";
    other.registerClient(PartitionRequest{a, {}}, now_, outcome);
    EXPECT_EQ(reg("a").code, 0);
    const Outcome refused = reg("b");
    EXPECT_EQ(refused.code, FailureCode::overLimit);
    EXPECT_EQ(refused.text, Refusal::clientLimit("S", "b", 2));
    EXPECT_EQ(reg("a").code, 0) << "registering again is no new client";
    other.unregisterClient(PartitionRequest{a, {}}, now_, outcome);
    EXPECT_EQ(reg("b").code, 0);
    EXPECT_EQ(bounds_.clients.load(), 2U);

    ByteBudget small(2 * eventTextOverhead);
    StoreBounds tight(limits_, small);
    Partition third("U", tight);
    for (const std::string client : {"p", "q"}) {
        third.registerClient(PartitionRequest{client, {}}, now_, outcome);
    }
    const std::string p = "p";
    Outcome full;
    third.putEvents(PartitionRequest{p, std::string(eventTextOverhead, 'x')}, now_, full);
    EXPECT_EQ(full.code, FailureCode::overLimit);
    EXPECT_EQ(full.text, Refusal::totalBound(eventTextOverhead, small.limit()));
    EXPECT_EQ(small.used(), 0U);
}

// The changes of each operation, as a durable store would write them down; a refusal changes
// nothing, a repeat neither.
TEST_F(PartitionTest, OperationsTellWhatTheyChanged) {
    struct Case {
        const char* what;
        std::function<void()> step;
        std::vector<std::string> changes;
    };
    Outcome leased;
    const std::vector<Case> cases = {
        {"register", [&] { reg("a", 1); }, {"registered a", "recorded a id 1"}},
        {"register b", [&] { reg("b"); }, {"registered b"}},
        {"register again", [&] { reg("b"); }, {}},
        {"put", [&] { put("a", "ev;", 2); }, {"queued b ev;", "recorded a id 2"}},
        {"repeat", [&] { put("a", "ev;", 2); }, {}},
        {"full queue", [&] { put("a", "0123456789"); }, {}},
        {"fetch", [&] { leased = fetch("b"); }, {}},
        {"release",
         [&] { partition_.release("b", leased.generation, leased.lease, &log_); },
         {"released b lease 1"}},
        {"fetch again", [&] { leased = fetch("b"); }, {}},
        {"acknowledge",
         [&] { partition_.acknowledge("b", leased.generation, leased.lease, &log_); },
         {"acknowledged b 1/3"}},
        {"acknowledge again",
         [&] { partition_.acknowledge("b", leased.generation, leased.lease, &log_); },
         {}},
        {"purge",
         [&] {
             put("a", "x");
             partition_.purge("b", &log_);
         },
         {"queued b x", "purged b 1/1"}},
        {"unregister",
         [&] {
             put("a", "yz");
             unreg("b");
         },
         {"queued b yz", "unregistered b 1/2"}},
        {"unregistered", [&] { unreg("b"); }, {}},
        {"expire unused",
         [&] {
             pass(milliseconds(10));
             partition_.expireUnused(milliseconds(5), now_.wall, &log_);
         },
         {"unregistered a 0/0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.step();
        EXPECT_EQ(log_.take(), c.changes);
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Service
