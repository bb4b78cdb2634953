// The channel against a fake service on a real socket (a TCP port of the loopback on Windows): a
// fake service that closes the connection at the worst moments, or announces far more than it
// sends.
#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include <vmqrv/VmQrvBinding.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/FakeService.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/ListenEndpoint.h"
#include "tests/support/TempDir.h"

namespace {

// The largest single allocation of the process while tracking is on.
std::atomic<bool> tracking{false};
// Raised by allocate on any thread, the script thread of a test included.
std::atomic<std::size_t> largestAllocation{0};

// Backs the replaced operators below. Memory taken straight from malloc does not pass through here
// and is not counted.
void* allocate(std::size_t size) {
    if (tracking.load(std::memory_order_relaxed)) {
        std::size_t seen = largestAllocation.load(std::memory_order_relaxed);
        // A failed exchange reloads seen. If seen is 100, size is 300 and another thread stores
        // 500 first, seen becomes 500 and the loop ends without lowering the maximum.
        while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, which would be taken for exhausted memory here, while operator
    // new has to return a non-null pointer for size zero.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

} // namespace

// Replacement operators must be at global scope and apply to the whole program. The forms for
// over-aligned types are not replaced, so those allocations go uncounted.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
// All four deletes must use free, because the memory comes from malloc in allocate.
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
// The sized forms are replaced as well, so that no delete of this memory depends on the library's
// own version.
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

// The fake service is a member and so already exists when SetUp points the channel at it. Each
// test then plays the service in a script thread while its own thread runs the exchanges.
class ChannelPeerTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("VMQRV_ENDPOINT", endpoint_.c_str(), 1);
        setenv("VMQRV_TIMEOUT_MS", "10000", 1);
        ASSERT_EQ(initChannel(), 0);
    }
    void TearDown() override { VmQrv_Term(); }

    // The order of these three members matters: peer_ is built from dir_ and endpoint_ from peer_,
    // and the directory is destroyed last.
    const TempDir dir_;
    FakeService peer_{listenEndpoint(dir_, "peer.sock")};
    const std::string endpoint_ = peer_.endpoint();
};

// When the service closes an idle connection: it sends its closing frame and closes, and never
// reads what comes after it.
enum class Moment {
    whileIdle,           // closing frame and close between two exchanges
    requestInFlight,     // closing frame, then the next request arrives and is left unread
    rightAfterTheAnswer, // the closing frame arrives with the answer, the connection stays open
};

struct ClosingCase {
    const char* name;
    Moment moment;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ClosingCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const ClosingCase& c, std::ostream* out) {
    *out << c.name;
}

class ChannelClosingFrameTest : public ChannelPeerTest,
                                public testing::WithParamInterface<ClosingCase> {};

// The first exchange sets up a connection that the peer then gives up at the chosen moment. The
// second exchange must succeed all the same, over a new connection.
TEST_P(ChannelClosingFrameTest, RequestIsSentOnceMoreOnANewConnection) {
    const Moment moment = GetParam().moment;
    // Holds the script back until the first exchange has returned, so that in the first two cases
    // the closing frame cannot mix with the first answer.
    std::promise<void> firstDone;
    std::promise<void> closed;
    Frame unread;
    Frame resent;
    bool firstClosedByChannel = false;
    std::thread script([&] {
        std::unique_ptr<RawConnection> first = peer_.accept();
        Frame request;
        if (!first || !first->readFrame(request)) {
            return;
        }
        // Both frames go out in a single send, so the closing frame follows directly on the
        // answer. The connection is kept open to see what the channel does with it.
        if (moment == Moment::rightAfterTheAnswer) {
            first->send(answerFrame("first") + closingFrame());
        } else {
            first->send(answerFrame("first"));
            firstDone.get_future().wait();
            first->send(closingFrame());
            if (moment == Moment::requestInFlight) {
                // Blocks until the second request has arrived on the old connection. The script
                // reads it only to compare it later, and closes without an answer.
                first->readFrame(unread);
            }
            first.reset();
        }
        closed.set_value();
        std::unique_ptr<RawConnection> second = peer_.accept();
        if (second && second->readFrame(resent)) {
            second->send(answerFrame("second"));
        }
        // Still set only in the rightAfterTheAnswer case, as the others have reset it. The other
        // end is the channel here, so this tells whether the channel closed the connection itself.
        if (first) {
            firstClosedByChannel = first->closedByService();
        }
    });
    const ExchangeResult one = runExchange(operationBlock("getStatus"), "one");
    firstDone.set_value();
    // Only whileIdle may wait here. With requestInFlight the script sets closed after it has read
    // the second request, which is sent below, so waiting would block both threads for good.
    if (moment == Moment::whileIdle) {
        closed.get_future().wait();
    }
    const ExchangeResult two = runExchange(operationBlock("getStatus"), "two");
    // The frames and the flag are written by the script thread and may be read only after this
    // join.
    script.join();

    EXPECT_EQ(one.answer, "first") << one.error;
    ASSERT_EQ(two.code, 0) << two.error;
    EXPECT_EQ(two.answer, "second");
    // Type 1 is an ordinary request and not the type 7 of a repeat: the closing frame says that
    // the service did not read it, so it cannot have been served.
    EXPECT_EQ(resent.type, 1);
    EXPECT_EQ(resent.payload, operationBlock("getStatus") + "two");
    if (moment == Moment::requestInFlight) {
        EXPECT_EQ(unread.payload, resent.payload) << "the same request went to the closing peer";
    }
    if (moment == Moment::rightAfterTheAnswer) {
        EXPECT_TRUE(firstClosedByChannel) << "nothing more was sent on the closing connection";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ChannelClosingFrameTest,
    testing::Values(ClosingCase{"WhileIdle", Moment::whileIdle},
                    ClosingCase{"RequestInFlight", Moment::requestInFlight},
                    ClosingCase{"RightAfterTheAnswer", Moment::rightAfterTheAnswer}),
    [](const testing::TestParamInfo<ClosingCase>& info) { return info.param.name; });

TEST_F(ChannelPeerTest, ClosingAgainOnTheNewConnectionFailsTheExchange) {
    std::thread script([&] {
        // Both connections read the request, send the closing frame and then close as accepted
        // goes out of scope. The first costs the channel its one resend, the second ends the
        // exchange.
        for (int connection = 0; connection < 2; ++connection) {
            std::unique_ptr<RawConnection> accepted = peer_.accept();
            Frame request;
            if (accepted && accepted->readFrame(request)) {
                accepted->send(closingFrame());
            }
        }
    });
    const ExchangeResult result = runExchange(operationBlock("getStatus"), "x");
    script.join();
    EXPECT_EQ(result.code, -2997);
    EXPECT_EQ(result.error, "connection to " + endpoint_ +
                                " lost while waiting for the answer: the service closed the "
                                "connection without reading the request");
    EXPECT_EQ(peer_.accept(200), nullptr) << "the request is sent once more, not again and again";
}

// A peer that announces the largest answer the channel takes and sends a quarter of a MiB.
TEST_F(ChannelPeerTest, AnswerBufferGrowsWithTheBytesThatArriveNotWithTheAnnouncement) {
#if defined(_WIN32)
    GTEST_SKIP() << "on Windows the channel DLL allocates with an operator new of its own, which "
                    "the test program's replacement does not see";
#endif
    constexpr std::size_t sent = std::size_t{256} << 10;
    std::thread script([&] {
        std::unique_ptr<RawConnection> accepted = peer_.accept();
        Frame request;
        if (accepted && accepted->readFrame(request)) {
            // Announces 1073741824 bytes of answer but sends 262144 of them.
            accepted->send(frameBytes(1, 2, std::uint32_t{1} << 30, 0, 0) + std::string(sent, 'a'));
        }
        // Closing here cuts the answer off, which makes the channel connect again and repeat the
        // request.
        accepted.reset();
        // The repeat of the cut-off request goes to a service that knows none.
        accepted = peer_.accept();
        if (accepted && accepted->readFrame(request)) {
            accepted->send(failureFrame(-751, "malformed frame: unknown frame type 7"));
        }
    });
    // Reset before tracking starts, and tracking covers the one exchange only, so allocations made
    // while setting up the test or comparing results do not count.
    largestAllocation = 0;
    tracking = true;
    const ExchangeResult result = runExchange(operationBlock("getStatus"), "x");
    tracking = false;
    script.join();
    EXPECT_EQ(result.code, -2997);
    EXPECT_EQ(result.error, "connection to " + endpoint_ +
                                " lost while waiting for the answer: the service closed the "
                                "connection; not sent again: the service cannot tell a repeated "
                                "request (malformed frame: unknown frame type 7)");
    // The bound is 2 * 262144 + 65536 = 589824 bytes. A buffer sized by the announcement would be
    // over a thousand times larger than that.
    EXPECT_LE(largestAllocation.load(), 2 * sent + (std::size_t{64} << 10))
        << "at most twice the bytes received, and the receive buffer";
}

// An exchange cut off after its request went out whole: where the first connection ends, and
// what the service on the new connection does with the repeat.
enum class CutAt { beforeTheAnswer, duringTheAnswer };
// Only answered leads to a successful exchange. The other three must each report a different
// error, as the table of cases below shows.
enum class RepeatMet { answered, refused, unknownFrame, cutAgain };

struct CutCase {
    const char* name;
    CutAt cutAt;
    RepeatMet repeatMet;
    int code;
    const char* answerOrError; // the answer, or a part of the last-error text
};

void PrintTo(const CutCase& c, std::ostream* out) {
    *out << c.name;
}

class ChannelCutOffTest : public ChannelPeerTest, public testing::WithParamInterface<CutCase> {};

// The script reads the request, cuts the connection, and treats the repeat on the next connection
// as the case demands. Unlike after a closing frame, the channel cannot know here whether the
// request was served.
TEST_P(ChannelCutOffTest, RequestThatMayHaveBeenServedIsRepeatedWithItsId) {
    const CutCase& c = GetParam();
    Frame first;
    Frame repeat;
    std::thread script([&] {
        std::unique_ptr<RawConnection> accepted = peer_.accept();
        if (!accepted || !accepted->readFrame(first)) {
            return;
        }
        if (c.cutAt == CutAt::duringTheAnswer) {
            // Only the first 20 bytes go out, so the channel has begun to read an answer that
            // never becomes complete.
            accepted->send(answerFrame("recorded answer").substr(0, 20));
        }
        accepted.reset();
        accepted = peer_.accept();
        if (!accepted || !accepted->readFrame(repeat)) {
            return;
        }
        switch (c.repeatMet) {
        case RepeatMet::answered:
            accepted->send(answerFrame("recorded answer"));
            break;
        case RepeatMet::refused:
            accepted->send(
                failureFrame(-3017, "client \"c\" of server ID \"S\" is not registered"));
            break;
        case RepeatMet::unknownFrame:
            accepted->send(failureFrame(-751, "malformed frame: unknown frame type 7"));
            break;
        // Nothing is sent, so the channel is still without an answer when accepted is destroyed at
        // the end of the script.
        case RepeatMet::cutAgain:
            break;
        }
        accepted->closedByService(2000);
    });
    const ExchangeResult result = runExchange(operationBlock("putEvents"), "event;");
    script.join();
    EXPECT_EQ(first.type, 1);
    EXPECT_NE(first.value, 0) << "every request carries an ID";
    // The different type tells the service that it may have seen this request before. The ID and
    // the payload have to stay the same for it to find the earlier one.
    EXPECT_EQ(repeat.type, 7);
    EXPECT_EQ(repeat.value, first.value) << "the repeat carries the request's ID";
    EXPECT_EQ(repeat.payload, first.payload);
    EXPECT_EQ(result.code, c.code);
    const std::string shown = c.code == 0 ? result.answer : result.error;
    // Searched for as a part, because the full error text also holds the endpoint, which is not
    // fixed in the table.
    EXPECT_NE(shown.find(c.answerOrError), std::string::npos) << shown;
    EXPECT_EQ(peer_.accept(200), nullptr) << "a request is repeated once";
}

// A refusal of the repeat by the service comes through with its own code, -3017. A repeat that is
// not understood or is cut off again gives -2997, with the first loss and the second failure both
// in the text.
INSTANTIATE_TEST_SUITE_P(
    Cuts, ChannelCutOffTest,
    testing::Values(
        CutCase{"BeforeTheAnswerRepeatAnswered", CutAt::beforeTheAnswer, RepeatMet::answered, 0,
                "recorded answer"},
        CutCase{"DuringTheAnswerRepeatAnswered", CutAt::duringTheAnswer, RepeatMet::answered, 0,
                "recorded answer"},
        CutCase{"RepeatRefusedAsItStands", CutAt::beforeTheAnswer, RepeatMet::refused, -3017,
                "is not registered"},
        CutCase{"OlderServiceRefusesTheRepeatUnserved", CutAt::duringTheAnswer,
                RepeatMet::unknownFrame, -2997,
                "lost while waiting for the answer: the service closed the connection; not sent "
                "again: the service cannot tell a repeated request (malformed frame: unknown "
                "frame type 7)"},
        CutCase{"RepeatCutOffToo", CutAt::beforeTheAnswer, RepeatMet::cutAgain, -2997,
                "lost while waiting for the answer: the service closed the connection; sending "
                "it again failed: connection to "}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// A service that goes silent may still be serving the request: the exchange fails at the
// timeout and is not repeated. IDs differ from one exchange to the next.
TEST_F(ChannelPeerTest, SilentServiceIsNotRepeatedAndEachRequestHasItsOwnId) {
    // SetUp has already initialised the channel with 10000, so it is initialised again for the
    // shorter timeout to apply.
    setenv("VMQRV_TIMEOUT_MS", "300", 1);
    ASSERT_EQ(initChannel(), 0);
    Frame one;
    Frame two;
    std::thread script([&] {
        std::unique_ptr<RawConnection> accepted = peer_.accept();
        if (accepted && accepted->readFrame(one)) {
            accepted->send(answerFrame("first"));
        }
        if (accepted && accepted->readFrame(two)) {
            // Holds the connection open without answering until the channel gives up. Closing it
            // at once would test a cut-off, which is repeated, and not a timeout.
            accepted->closedByService(2000);
        }
    });
    EXPECT_EQ(runExchange(operationBlock("putEvents"), "a;").code, 0);
    // The same operation and text as before, so a differing ID cannot come from differing content.
    const ExchangeResult silent = runExchange(operationBlock("putEvents"), "a;");
    script.join();
    // The code differs from the -2997 of a lost connection, so a caller can tell the two apart.
    EXPECT_EQ(silent.code, -2998) << silent.error;
    EXPECT_NE(one.value, two.value);
    EXPECT_EQ(peer_.accept(200), nullptr) << "a timed-out request is not repeated";
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
