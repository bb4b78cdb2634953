// The delivery contract, one table of cases run against every store: the same requests give the
// same answers whether the register and the queues live in memory, in a file or in a database
// that several instances share.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "service/ServiceCore.h"
#include "service/model/SharedClientsDocument.h"
#include "stores/SqliteStore.h"
#include "stores/StoreOptions.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/TempDir.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Stores {
namespace {

namespace FailureCode = Wire::FailureCode;
using Service::Delivery;
using Service::GroupCache;
using Service::Limits;
using Service::ServedRequest;
using Service::ServiceCore;
using Testing::TempDir;

// Builds the header block of one request: CRLF between the fields and an empty line at the end.
// The body is not part of it; callers hand it to handle() as a separate argument.
std::string request(const std::string& operation, const std::string& serverId,
                    const std::string& clientId) {
    return "Client-ID=" + clientId + "\r\nLog-Correlation-ID=t\r\nOperation-Name=" + operation +
           "\r\nServer-ID=" + serverId + "\r\nService-Name=VmQRVRequest\r\n\r\n";
}

// The text expected of a register, unregister, getSharedClients or put answer. The order of the
// IDs counts, because the document is compared as a string: others({"c", "a"}) does not match an
// answer that lists a before c.
std::string others(const std::vector<std::string>& ids) {
    return Service::writeSharedClientsDocument(ids);
}

// One action of a case. The first five send a request and have its answer checked against the
// step; ack, release, reopen, second and first send none, so the code and text of such a step are
// not looked at.
enum class Op {
    reg,     // registerClient
    unreg,   // unregisterClient
    shared,  // getSharedClients
    put,     // putEvents of the body
    take,    // getEvents and acknowledge: the text is the events
    fetch,   // getEvents, the delivery kept (one per client)
    ack,     // acknowledge the kept delivery of the client
    release, // release the kept delivery of the client
    reopen,  // a new service on the same store (durable stores only)
    second,  // the steps that follow go to a second instance on the same store (shared stores)
    first    // the steps that follow go to the first instance again
};

// One line of a case: what to do and what must come back. The defaults keep the table short:
// {Op::reg, "a"} expects code 0 and leaves the text unchecked. An unset text is not the same as
// others({}), which demands the document of an empty list.
struct Step {
    Step(Op op, std::string client = "", std::string body = "", int code = 0,
         std::optional<std::string> text = {}, std::uint32_t id = 0)
        : op(op), client(std::move(client)), body(std::move(body)), code(code),
          text(std::move(text)), id(id) {}

    Op op;
    // The prefix is cut off before the request is built: "T:x" is client "x" of server ID "T", and
    // "a" is client "a" of server ID "S".
    std::string client; // all clients are of server ID "S" but those named "T:..."
    std::string body;
    int code;
    // Unset means not compared. For a take, "" is a real expectation: the client has nothing to
    // fetch.
    std::optional<std::string> text; // the answer's text, or the events of a fetch
    // A repeat is recognised by this ID together with the client and the request itself, so a step
    // meant as a repeat has to carry the same operation and body as the first.
    std::uint32_t id;                // the request's ID, 0 for none
};

// A put of a request ID: the first of a client, then the same request repeated.
Step putWithId(const std::string& client, const std::string& body, std::uint32_t id, int code = 0,
               std::optional<std::string> text = {}) {
    // Moves the ID ahead of the code and text, which in Step's own constructor come before it and
    // would have to be written out in each put that has an ID.
    return Step(Op::put, client, body, code, std::move(text), id);
}

// Puts with the IDs first to last, then the put of the first ID repeated.
std::vector<Step> putsThenFirstAgain(std::uint32_t first, std::uint32_t last) {
    // For 1 to 3 the steps are: register a and b, put "e1;", "e2;" and "e3;" under the IDs 1, 2
    // and 3, put "e1;" under ID 1 again, then take everything as b. The number of IDs between the
    // first put and its repeat decides whether the answer is still recorded.
    std::vector<Step> steps = {{Op::reg, "a"}, {Op::reg, "b"}};
    for (std::uint32_t id = first; id <= last; ++id) {
        steps.push_back(putWithId("a", "e" + std::to_string(id) + ";", id));
    }
    // The body must equal that of the first put. With another body under the same ID it would
    // count as a new request and be applied whatever is recorded.
    steps.push_back(putWithId("a", "e" + std::to_string(first) + ";", first));
    // The take stays last and without a text: withLastText fills in the expected events through
    // steps.back().
    steps.push_back({Op::take, "b", "", 0, {}});
    return steps;
}

// The events that putsThenFirstAgain queues, the repeat among them or not.
std::string putEventsOf(std::uint32_t first, std::uint32_t last, bool repeatApplied) {
    // For 1 to 3 this gives "e1;e2;e3;", and "e1;e2;e3;e1;" when the repeat was applied, since an
    // applied repeat is queued behind the others.
    std::string events;
    for (std::uint32_t id = first; id <= last; ++id) {
        events += "e" + std::to_string(id) + ";";
    }
    return repeatApplied ? events + "e" + std::to_string(first) + ";" : events;
}

// Sets the expected text of the last step, on its own copy of the list. The list must not be
// empty, as back() of an empty vector is undefined.
std::vector<Step> withLastText(std::vector<Step> steps, std::string text) {
    steps.back().text = std::move(text);
    return steps;
}

// Which stores a case is for.
enum class Needs {
    // Includes the memory store, whose content ends with its service, so a case of this kind uses
    // none of reopen, second and first.
    any,
    durable,     // a store that outlives the service
    oneInstance, // a durable store of one instance at a time: its leases end with the service
    sharedStore  // a store that several instances share
};

// A named list of steps with the limits its services run under. The steps depend on each other:
// each one acts on what the earlier ones left in the store, so inserting or moving a step changes
// what the later ones must expect.
struct ContractCase {
    ContractCase(const char* name, std::vector<Step> steps, Limits limits, Needs needs = Needs::any)
        : name(name), steps(std::move(steps)), limits(limits), needs(needs) {}

    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores, as GoogleTest requires. The pointer is kept, not the text; the table
    // passes string literals, which live as long as the program.
    const char* name;
    std::vector<Step> steps;
    Limits limits;
    Needs needs;
};

// Limits for the cases that run into a bound. What is not a parameter here, such as the number and
// age of recorded requests, keeps its default.
Limits withLimits(std::size_t maxClients, std::size_t maxQueued, std::size_t maxTotal,
                  std::chrono::milliseconds lease = std::chrono::milliseconds(30000)) {
    Limits limits;
    limits.maxClients = maxClients;
    // Counted per client. With 10, a queue that holds "123456" refuses "12345", as 6 + 5 = 11, and
    // the put is then refused for the recipients that had room too. Once the 6 bytes are
    // acknowledged the same put fits.
    limits.maxQueuedBytes = maxQueued;
    // Counted over the whole store. In the case with 1,000 bytes, the first two texts make 428 +
    // 460 = 888, and a third for two recipients would make 1,348. After b has taken its events the
    // first text is gone and the second has one entry left, 428, so the third fits at 888 and the
    // fourth is refused.
    limits.maxTotalQueuedBytes = maxTotal;
    // A lease of 0 ms is over as soon as it is given, which lets a case reach the expiry without
    // sleeping. The default of 30 seconds is meant to outlast a case, so that leased events stay
    // withheld until they are released or acknowledged.
    limits.deliveryLease = lease;
    return limits;
}

// Defined ahead of the table, which copies it while static objects are initialised; within one
// source file that happens in the order of definition.
const Limits defaults;
constexpr int refused = FailureCode::requestRefused;
constexpr int overLimit = FailureCode::overLimit;

const std::vector<ContractCase> contractCases = {
    {"RegisterListsTheOthersInRegistrationOrder",
     {{Op::reg, "c", "", 0, others({})},
      {Op::reg, "a", "", 0, others({"c"})},
      {Op::reg, "T:x", "", 0, others({})},
      {Op::reg, "b", "", 0, others({"c", "a"})},
      {Op::reg, "a", "", 0, others({"c", "b"})},
      {Op::unreg, "a", "", 0, others({"c", "b"})},
      {Op::shared, "b", "", 0, others({"c"})},
      {Op::shared, "a", "", refused, {}},
      {Op::unreg, "a", "", refused, {}}},
     defaults},
    {"PutReachesEveryOtherMemberInOrderOnce",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      {Op::reg, "c"},
      {Op::reg, "T:d"},
      {Op::put, "a", "e1;", 0, others({"b", "c"})},
      {Op::put, "b", "e2;"},
      {Op::put, "a", "e3;"},
      {Op::put, "c", ""},
      {Op::take, "a", "", 0, "e2;"},
      {Op::take, "b", "", 0, "e1;e3;"},
      {Op::take, "c", "", 0, "e1;e2;e3;"},
      {Op::take, "T:d", "", 0, ""},
      {Op::take, "c", "", 0, ""}},
     defaults},
    {"UnregisteredSenderOrFetcherIsRefused",
     {{Op::reg, "a"}, {Op::put, "b", "x", refused, {}}, {Op::take, "b", "", refused, {}}},
     defaults},
    {"LeasedEventsGoToNoOtherFetchUntilReleased",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      {Op::put, "a", "one;"},
      {Op::fetch, "b", "", 0, "one;"},
      {Op::put, "a", "two;"},
      {Op::take, "b", "", 0, "two;"},
      {Op::release, "b"},
      {Op::take, "b", "", 0, "one;"},
      {Op::take, "b", "", 0, ""}},
     defaults},
    {"AcknowledgedEventsNeverComeAgain",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      {Op::put, "a", "one;"},
      {Op::fetch, "b", "", 0, "one;"},
      {Op::ack, "b"},
      {Op::take, "b", "", 0, ""}},
     defaults},
    {"ExpiredLeaseHandsTheEventsOutAgainAndItsAcknowledgementDropsNothing",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      {Op::put, "a", "one;"},
      {Op::fetch, "b", "", 0, "one;"},
      {Op::take, "b", "", 0, "one;"},
      {Op::put, "a", "two;"},
      {Op::ack, "b"},
      {Op::take, "b", "", 0, "two;"}},
     withLimits(10, 1 << 20, 1 << 24, std::chrono::milliseconds(0))},
    {"FullQueueRefusesThePutForEveryRecipient",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      {Op::reg, "c"},
      {Op::put, "b", "123456"},
      {Op::put, "a", "12345", overLimit, {}},
      {Op::take, "c", "", 0, "123456"},
      {Op::take, "b", "", 0, ""},
      {Op::take, "a", "", 0, "123456"},
      {Op::put, "a", "12345"},
      {Op::take, "b", "", 0, "12345"}},
     withLimits(10, 10, 1 << 24)},
    // A text counts once with its bookkeeping (96 bytes) and 32 bytes per entry: 428 bytes for
    // one recipient, 460 for two; the bound is 1,000 bytes, before and after a restart (on the
    // durable store that counts the bookkeeping: postgresql counts the texts alone).
    {"TotalBoundCountsEachTextOnceAndOutlivesTheService",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      {Op::put, "a", std::string(300, '1')},
      {Op::reg, "c"},
      {Op::put, "a", std::string(300, '2')},
      {Op::put, "a", std::string(300, '3'), overLimit, {}},
      {Op::reopen},
      {Op::put, "a", std::string(300, '3'), overLimit, {}},
      {Op::take, "b", "", 0, std::string(300, '1') + std::string(300, '2')},
      {Op::put, "a", std::string(300, '3')},
      {Op::put, "a", std::string(300, '4'), overLimit, {}},
      {Op::take, "c", "", 0, std::string(300, '2') + std::string(300, '3')}},
     withLimits(10, 1 << 20, 1000),
     Needs::oneInstance},
    {"ClientLimitRefusesNewClientsOnly",
     {{Op::reg, "a"},
      {Op::reg, "T:b"},
      {Op::reg, "c", "", overLimit, {}},
      {Op::reg, "a", "", 0, others({})},
      {Op::unreg, "T:b"},
      {Op::reg, "c", "", 0, others({"a"})}},
     withLimits(2, 1 << 20, 1 << 24)},
    {"RegisteringAgainKeepsTheQueueUnregisteringDropsIt",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      {Op::put, "a", "one;"},
      {Op::reg, "b"},
      {Op::take, "b", "", 0, "one;"},
      {Op::put, "a", "two;"},
      {Op::fetch, "b", "", 0, "two;"},
      {Op::unreg, "b"},
      {Op::reg, "b"},
      {Op::ack, "b"},
      {Op::take, "b", "", 0, ""}},
     defaults},
    {"RegisterQueuesAndOrderOutliveTheService",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      {Op::reg, "c"},
      {Op::put, "a", "1;"},
      {Op::put, "c", "2;"},
      {Op::put, "a", "3;"},
      {Op::take, "c", "", 0, "1;3;"},
      {Op::reopen},
      {Op::shared, "a", "", 0, others({"b", "c"})},
      {Op::take, "b", "", 0, "1;2;3;"},
      {Op::take, "c", "", 0, ""},
      {Op::reopen},
      {Op::take, "b", "", 0, ""}},
     defaults,
     Needs::durable},
    {"LeaseOfAServiceThatEndedIsOver",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      {Op::put, "a", "one;"},
      {Op::fetch, "b", "", 0, "one;"},
      {Op::reopen},
      {Op::take, "b", "", 0, "one;"}},
     defaults,
     Needs::oneInstance},
    {"InstancesServeOneRegisterAndOneQueuePerClientInOrder",
     {{Op::reg, "a", "", 0, others({})},
      {Op::second},
      {Op::reg, "b", "", 0, others({"a"})},
      {Op::put, "a", "1;"},
      {Op::first},
      {Op::put, "a", "2;"},
      {Op::reg, "c", "", 0, others({"a", "b"})},
      {Op::second},
      {Op::put, "b", "3;"},
      {Op::shared, "c", "", 0, others({"a", "b"})},
      {Op::first},
      {Op::take, "b", "", 0, "1;2;"},
      {Op::second},
      {Op::take, "c", "", 0, "3;"},
      {Op::unreg, "a"},
      {Op::first},
      {Op::put, "a", "x", refused, {}},
      {Op::take, "a", "", refused, {}}},
     defaults,
     Needs::sharedStore},
    {"LeaseOfAnotherInstanceHoldsItsEventsUntilReleased",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      {Op::put, "a", "one;"},
      {Op::fetch, "b", "", 0, "one;"},
      {Op::second},
      {Op::put, "a", "two;"},
      {Op::take, "b", "", 0, "two;"},
      {Op::first},
      {Op::release, "b"},
      {Op::second},
      {Op::take, "b", "", 0, "one;"},
      {Op::take, "b", "", 0, ""}},
     defaults,
     Needs::sharedStore},
    {"LeaseOfAnInstanceThatEndedEndsAtItsDeadline",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      {Op::put, "a", "one;"},
      {Op::fetch, "b", "", 0, "one;"},
      {Op::reopen},
      {Op::take, "b", "", 0, "one;"},
      {Op::ack, "b"},
      {Op::take, "b", "", 0, ""}},
     withLimits(10, 1 << 20, 1 << 24, std::chrono::milliseconds(0)),
     Needs::sharedStore},
    {"RepeatedPutGetsTheRecordedAnswerAndQueuesNothing",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      putWithId("a", "one;", 7, 0, others({"b"})),
      {Op::reg, "c"},
      putWithId("a", "one;", 7, 0, others({"b"})),
      putWithId("a", "two;", 8, 0, others({"b", "c"})),
      {Op::take, "b", "", 0, "one;two;"},
      {Op::take, "c", "", 0, "two;"}},
     defaults},
    {"IdsAreThoseOfTheirClientAndOfTheSameRequest",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      {Op::reg, "c"},
      putWithId("a", "one;", 7),
      putWithId("b", "one;", 7),
      putWithId("a", "other;", 7),
      {Op::take, "c", "", 0, "one;one;other;"}},
     defaults},
    {"RepeatedRegisterAndUnregisterGetTheirRecordedAnswers",
     {{Op::reg, "a", "", 0, others({}), 1},
      {Op::reg, "b"},
      {Op::reg, "a", "", 0, others({}), 1},
      {Op::unreg, "a", "", 0, others({"b"}), 2},
      {Op::unreg, "a", "", 0, others({"b"}), 2},
      {Op::put, "a", "x", refused, {}},
      {Op::unreg, "a", "", refused, {}, 3},
      {Op::unreg, "b", "", 0, others({}), 4},
      {Op::unreg, "b", "", 0, others({}), 4}},
     defaults},
    {"RepeatOfAPutAfterTheSenderUnregisteredGetsItsRecordedAnswer",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      putWithId("a", "one;", 7, 0, others({"b"})),
      {Op::unreg, "a"},
      putWithId("a", "one;", 7, 0, others({"b"})),
      putWithId("a", "two;", 8, refused, {}),
      {Op::take, "b", "", 0, "one;"}},
     defaults},
    {"RepeatOfAnUnregistrationAfterRegisteringAgainChangesNothing",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      {Op::unreg, "a", "", 0, others({"b"}), 2},
      {Op::reg, "a"},
      {Op::unreg, "a", "", 0, others({"b"}), 2},
      {Op::shared, "b", "", 0, others({"a"})}},
     defaults},
    {"FullQueueMetByARepeatGetsTheRecordedAnswer",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      putWithId("a", "123456", 5, 0, others({"b"})),
      putWithId("a", "123456", 5, 0, others({"b"})),
      putWithId("a", "123456", 6, overLimit, {}),
      {Op::take, "b", "", 0, "123456"}},
     withLimits(10, 10, 1 << 24)},
    {"RefusedRequestIsNotRecordedItsRepeatIsServed",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      {Op::put, "a", "123456"},
      putWithId("a", "12345", 5, overLimit),
      {Op::take, "b", "", 0, "123456"},
      putWithId("a", "12345", 5),
      {Op::take, "b", "", 0, "12345"}},
     withLimits(10, 10, 1 << 24)},
    {"ReadsWithAnIdAreServedAgain",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      {Op::put, "a", "1;"},
      {Op::take, "b", "", 0, "1;", 9},
      {Op::put, "a", "2;"},
      {Op::take, "b", "", 0, "2;", 9},
      {Op::shared, "b", "", 0, others({"a"}), 10},
      {Op::reg, "c"},
      {Op::shared, "b", "", 0, others({"a", "c"}), 10}},
     defaults},
    {"AnswerIsRecordedForTheLatestRequestsOfAClient",
     withLastText(putsThenFirstAgain(1, Limits{}.recordedRequests),
                  putEventsOf(1, Limits{}.recordedRequests, false)),
     defaults},
    {"AnswerOfAnOlderRequestIsForgottenAndItsRepeatApplied",
     withLastText(putsThenFirstAgain(1, Limits{}.recordedRequests + 1),
                  putEventsOf(1, Limits{}.recordedRequests + 1, true)),
     defaults},
    {"AnswerOlderThanTheWindowIsForgotten",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      putWithId("a", "one;", 7),
      putWithId("a", "one;", 7),
      {Op::take, "b", "", 0, "one;one;"}},
     [] {
         // With an age of 0 ms the answer to ID 7 is already too old when the repeat comes, so the
         // repeat is applied as a new put and b finds "one;one;".
         Limits limits;
         limits.recordedRequestAge = std::chrono::milliseconds(0);
         return limits;
     }()},
    {"RecordedAnswerOutlivesTheService",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      putWithId("a", "one;", 7, 0, others({"b"})),
      {Op::reopen},
      putWithId("a", "one;", 7, 0, others({"b"})),
      {Op::take, "b", "", 0, "one;"}},
     defaults,
     Needs::durable},
    {"RepeatToAnotherInstanceGetsTheRecordedAnswer",
     {{Op::reg, "a"},
      {Op::reg, "b"},
      putWithId("a", "one;", 7, 0, others({"b"})),
      {Op::unreg, "b", "", 0, others({"a"}), 3},
      {Op::second},
      {Op::reg, "c"},
      putWithId("a", "one;", 7, 0, others({"b"})),
      {Op::unreg, "b", "", 0, others({"a"}), 3},
      {Op::take, "c", "", 0, ""}},
     defaults,
     Needs::sharedStore},
    {"ClientLimitHoldsForTheStoreAcrossInstances",
     {{Op::reg, "a"},
      {Op::second},
      {Op::reg, "T:b"},
      {Op::first},
      {Op::reg, "c", "", overLimit, {}},
      {Op::second},
      {Op::unreg, "a"},
      {Op::first},
      {Op::reg, "c", "", 0, others({})}},
     withLimits(2, 1 << 20, 1 << 24),
     Needs::sharedStore},
};

enum class Kind { memory, sqlite, postgresql };

// Decides which stores a case runs on. The sqlite and postgresql stores differ in what a restart
// does to a lease: on sqlite it ends with the service, on postgresql it lasts until its deadline.
// A case that depends on this must name one of them through oneInstance or sharedStore, not
// durable.
bool fits(Kind kind, Needs needs) {
    switch (needs) {
    case Needs::any:
        return true;
    case Needs::durable:
        return kind != Kind::memory;
    case Needs::oneInstance:
        return kind == Kind::sqlite;
    case Needs::sharedStore:
        return kind == Kind::postgresql;
    }
    // Reached only by a value that is none of the enumerators, as each of them returns above. A
    // new enumerator needs its own case here, or its tests are left out without a word.
    return false;
}

// First half of a test's name, so the words must stay valid in a GoogleTest name and differ from
// each other.
std::string kindName(Kind kind) {
    switch (kind) {
    case Kind::memory:
        return "Memory";
    case Kind::sqlite:
        return "Sqlite";
    case Kind::postgresql:
        return "Postgresql";
    }
    return "";
}

// One test: a store and a case to run on it. The case is held by value, so the parameter does not
// depend on the table it was copied from.
struct ContractParam {
    Kind kind;
    ContractCase contract;
};

// Runs one case on one store. GoogleTest makes a new fixture for each test, so the folder, the
// database and the instances are not shared between cases, and a failed case leaves nothing for
// the next.
class StoreContractTest : public testing::TestWithParam<ContractParam> {
protected:
    void SetUp() override {
        switch (GetParam().kind) {
        case Kind::memory:
            choice_ = "memory";
            break;
        case Kind::sqlite:
            choice_ = "sqlite:" + folder_.path() + "/store.db";
            break;
        case Kind::postgresql:
            // Without a PostgreSQL server the test counts as skipped, not failed. GTEST_SKIP
            // returns from SetUp, so open() is not reached, and GoogleTest then leaves out the
            // test's body, which would otherwise use a null core_.
            if (const auto reason = Testing::PostgresServer::missing()) {
                GTEST_SKIP() << *reason;
            }
            // The server is shared by the tests, the database is not: a new one per test gives
            // each case an empty register.
            choice_ = "postgresql:" + Testing::sharedPostgresServer().createDatabase();
            break;
        }
        open();
    }

    // A new first instance (and no second one) on the store.
    void open() {
        // Every instance has to end before the next is made. Assigning over a live one would
        // construct the new service first, and a sqlite file still held by the old one refuses it.
        for (auto& instance : instances_) {
            instance.reset();
        }
        instances_[0] =
            std::make_unique<ServiceCore>(GetParam().contract.limits, chooseStore(choice_, {}));
        // core_ pointed to an instance that is gone by now, so it has to be set again here.
        core_ = instances_[0].get();
    }

    // Switches the steps to instance 0 or 1, making it on first use. An instance that is switched
    // away from keeps running, and its leases with it, which is what the cases with two instances
    // rely on.
    void use(std::size_t index) {
        if (!instances_[index]) {
            instances_[index] =
                std::make_unique<ServiceCore>(GetParam().contract.limits, chooseStore(choice_, {}));
        }
        core_ = instances_[index].get();
    }

    // Declared before the instances and so destroyed after them: the services have closed their
    // file before its folder goes.
    TempDir folder_;
    std::string choice_;
    // The second stays null until a step asks for it, and open() empties it again.
    std::unique_ptr<ServiceCore> instances_[2];
    // The instance that the steps talk to at the moment; it owns nothing.
    ServiceCore* core_ = nullptr;
    // Declared after the instances and so destroyed before them, while the core that a cached
    // group of the memory store belongs to still exists.
    GroupCache cache_; // a postgresql or sqlite store keeps no group in it
};

// Plays the steps in order. A mismatch is reported with EXPECT and the loop goes on, so after a
// first wrong step the later failures may just be its consequences.
TEST_P(StoreContractTest, HoldsTheDeliveryContract) {
    const ContractParam& param = GetParam();
    // Deliveries of fetch steps, under the client's name as the step writes it. They outlive a
    // reopen on purpose: a case can acknowledge through the new service what the ended one had
    // handed out.
    std::map<std::string, Delivery> kept;
    for (std::size_t index = 0; index < param.contract.steps.size(); ++index) {
        const Step& step = param.contract.steps[index];
        // The checks below are the same lines for every step, so this note in the failure message
        // is what tells which step of the case went wrong.
        SCOPED_TRACE("step " + std::to_string(index) + " of client " + step.client);
        // rfind with position 0 can match only at the start, so this is a test for the prefix; a
        // "T:" further on in a name would not count.
        const bool otherServer = step.client.rfind("T:", 0) == 0;
        const std::string serverId = otherServer ? "T" : "S";
        const std::string clientId = otherServer ? step.client.substr(2) : step.client;
        // Reads core_ when it is called, so the request goes to the instance that the last reopen,
        // second or first step selected.
        const auto call = [&](const char* operation) {
            return core_->handle(request(operation, serverId, clientId), step.body, cache_, nullptr,
                                 step.id);
        };
        ServedRequest reply;
        switch (step.op) {
        case Op::reg:
            reply = call("registerClient");
            break;
        case Op::unreg:
            reply = call("unregisterClient");
            break;
        case Op::shared:
            reply = call("getSharedClients");
            break;
        case Op::put:
            reply = call("putEvents");
            break;
        case Op::take:
        case Op::fetch:
            reply = call("getEvents");
            // The delivery is optional, and without one there is nothing to acknowledge or keep. A
            // take and a fetch differ only here: the take gives the events up for good, the fetch
            // leaves them leased.
            if (reply.delivery && step.op == Op::take) {
                core_->acknowledge(*reply.delivery);
            } else if (reply.delivery) {
                // A second fetch of the same client replaces the delivery kept before, which can
                // then no longer be acknowledged or released by a step.
                kept[step.client] = *reply.delivery;
            }
            // Puts the events where the common check below looks for the text. The service's own
            // text is lost by this, so a step that expects a refused fetch leaves its text unset
            // and checks the code alone.
            reply.text = reply.joined();
            break;
        case Op::ack:
            // at() throws if the client has fetched nothing before, so a mistake in the table
            // fails the test and does not pass as an acknowledgement of an empty delivery. The
            // continue skips the checks below, as there is no answer to compare.
            core_->acknowledge(kept.at(step.client));
            continue;
        case Op::release:
            core_->release(kept.at(step.client));
            continue;
        case Op::reopen:
            open();
            continue;
        case Op::second:
            use(1);
            continue;
        case Op::first:
            use(0);
            continue;
        }
        // The reply's text is printed on a mismatch because a refusal gives its reason there.
        EXPECT_EQ(reply.code, step.code) << reply.text;
        if (step.text) {
            EXPECT_EQ(reply.text, *step.text);
        }
    }
}

// Pairs each store with the cases that fit it. A case that does not fit yields no test at all,
// whereas a PostgreSQL server that cannot be had shows up as skipped tests.
std::vector<ContractParam> allStores() {
    std::vector<ContractParam> params;
    for (const Kind kind : {Kind::memory, Kind::sqlite, Kind::postgresql}) {
        for (const ContractCase& contract : contractCases) {
            if (fits(kind, contract.needs)) {
                params.push_back({kind, contract});
            }
        }
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContractTest, testing::ValuesIn(allStores()),
                         [](const testing::TestParamInfo<ContractParam>& info) {
                             // Gives names such as "Sqlite_LeaseOfAServiceThatEndedIsOver", so
                             // that a filter on "Sqlite_" runs the cases of one store.
                             return kindName(info.param.kind) + "_" + info.param.contract.name;
                         });

// A request and its repeats arriving at once, on several connections (and, for postgresql, at
// two instances): applied once, every one of them answered with the same answer.
TEST(StoreRepeatTest, RequestAndItsRepeatsAtOnceAreAppliedOnce) {
    TempDir folder;
    std::vector<std::string> choices = {"memory", "sqlite:" + folder.path() + "/store.db"};
    // The stores are looped over inside one test here, so an unavailable PostgreSQL server
    // shortens the list and the other two are still tested.
    if (!Testing::PostgresServer::missing()) {
        choices.push_back("postgresql:" + Testing::sharedPostgresServer().createDatabase());
    }
    for (const std::string& choice : choices) {
        SCOPED_TRACE(choice);
        // A second instance is made for postgresql alone: a sqlite file takes one service at a
        // time, and two memory stores would have nothing in common.
        const bool shared = choice.rfind("postgresql:", 0) == 0;
        std::vector<std::unique_ptr<ServiceCore>> instances;
        instances.push_back(std::make_unique<ServiceCore>(Limits{}, chooseStore(choice, {})));
        if (shared) {
            instances.push_back(std::make_unique<ServiceCore>(Limits{}, chooseStore(choice, {})));
        }
        // Made anew for each store, so that nothing cached from one is used with the next. It is
        // declared after the instances and therefore goes before them.
        GroupCache setup;
        for (const char* client : {"a", "b"}) {
            ASSERT_EQ(instances[0]->handle(request("registerClient", "S", client), "", setup).code,
                      0);
        }
        // With two instances, copies 0, 2, 4 and 6 go to the first and 1, 3, 5 and 7 to the
        // second, so the repeats race both inside an instance and between the two.
        constexpr int repeats = 8;
        constexpr std::uint32_t rounds = 10;
        // Starts at 1, because an ID of 0 stands for none and its copies would all be applied. The
        // threads of one round are joined before the next begins, which fixes the order of the
        // events across rounds.
        for (std::uint32_t id = 1; id <= rounds; ++id) {
            std::vector<std::thread> threads;
            for (int copy = 0; copy < repeats; ++copy) {
                // copy and id are captured by value, since both loops move on while the threads
                // run. What is captured by reference outlives the threads, which are joined within
                // the round.
                threads.emplace_back([&, copy, id] {
                    // One cache per thread, as for a connection of its own; sharing one would have
                    // the threads change it at the same time.
                    GroupCache cache;
                    const ServedRequest reply = instances[copy % instances.size()]->handle(
                        request("putEvents", "S", "a"), "e" + std::to_string(id) + ";", cache,
                        nullptr, id);
                    EXPECT_EQ(reply.code, 0) << reply.text;
                    // Checked for every copy: a repeat that arrives while the first is still being
                    // applied must get the full answer too, not an error or an empty text.
                    EXPECT_EQ(reply.text, others({"b"}));
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
        }
        // Each text once, "e1;e2;" and so on to "e10;". A copy applied twice would show as
        // "e1;e1;" and a lost round as a gap.
        std::string expected;
        for (std::uint32_t id = 1; id <= rounds; ++id) {
            expected += "e" + std::to_string(id) + ";";
        }
        EXPECT_EQ(instances[0]->handle(request("getEvents", "S", "b"), "", setup).joined(),
                  expected);
    }
}

// Many connections putting at once: one transaction takes the requests of many, and every
// sender's events reach the others whole and in order.
TEST(SqliteStoreTest, ConcurrentPutsAreCommittedTogetherInOrderPerSender) {
    TempDir folder;
    ServiceCore core(Limits{}, chooseStore("sqlite:" + folder.path() + "/store.db", {}));
    constexpr int senders = 8;
    constexpr int puts = 40;
    GroupCache setup;
    // Runs to senders inclusive: client 0 only receives, and 1 to 8 send. As client 0 puts
    // nothing, its queue gets the events of all eight.
    for (int sender = 0; sender <= senders; ++sender) {
        ASSERT_EQ(
            core.handle(request("registerClient", "S", std::to_string(sender)), "", setup).code, 0);
    }
    std::vector<std::thread> threads;
    for (int sender = 1; sender <= senders; ++sender) {
        threads.emplace_back([&core, sender] {
            // Each thread plays one connection and waits for each answer before its next put. That
            // is what gives the events of one sender a defined order; between senders there is
            // none.
            GroupCache cache;
            for (int put = 0; put < puts; ++put) {
                const ServedRequest reply =
                    core.handle(request("putEvents", "S", std::to_string(sender)),
                                std::to_string(sender) + ":" + std::to_string(put) + ";", cache);
                EXPECT_EQ(reply.code, 0) << reply.text;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // A single fetch has to return the whole queue, as the count at the end is taken from this one
    // reply.
    const ServedRequest reply = core.handle(request("getEvents", "S", "0"), "", setup);
    // The number expected next from each sender. An entry that is not there yet starts at 0, which
    // is also the first number sent.
    std::map<int, int> next;
    std::size_t count = 0;
    for (const Service::EventRef& event : reply.events) {
        const std::string text(event->bytes());
        // stoi stops at the colon: "3:17;" gives sender 3.
        const int sender = std::stoi(text);
        // Compares the whole event and then counts up, so a gap, a swap or a duplicate within one
        // sender fails here, however the senders are interleaved.
        EXPECT_EQ(text, std::to_string(sender) + ":" + std::to_string(next[sender]++) + ";");
        ++count;
    }
    // 8 × 40 = 320. The loop alone would not notice events lost at the end of a sender's row, nor
    // a sender that is absent altogether.
    EXPECT_EQ(count, std::size_t{senders * puts});
}

// Puts without a pause: the checkpoints that copy the journal into the file run beside the
// writer, yet the journal starts over again and again instead of growing with every put, and
// what it held is in the file after a restart.
TEST(SqliteStoreTest, JournalStaysBoundedUnderPutsWithoutAPause) {
    TempDir folder;
    const std::string file = folder.path() + "/store.db";
    // 4 × 800 puts of 16 KiB are 50 MiB of bodies, well above the 28 MiB allowed for the journal
    // below. With much fewer or smaller puts the bound would hold even if the journal never
    // started over.
    constexpr int senders = 4;
    constexpr int puts = 800;
    const std::string body(std::size_t{16} * 1024, 'x');
    {
        // Lives in a block of its own: the journal is measured while the service still runs, since
        // SQLite normally removes the -wal file when the last connection closes, and the service
        // must be gone before the file is opened again.
        ServiceCore core(Limits{}, chooseStore("sqlite:" + file, {}));
        GroupCache setup;
        // Client 0 never fetches, so all 50 MiB stay in its queue until the restart. The default
        // limits must allow that, or the puts would be refused.
        for (int sender = 0; sender <= senders; ++sender) {
            ASSERT_EQ(
                core.handle(request("registerClient", "S", std::to_string(sender)), "", setup).code,
                0);
        }
        std::vector<std::thread> threads;
        for (int sender = 1; sender <= senders; ++sender) {
            threads.emplace_back([&core, &body, sender] {
                GroupCache cache;
                for (int put = 0; put < puts; ++put) {
                    const ServedRequest reply =
                        core.handle(request("putEvents", "S", std::to_string(sender)), body, cache);
                    EXPECT_EQ(reply.code, 0) << reply.text;
                }
            });
        }
        // All puts are answered before the journal is measured, so the size is that after the full
        // load.
        for (std::thread& thread : threads) {
            thread.join();
        }
        // The puts wrote over 60 MiB to the journal; it never held more than a checkpoint's
        // worth (16 MiB) and what came while the last one ran.
        EXPECT_LT(std::filesystem::file_size(file + "-wal"), std::uintmax_t{28} * 1024 * 1024);
    }
    ServiceCore reopened(Limits{}, chooseStore("sqlite:" + file, {}));
    GroupCache cache;
    const ServedRequest reply = reopened.handle(request("getEvents", "S", "0"), "", cache);
    ASSERT_EQ(reply.code, 0) << reply.text;
    // Counts the events that are complete, so an event that came back short or altered is as good
    // as a lost one. The bodies are all alike, hence the order is not tested here.
    std::size_t whole = 0;
    for (const Service::EventRef& event : reply.events) {
        whole += event->bytes() == body ? 1 : 0;
    }
    // 4 × 800 = 3,200 events, all read from what the first service left on disk.
    EXPECT_EQ(whole, std::size_t{senders * puts});
}

// The journal's writes of a commit are gathered and written at once: an answered put is in the
// journal's file for any other connection, whether its commit is a few frames, more than one
// write of the system's VFS takes (128 KiB) or more than is gathered before a write (4 MiB).
TEST(SqliteStoreTest, AnsweredPutIsInTheJournalForAnotherConnection) {
    TempDir folder;
    const std::string file = folder.path() + "/store.db";
    // 100 bytes are a few frames, 1 MiB exceeds one 128 KiB write and 5 MiB exceeds the 4 MiB
    // gathered. The 200 at the end shows that a small commit after a large one is written out as
    // well. Neighbouring sizes differ, so reading the previous put's entry cannot pass for the new
    // one.
    const std::vector<std::size_t> sizes = {100, std::size_t{1} << 20, std::size_t{5} << 20, 200};
    {
        ServiceCore core(Limits{}, chooseStore("sqlite:" + file, {}));
        GroupCache cache;
        ASSERT_EQ(core.handle(request("registerClient", "S", "a"), "", cache).code, 0);
        ASSERT_EQ(core.handle(request("registerClient", "S", "b"), "", cache).code, 0);
        sqlite3* other = nullptr;
        // A plain SQLite connection next to the running service. It sees what is committed in the
        // files and nothing that the service still holds in memory, which makes it the witness for
        // an answered put.
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        for (const std::size_t size : sizes) {
            const ServedRequest reply =
                core.handle(request("putEvents", "S", "a"), std::string(size, 'x'), cache);
            ASSERT_EQ(reply.code, 0) << reply.text;
            // Prepared and finalized once per put. Each read then starts on the current state of
            // the database, and no open read transaction holds on to an older one.
            sqlite3_stmt* last = nullptr;
            // The newest entry has the highest seq. Its text is found in the entry itself because
            // the put has a single recipient, b; with several, the text would be stored once in a
            // table of its own.
            ASSERT_EQ(sqlite3_prepare_v2(other,
                                         "SELECT length(body) FROM queue ORDER BY seq DESC LIMIT 1",
                                         -1, &last, nullptr),
                      SQLITE_OK);
            EXPECT_EQ(sqlite3_step(last), SQLITE_ROW) << sqlite3_errmsg(other);
            EXPECT_EQ(sqlite3_column_int64(last, 0), static_cast<sqlite3_int64>(size)) << size;
            sqlite3_finalize(last);
        }
        // Closed inside the block, before the service ends and the file is opened anew.
        sqlite3_close(other);
    }
    ServiceCore reopened(Limits{}, chooseStore("sqlite:" + file, {}));
    GroupCache cache;
    const ServedRequest reply = reopened.handle(request("getEvents", "S", "b"), "", cache);
    ASSERT_EQ(reply.code, 0) << reply.text;
    // Fatal on a mismatch, as the loop below indexes the events by the positions of sizes.
    ASSERT_EQ(reply.events.size(), sizes.size());
    for (std::size_t event = 0; event < sizes.size(); ++event) {
        // Compares the contents after the restart, where the loop above compared lengths only.
        EXPECT_EQ(reply.events[event]->bytes(), std::string(sizes[event], 'x')) << sizes[event];
    }
}

// Two services on one file would each count limits and leases for themselves, so the second has to
// be turned away while the first lives, with a reason that an operator understands.
TEST(SqliteStoreTest, SecondInstanceOnTheSameFileIsRefused) {
    TempDir folder;
    const std::string choice = "sqlite:" + folder.path() + "/store.db";
    ServiceCore first(Limits{}, chooseStore(choice, {}));
    try {
        ServiceCore second(Limits{}, chooseStore(choice, {}));
        // Reached only when the constructor did not throw. An exception of another type than the
        // one caught below fails the test as well, through GoogleTest.
        FAIL() << "a second instance opened the file";
    } catch (const std::runtime_error& refusal) {
        EXPECT_NE(std::string(refusal.what()).find("another quorvane-service holds it"),
                  std::string::npos)
            << refusal.what();
    }
}

// The schema version: a newer store is refused whatever the options, an older one needs
// --upgrade-store.
TEST(SqliteStoreTest, StoreOfAnotherSchemaVersionIsRefusedWithTheReason) {
    TempDir folder;
    const std::string file = folder.path() + "/store.db";
    { ServiceCore created(Limits{}, chooseStore("sqlite:" + file, {})); }
    // Rewrites the version that SQLite keeps in the file's header, while no service has the file
    // open. An ASSERT that fails in here leaves the lambda only, not the test.
    const auto setVersion = [&](int version) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(version)).c_str(),
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    };
    // Tries to open the store and returns the reason of the refusal, or "" if it opened. A service
    // that did open ends with the try block, so the next attempt finds the file free. The return
    // type is spelled out so that the message is copied before the exception is gone.
    const auto refusal = [&](const StoreOptions& options) -> std::string {
        try {
            ServiceCore core(Limits{}, chooseStore("sqlite:" + file, options));
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    };
    StoreOptions upgrade;
    upgrade.upgrade = true;
    setVersion(SqliteStore::schemaVersion + 1);
    // The message must name the version found, not just refuse. The call behind << runs only when
    // the expectation fails.
    EXPECT_NE(refusal({}).find("was written by a newer quorvane-service (schema version " +
                               std::to_string(SqliteStore::schemaVersion + 1)),
              std::string::npos)
        << refusal({});
    // The upgrade option works towards newer versions alone; it must not make an older program
    // open a store whose layout it does not know.
    EXPECT_NE(refusal(upgrade).find("newer"), std::string::npos);
    // Back at the current version the store opens again, which shows that the refused attempts did
    // not damage or lock it.
    setVersion(SqliteStore::schemaVersion);
    EXPECT_EQ(refusal({}), "");
}

// A store of version 1 (before recorded answers) with a queued event: refused until
// --upgrade-store, which keeps what it holds and adds the recorded answers.
TEST(SqliteStoreTest, UpgradeFromVersionOneKeepsTheQueuesAndRecordsAnswers) {
    TempDir folder;
    const std::string file = folder.path() + "/store.db";
    GroupCache cache;
    {
        ServiceCore created(Limits{}, chooseStore("sqlite:" + file, {}));
        for (const char* client : {"a", "b", "c"}) {
            ASSERT_EQ(created.handle(request("registerClient", "S", client), "", cache).code, 0);
        }
        // Two recipients: a shared text, as version 1 stored every text.
        ASSERT_EQ(created.handle(request("putEvents", "S", "a"), "old;", cache).code, 0);
    }
    // What version 2 added taken away again: the file is one of version 1.
    sqlite3* db = nullptr;
    // Opened directly, as the service has ended with the block above.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // Works without losing "old;" because that event has two recipients: its text lies in the
    // shared table, and the body column dropped here does not hold it.
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP TABLE requests; ALTER TABLE queue DROP COLUMN body; "
                           "PRAGMA user_version = 1",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // The refusal must come before anything is changed, for the same file is upgraded right after
    // and must still hold its event.
    try {
        ServiceCore refused(Limits{}, chooseStore("sqlite:" + file, {}));
        FAIL() << "a store of version 1 was used without --upgrade-store";
    } catch (const std::runtime_error& refusal) {
        EXPECT_NE(std::string(refusal.what()).find("has schema version 1"), std::string::npos)
            << refusal.what();
    }
    StoreOptions upgrade;
    upgrade.upgrade = true;
    ServiceCore core(Limits{}, chooseStore("sqlite:" + file, upgrade));
    // One recipient from here on: the new puts keep their texts in their entries.
    ASSERT_EQ(core.handle(request("unregisterClient", "S", "c"), "", cache).code, 0);
    // The same put twice under ID 9. The second finds the recorded answer, which needs the table
    // that the upgrade has just put back.
    for (int sent = 0; sent < 2; ++sent) {
        ASSERT_EQ(core.handle(request("putEvents", "S", "a"), "new;", cache, nullptr, 9).code, 0);
    }
    // Both ways of storing a text are read in one fetch: "old;" from the shared table, "new;" from
    // its entry. A repeat that was applied would give "old;new;new;".
    EXPECT_EQ(core.handle(request("getEvents", "S", "b"), "", cache).joined(), "old;new;");
}

TEST(SqliteStoreTest, StoreThatFailsRefusesWithItsReasonAndRecovers) {
    TempDir folder;
    const std::string file = folder.path() + "/store.db";
    ServiceCore core(Limits{}, chooseStore("sqlite:" + file, {}));
    GroupCache cache;
    ASSERT_EQ(core.handle(request("registerClient", "S", "a"), "", cache).code, 0);
    ASSERT_EQ(core.handle(request("registerClient", "S", "b"), "", cache).code, 0);
    // Another process holding the write lock: the store cannot commit within its wait.
    sqlite3* blocker = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &blocker), SQLITE_OK);
    // IMMEDIATE takes the write lock at once. A plain BEGIN would take it only at the first write,
    // and the put below would go through.
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Returns once the store has given up waiting for the lock, so this call takes as long as that
    // wait.
    const ServedRequest failed = core.handle(request("putEvents", "S", "a"), "lost;", cache);
    EXPECT_EQ(failed.code, FailureCode::serviceFailure);
    // The reason names the store's file and carries SQLite's own message, so the sender's log
    // shows which store failed and why.
    EXPECT_NE(failed.text.find("sqlite store " + file + ": database is locked"), std::string::npos)
        << failed.text;
    sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(blocker);
    // The same service goes on working after the failure, without being made anew.
    ASSERT_EQ(core.handle(request("putEvents", "S", "a"), "kept;", cache).code, 0);
    // "lost;" must not turn up: a put answered with a failure may not be applied later, once the
    // lock is free.
    EXPECT_EQ(core.handle(request("getEvents", "S", "b"), "", cache).joined(), "kept;");
}

// A put that fails half-way (its text and first entry written) in a turn with other writes, an
// acknowledgement among them: the others are applied as if it had not come, the acknowledgement
// included, and the file holds what the store answered.
TEST(SqliteStoreTest, PutThatFailsHalfWayLeavesTheRestOfItsTurn) {
    TempDir folder;
    const std::string file = folder.path() + "/store.db";
    GroupCache cache;
    // Held by pointer so that the service can be ended in the middle of the test and the file
    // opened again.
    auto core = std::make_unique<ServiceCore>(Limits{}, chooseStore("sqlite:" + file, {}));
    for (const char* client : {"a", "b", "c"}) {
        ASSERT_EQ(core->handle(request("registerClient", "S", client), "", cache).code, 0);
    }
    ASSERT_EQ(core->handle(request("putEvents", "S", "a"), "one;", cache).code, 0);
    // b now holds a lease on "one;" that is acknowledged further down, in the same turn as the
    // failing put. c does not fetch, so "one;" stays in its queue.
    const ServedRequest fetched = core->handle(request("getEvents", "S", "b"), "", cache);
    ASSERT_EQ(fetched.joined(), "one;");
    ASSERT_TRUE(fetched.delivery);
    // Another process holds the write lock: the store waits to begin a turn for "two;" while
    // the acknowledgement and two more puts queue up behind it for the next turn; the same
    // process then adds a trigger that fails the second entry of "bad;".
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Keyed by the body of the put, which is different for each of the three.
    std::map<std::string, ServedRequest> answers;
    std::mutex answersMutex;
    // Starts a put on a thread of its own and returns the thread, which the caller has to join.
    // The body is captured by value because the argument is gone by the time the thread reads it.
    auto put = [&](const std::string& body) {
        return std::thread([&, body] {
            GroupCache own; // one per connection, as the service keeps it
            ServedRequest reply = core->handle(request("putEvents", "S", "a"), body, own);
            // Guards the insertion into the map alone. Holding it during handle() would run the
            // puts one after another, and they could not meet in one turn.
            const std::lock_guard<std::mutex> lock(answersMutex);
            answers[body] = std::move(reply);
        });
    };
    std::thread two = put("two;");
    // Gives the writer time to take up "two;" and start waiting for the lock, so that what follows
    // lands in the next turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must return without waiting for its commit: this same thread holds the write lock and
    // releases it only further down.
    core->acknowledge(*fetched.delivery);
    std::thread bad = put("bad;");
    std::thread three = put("three;");
    // Time for both puts to queue up. The lock is held for about 150 ms in all, which has to stay
    // below the store's own wait, or "two;" would fail as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the transaction
    // open, so the text and b's entry of "bad;" are still in it and the store has to take them
    // back itself. The COMMIT at the end makes the trigger visible and frees the lock in one step.
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TRIGGER fail AFTER INSERT ON queue WHEN NEW.client = "
                           "(SELECT id FROM clients WHERE client_id = 'c') AND "
                           "(SELECT CAST(bytes AS TEXT) FROM texts WHERE id = NEW.text) = 'bad;' "
                           "BEGIN SELECT RAISE(ABORT, 'no bad events'); END; COMMIT",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    // After the joins no thread touches the map any more, so it is read below without the mutex.
    for (std::thread* thread : {&two, &bad, &three}) {
        thread->join();
    }
    EXPECT_EQ(answers["two;"].code, 0) << answers["two;"].text;
    EXPECT_EQ(answers["three;"].code, 0) << answers["three;"].text;
    EXPECT_EQ(answers["bad;"].code, FailureCode::serviceFailure);
    // The trigger's message shows that the put failed for the intended reason and not because the
    // lock was held too long.
    EXPECT_NE(answers["bad;"].text.find("no bad events"), std::string::npos)
        << answers["bad;"].text;
    // No "one;", so the acknowledgement took effect although it shared its turn with the failure,
    // and no "bad;", although b's entry for it had been written.
    EXPECT_EQ(core->handle(request("getEvents", "S", "b"), "", cache).joined(), "two;three;");
    EXPECT_EQ(core->handle(request("getEvents", "S", "c"), "", cache).joined(), "one;two;three;");
    // The file holds the same: the acknowledged event is gone, the failed one never came.
    core.reset();
    ServiceCore reopened(Limits{}, chooseStore("sqlite:" + file, {}));
    // The fetches above were not acknowledged and their leases ended with the service, so the same
    // events come again, this time from the file. "one;" coming back for b would mean that its
    // acknowledgement had been applied in memory only.
    EXPECT_EQ(reopened.handle(request("getEvents", "S", "b"), "", cache).joined(), "two;three;");
    EXPECT_EQ(reopened.handle(request("getEvents", "S", "c"), "", cache).joined(),
              "one;two;three;");
}

// A sqlite store in the file whose threads the test steps into.
Service::StoreFactory sqliteWithHooks(const std::string& file, const SqliteStore::Hooks& hooks) {
    return [file, hooks](const Limits& limits, Service::ByteBudget& budget) {
        return std::make_unique<SqliteStore>(file, StoreOptions{}, limits, budget, hooks);
    };
}

// A put committed but not yet on disk when a fetch reads its events, synced before the fetch
// leases them: the answer holds what was on disk when the fetch began, its lease and so its
// acknowledgement cover that and no more, and the later event comes to the next fetch.
TEST(SqliteStoreTest, EventSyncedDuringAFetchStaysQueuedPastItsAcknowledgement) {
    TempDir folder;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateClosed = false;
    int syncsAtGate = 0;
    std::function<void()> duringFetch;
    SqliteStore::Hooks hooks;
    hooks.beforeSync = [&] {
        std::unique_lock<std::mutex> lock(gateMutex);
        ++syncsAtGate;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return !gateClosed; });
        --syncsAtGate;
        return 0;
    };
    hooks.fetchRead = [&] {
        if (duringFetch) {
            duringFetch();
        }
    };
    ServiceCore core(Limits{}, sqliteWithHooks(folder.path() + "/store.db", hooks));
    GroupCache cache;
    ASSERT_EQ(core.handle(request("registerClient", "S", "a"), "", cache).code, 0);
    ASSERT_EQ(core.handle(request("registerClient", "S", "b"), "", cache).code, 0);
    ASSERT_EQ(core.handle(request("putEvents", "S", "a"), "first;", cache).code, 0);
    {
        const std::lock_guard<std::mutex> lock(gateMutex);
        gateClosed = true;
    }
    std::future<int> second = std::async(std::launch::async, [&core] {
        GroupCache own;
        return core.handle(request("putEvents", "S", "a"), "second;", own).code;
    });
    {
        // The put's commit waits for its sync at the gate.
        std::unique_lock<std::mutex> lock(gateMutex);
        gateChanged.wait(lock, [&] { return syncsAtGate > 0; });
    }
    duringFetch = [&] {
        EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the second put was on disk before the fetch read its events";
        {
            const std::lock_guard<std::mutex> lock(gateMutex);
            gateClosed = false;
        }
        gateChanged.notify_all();
        second.wait(); // answered once its turn is synced
    };
    const ServedRequest fetched = core.handle(request("getEvents", "S", "b"), "", cache);
    duringFetch = nullptr;
    EXPECT_EQ(fetched.joined(), "first;");
    ASSERT_TRUE(fetched.delivery);
    EXPECT_EQ(second.get(), 0);
    core.acknowledge(*fetched.delivery);
    EXPECT_EQ(core.handle(request("getEvents", "S", "b"), "", cache).joined(), "second;");
}

// A sync of the journal that fails: the puts it was for fail, and so does every request after
// it, though later syncs succeed (the journal may have lost pages that recovery would stop at).
TEST(SqliteStoreTest, FailedSyncOfTheJournalStopsEveryAnswer) {
    TempDir folder;
    std::atomic<int> failSyncs{0};
    SqliteStore::Hooks hooks;
    hooks.beforeSync = [&] { return failSyncs.exchange(0); };
    ServiceCore core(Limits{}, sqliteWithHooks(folder.path() + "/store.db", hooks));
    GroupCache cache;
    ASSERT_EQ(core.handle(request("registerClient", "S", "a"), "", cache).code, 0);
    ASSERT_EQ(core.handle(request("registerClient", "S", "b"), "", cache).code, 0);
    ASSERT_EQ(core.handle(request("putEvents", "S", "a"), "kept;", cache).code, 0);
    failSyncs = EIO;
    const ServedRequest failed = core.handle(request("putEvents", "S", "a"), "lost;", cache);
    EXPECT_EQ(failed.code, FailureCode::serviceFailure);
    EXPECT_NE(failed.text.find("cannot sync its journal: " + std::string(std::strerror(EIO))),
              std::string::npos)
        << failed.text;
    for (const char* operation : {"putEvents", "getEvents", "registerClient"}) {
        const ServedRequest after = core.handle(request(operation, "S", "a"), "later;", cache);
        EXPECT_EQ(after.code, FailureCode::serviceFailure) << operation;
        EXPECT_NE(after.text.find("answers nothing more until quorvane-service is restarted"),
                  std::string::npos)
            << operation << ": " << after.text;
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Stores
