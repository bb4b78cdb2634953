// The reading of a connection's frames from the bytes that arrived, whether they come one at a
// time, cut anywhere, or several frames in one receive.
#include "server/FrameReader.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/FrameBytes.h"
#include "wire/WireFormat.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using Server::FrameRead;
using Server::readFrame;
using Kind = FrameRead::Kind;

// Builds the bytes of a frame: the encoded header with both lengths and the value, then head and
// body with nothing between them. The casts are needed because sizes are wider than the header's
// 32-bit fields and braces do not allow narrowing.
std::string frame(Wire::FrameType type, const std::string& head, const std::string& body,
                  std::uint32_t value) {
    const Wire::EncodedHeader header =
        Wire::encode({type, static_cast<std::uint32_t>(head.size()),
                      static_cast<std::uint32_t>(body.size()), value});
    return std::string(header.begin(), header.end()) + head + body;
}

// One frame as the session would see it. Head and body are kept joined, so a comparison does not
// show where one ends and the other begins.
struct Taken {
    Kind kind;
    std::uint32_t value;
    std::string payload;

    // Lets EXPECT_EQ compare whole vectors of frames.
    bool operator==(const Taken& other) const {
        return kind == other.kind && value == other.value && payload == other.payload;
    }
};

// GoogleTest finds this by its name and argument type and uses it to print a frame when a
// comparison fails; the kind appears as its number.
void PrintTo(const Taken& taken, std::ostream* out) {
    *out << static_cast<int>(taken.kind) << "/" << taken.value << "/" << taken.payload;
}

// Reads the frames of @p chunks as a session does: after each arrival, every whole frame, each
// consumed once read; the first frame alone may be a credential.
std::vector<Taken> takeFrames(const std::vector<std::string>& chunks) {
    std::vector<Taken> taken;
    std::string input;
    bool credentialAllowed = true;
    for (const std::string& chunk : chunks) {
        input += chunk;
        // One arrival may complete several frames, so reading goes on until the rest of the input
        // is not a whole frame.
        for (;;) {
            const FrameRead read = readFrame(input, credentialAllowed);
            // A request is already reported once its header is there, with whole still false.
            // Taking it then would cut its payload short, so the bytes stay in the input and are
            // read again from the frame's start after the next arrival.
            if (read.kind == Kind::incomplete || !read.whole) {
                break;
            }
            const std::size_t size = Wire::headerSize + read.header.payloadSize();
            // The payload is copied out before the erase below moves the following bytes to the
            // front.
            taken.push_back({read.kind, read.header.value,
                             input.substr(Wire::headerSize, size - Wire::headerSize)});
            // Cleared after any first frame, whether it was a credential or not.
            credentialAllowed = false;
            input.erase(0, size);
            // Reading ends at a frame that is refused, and whatever follows it in the input is
            // left alone, without the check for leftover bytes.
            if (read.kind == Kind::malformed || read.kind == Kind::unexpected) {
                return taken;
            }
        }
    }
    EXPECT_EQ(input, "") << "bytes left over";
    return taken;
}

TEST(FrameReaderTest, FramesReadTheSameJoinedSplitAndCutAnywhere) {
    // Five frames, among them a repeat that carries the value 7 of the request before it, and two
    // frames that are nothing but a header.
    const std::string stream = frame(Wire::FrameType::credential, "t0ken", "", 1) +
                               frame(Wire::FrameType::request, "Operation-Name=x\r\n\r\n", "b", 7) +
                               frame(Wire::FrameType::acknowledge, "", "", 3) +
                               frame(Wire::FrameType::repeat, "h", "body", 7) +
                               frame(Wire::FrameType::request, "", "", 0);
    // The repeat is expected as a plain request: its kind does not tell it from a first sending.
    const std::vector<Taken> expected = {{Kind::credential, 1, "t0ken"},
                                         {Kind::request, 7, "Operation-Name=x\r\n\r\nb"},
                                         {Kind::acknowledge, 3, ""},
                                         {Kind::request, 7, "hbody"},
                                         {Kind::request, 0, ""}};
    EXPECT_EQ(takeFrames({stream}), expected) << "joined";
    std::vector<std::string> bytes;
    for (const char c : stream) {
        bytes.emplace_back(1, c);
    }
    EXPECT_EQ(takeFrames(bytes), expected) << "a byte at a time";
    // Runs from 1 to one less than the length, so neither part is empty; the cuts fall inside
    // headers, inside payloads and between frames.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        EXPECT_EQ(takeFrames({stream.substr(0, cut), stream.substr(cut)}), expected)
            << "cut at " << cut;
    }
}

TEST(FrameReaderTest, ARequestsHeaderIsReadBeforeItsPayloadArrives) {
    // So that a request too large to be served is refused before its bytes are held.
    const std::string header = frameBytes(1, 1, 100, 1U << 30, 9);
    const FrameRead read = readFrame(header + "partial", true);
    EXPECT_EQ(read.kind, Kind::request);
    EXPECT_FALSE(read.whole);
    EXPECT_EQ(read.header.headLength, 100U);
    EXPECT_EQ(read.header.bodyLength, 1U << 30);
    EXPECT_EQ(read.header.value, 9U);
    // One byte short of a header, not even the kind can be told.
    EXPECT_EQ(readFrame(header.substr(0, Wire::headerSize - 1), true).kind, Kind::incomplete);
    // A credential waits whole: its token is read only then.
    const std::string credential = frame(Wire::FrameType::credential, "t0ken", "", 1);
    // Here the header is complete and a single byte of the token is lacking; a request in that
    // state would already be reported as one.
    EXPECT_EQ(readFrame(credential.substr(0, credential.size() - 1), true).kind, Kind::incomplete);
}

TEST(FrameReaderTest, FramesNoClientSendsAreRefusedWithWhatIsWrong) {
    const std::string credential = frame(Wire::FrameType::credential, "t0ken", "", 1);
    const struct {
        const char* name;
        std::string bytes;
        bool credentialAllowed;
        Kind kind;
        const char* fault;
    } cases[] = {
        {"credential after the first frame", credential, false, Kind::malformed,
         "a credential frame after the first frame of the connection"},
        {"answer", frame(Wire::FrameType::answer, "a", "", 0), true, Kind::unexpected,
         "a frame of type 2 where a request belongs"},
        {"closing", frame(Wire::FrameType::closing, "", "", 0), false, Kind::unexpected,
         "a frame of type 5 where a request belongs"},
        {"not a frame", "GET / HTTP/1.1\r\n\r\n", true, Kind::malformed, ""},
        {"another version", frameBytes(9, 1, 0, 0, 0), true, Kind::malformed, ""},
    };
    // Malformed and unexpected are kept apart: answer and closing are well-formed frames of a type
    // that has no place here, while a wrong version or other bytes are no usable frame at all. The
    // credential is one that reads well when the flag allows it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FrameRead read = readFrame(c.bytes, c.credentialAllowed);
        EXPECT_EQ(read.kind, c.kind);
        EXPECT_NE(read.fault, "");
        // The wording is looked for as a part of the fault, so the reader may say more than the
        // table does.
        EXPECT_NE(read.fault.find(c.fault), std::string::npos) << read.fault;
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
