/*
 * Relays frames on one thread, which accepts a connection, opens its partner to a service and
 * passes frames on one at a time. A reply is awaited for the request and repeat types alone, and
 * these are the frames kept in requests_. stop joins the thread before it reads requests_, so the
 * list needs no lock.
 */
#include "tests/support/CuttingProxy.h"

#include <algorithm>

#include "tests/support/FrameBytes.h"

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

constexpr int requestFrameType = 1;
constexpr int repeatFrameType = 7;

std::string encoded(const Frame& frame) {
    // The body length is what the payload holds past the head: 10 bytes with a head of 4 give 6.
    return frameBytes(1, frame.type, frame.headLength,
                      static_cast<std::uint32_t>(frame.payload.size()) - frame.headLength,
                      static_cast<std::uint32_t>(frame.value)) +
           frame.payload;
}

} // namespace

// thread_ is declared last, so run starts with the other members ready.
CuttingProxy::CuttingProxy(const std::string& listenPlace, std::vector<std::string> servicePlaces)
    : servicePlaces_(std::move(servicePlaces)), listener_(listenPlace), thread_([this] { run(); }) {
}

CuttingProxy::~CuttingProxy() {
    stop();
}

std::vector<Frame> CuttingProxy::stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    return requests_;
}

void CuttingProxy::run() {
    for (std::size_t connection = 0; !stopping_;) {
        std::unique_ptr<RawConnection> channel = listener_.accept(100);
        if (!channel) {
            continue;
        }
        // With two places, connections 0, 1 and 2 go to places 0, 1 and 1; the list must hold at
        // least one.
        RawConnection service(servicePlaces_[std::min(connection, servicePlaces_.size() - 1)]);
        Frame frame;
        while (channel->readFrame(frame, 2000) && service.send(encoded(frame))) {
            if (frame.type != requestFrameType && frame.type != repeatFrameType) {
                continue; // an acknowledgement gets no reply
            }
            requests_.push_back(frame);
            Frame reply;
            if (!service.readFrame(reply) || connection == 0 || !channel->send(encoded(reply))) {
                break;
            }
        }
        ++connection;
    }
}

} // namespace Velmora::Net::VmQuorvane::Testing
