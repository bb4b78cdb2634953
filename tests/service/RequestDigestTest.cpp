#include "service/RequestDigest.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace Velmora::Net::VmQuorvane::Service {
namespace {

// Stores keep digests across restarts and share them between instances: the values of a
// release must stay those of the one before.
constexpr std::uint64_t pinnedSmall = 6077580150705453402ull;
constexpr std::uint64_t pinnedLarge = 1990567215718177292ull;

TEST(RequestDigestTest, KeepsItsValuesFromOneVersionToTheNext) {
    const std::string block = "Client-ID=c\r\nOperation-Name=putEvents\r\nServer-ID=s\r\n\r\n";
    EXPECT_EQ(requestDigest(block, std::string(100, 'e')), pinnedSmall);
    EXPECT_EQ(requestDigest(block, std::string(16384, 'e')), pinnedLarge);
}

// Every byte of both parts counts, at every place of a word, a lane and the bytes after the last
// word; so does where the header block ends.
TEST(RequestDigestTest, ChangesWithAnyByteAndWithTheSplitOfTheBytes) {
    const std::string block = "Operation-Name=putEvents\r\n\r\n";
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{7}, std::size_t{31}, std::size_t{100}, std::size_t{16384}}) {
        const std::string body(size, 'e');
        std::set<std::uint64_t> digests = {requestDigest(block, body)};
        for (std::size_t at = 0; at < block.size(); ++at) {
            std::string changed = block;
            changed[at] ^= 0x20;
            EXPECT_TRUE(digests.insert(requestDigest(changed, body)).second) << size << " " << at;
        }
        for (std::size_t at = 0; at<size; at += size> 100 ? 997 : 1) {
            std::string changed = body;
            changed[at] = 'f';
            EXPECT_TRUE(digests.insert(requestDigest(block, changed)).second) << size << " " << at;
        }
        if (size != 0) {
            EXPECT_TRUE(digests.insert(requestDigest(block + body[0], body.substr(1))).second);
        }
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Service
