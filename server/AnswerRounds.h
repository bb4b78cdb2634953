#ifndef VMQRV_SERVER_ANSWERROUNDS_H
#define VMQRV_SERVER_ANSWERROUNDS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <asio.hpp>

#include "service/model/EventText.h"
#include "wire/WireFormat.h"

namespace Velmora::Net::VmQuorvane::Server {

// The answer frame a session is writing (header, text and event texts), cut into rounds of at
// most piecesPerRound buffers, each round one system call when the socket takes it whole. Events
// up to stagedEventBytes are copied into a staging buffer of stagingCapacity bytes, so that many
// small events go out in one buffer; larger ones are handed to the socket where they are.
class AnswerRounds {
public:
    static constexpr std::size_t stagedEventBytes = std::size_t{4} * 1024;
    static constexpr std::size_t stagingCapacity = std::size_t{32} * 1024;
    static constexpr std::size_t piecesPerRound = 64;

    // A new answer frame of @p type with @p value, @p text and then the texts of @p events.
    void start(Wire::FrameType type, std::uint32_t value, std::string text,
               std::vector<Service::EventRef> events);
    // Every piece of the answer is in a round gathered so far.
    bool gatheredAll() const { return next_ >= 2 + events_.size(); }
    // Gathers the next round into round(), empty when only empty pieces were left. True when the
    // staging buffer was allocated for it, a buffer of the connection to count.
    bool gather();
    std::vector<asio::const_buffer>& round() { return round_; }
    // Keeps what the socket did not take of the round: all but its first @p written bytes.
    void written(std::size_t written);
    // Drops the answer once it went out (the staging buffer stays for the next one).
    void clear();
    // The staging buffer's allocation: none until it is first needed.
    std::size_t stagingBytes() const {
        return staging_.capacity() >= stagingCapacity ? staging_.capacity() : 0;
    }

private:
    Wire::EncodedHeader header_{};
    std::string text_;
    std::vector<Service::EventRef> events_;
    std::size_t next_ = 0; // next piece: 0 header, 1 text, 2.. events
    std::string staging_;
    std::vector<asio::const_buffer> round_;
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
