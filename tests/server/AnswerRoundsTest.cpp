// An answer frame cut into rounds: whatever its events and however little the socket takes at
// a time, the bytes that go out are the frame's, in order, in few buffers.
#include "server/AnswerRounds.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using Server::AnswerRounds;

// Makes one event for each size, filled with a letter that changes from event to event, so that
// swapped or lost pieces show up in the bytes compared. Each event carries a charge on the budget,
// which therefore has to outlive the events.
std::vector<Service::EventRef> eventsOf(const std::vector<std::size_t>& sizes,
                                        Service::ByteBudget& budget) {
    std::vector<Service::EventRef> events;
    char fill = 'a';
    for (const std::size_t size : sizes) {
        events.push_back(std::make_shared<const Service::EventText>(std::string(size, fill),
                                                                    Service::ByteCharge(budget)));
        // Wraps after z, so in the case of 40 events the 27th is filled with a again.
        fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
    }
    return events;
}

struct Written {
    std::string bytes;
    std::size_t rounds = 0;
    bool staged = false; // the staging buffer was allocated
};

// Writes the answer as a session does, the socket taking at most @p most bytes of each try.
Written writeAll(AnswerRounds& answer, std::size_t most) {
    Written out;
    // One turn of this loop is one round: gather() prepares its buffers, then they are written
    // until no byte is left. The parameter most has to be above 0, since with 0 nothing would be
    // taken and the inner loop would not end.
    while (!answer.gatheredAll()) {
        // gather() stands on the left on purpose. With the operands swapped, a staged flag already
        // true would skip the call, and no further round would be prepared.
        out.staged = answer.gather() || out.staged;
        // A round without buffers has nothing to write and is not counted.
        if (answer.round().empty()) {
            continue;
        }
        ++out.rounds;
        EXPECT_LE(answer.round().size(), AnswerRounds::piecesPerRound);
        // written() shortens the round, so its remaining size is asked for again before each try.
        while (asio::buffer_size(answer.round()) != 0) {
            std::size_t taken = 0;
            for (const asio::const_buffer& buffer : answer.round()) {
                // Takes no more than this try has left. With most at 7 and buffers of 5 and 10
                // bytes, the first gives 5, the second 2, and the try ends with 7 taken.
                const std::size_t part = std::min(buffer.size(), most - taken);
                out.bytes.append(static_cast<const char*>(buffer.data()), part);
                taken += part;
                if (taken == most) {
                    break;
                }
            }
            // Reported once the walk over the buffers is over, because it changes the round that
            // was being walked.
            answer.written(taken);
        }
    }
    return out;
}

TEST(AnswerRoundsTest, TheFrameGoesOutWholeAndInOrderHoweverTheSocketTakesIt) {
    // The largest size that still goes through the staging buffer; one byte more and the event is
    // handed over where it lies. The cases sit on both sides of that limit.
    const std::size_t small = AnswerRounds::stagedEventBytes;
    const struct {
        const char* name;
        std::string text;
        std::vector<std::size_t> events;
        std::size_t rounds; // taken whole
    } cases[] = {
        {"text alone", "<answer/>", {}, 1},
        {"empty text and no event", "", {}, 1},
        {"small events, one staging buffer", "t", {100, 1, 0, 100}, 1},
        {"more small events than one staging buffer holds", "t", std::vector<std::size_t>(40, 1000),
         2},
        {"large events handed over where they are", "t", {small + 1, 2 * small}, 1},
        {"small events before and after a large one", "t", {10, small + 1, 10}, 2},
        {"more pieces than a round holds", "t", std::vector<std::size_t>(150, small + 1), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Service::ByteBudget budget(1U << 30);
        std::vector<Service::EventRef> events = eventsOf(c.events, budget);
        std::string body = c.text;
        for (const Service::EventRef& event : events) {
            body += event->bytes();
        }
        // The whole answer, text and events together, is counted as the head length, and the body
        // length stays 0.
        const Wire::EncodedHeader header =
            Wire::encode({Wire::FrameType::answer, static_cast<std::uint32_t>(body.size()), 0, 42});
        const std::string frame = std::string(header.begin(), header.end()) + body;
        // Writes of 7 bytes and of 1 cut through the header and the events. The expected number of
        // rounds stays the same, since it counts gatherings and not tries.
        for (const std::size_t most : {std::size_t{1} << 30, std::size_t{7}, std::size_t{1}}) {
            SCOPED_TRACE("at most " + std::to_string(most) + " bytes a write");
            AnswerRounds answer;
            answer.start(Wire::FrameType::answer, 42, c.text, events);
            const Written written = writeAll(answer, most);
            EXPECT_EQ(written.bytes, frame);
            EXPECT_EQ(written.rounds, c.rounds);
            // An event of 0 bytes counts as small too. With no events the result is false, so an
            // answer of text alone must not allocate the buffer.
            const bool anySmall =
                std::any_of(c.events.begin(), c.events.end(), [](std::size_t size) {
                    return size <= AnswerRounds::stagedEventBytes;
                });
            EXPECT_EQ(written.staged, anySmall);
            EXPECT_EQ(answer.stagingBytes() != 0, anySmall);
        }
    }
}

TEST(AnswerRoundsTest, TheStagingBufferIsAllocatedOnceAndKeptForTheNextAnswer) {
    Service::ByteBudget budget(1U << 20);
    AnswerRounds answer;
    // The vector of events is a temporary, so from here on it is the answer that keeps them alive.
    answer.start(Wire::FrameType::answer, 1, "t", eventsOf({10, 10}, budget));
    EXPECT_TRUE(writeAll(answer, 1U << 20).staged);
    const std::size_t staging = answer.stagingBytes();
    EXPECT_GE(staging, AnswerRounds::stagingCapacity);
    // Lets go of the events but keeps the staging buffer, whose size is compared again after the
    // second answer.
    answer.clear();
    answer.start(Wire::FrameType::answer, 2, "t", eventsOf({10}, budget));
    // gather() reports true for the call that allocates, not for each use of the buffer.
    EXPECT_FALSE(writeAll(answer, 1U << 20).staged) << "counted once";
    EXPECT_EQ(answer.stagingBytes(), staging);
    answer.clear();
    EXPECT_EQ(budget.used(), 0U) << "the events are let go with the answer";
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
