#include "xml/LocalCodePage.h"

#include <atomic>
#include <cstddef>

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

namespace Velmora::Net::VmQuorvane::Util {

namespace {

// Odd while the library is held; every start and end of a hold moves it on.
std::atomic<unsigned long long> holdGeneration{0};
// The answer kept for a hold: twice its generation plus the answer, zero for none.
std::atomic<unsigned long long> keptAnswer{0};

// The answer of the library's transcoder.
bool probe() {
    constexpr std::size_t count = 127;
    XMLCh text[count + 1];
    for (std::size_t index = 0; index < count; ++index) {
        text[index] = static_cast<XMLCh>(index + 1);
    }
    text[count] = 0;
    using xercesc::XMLPlatformUtils;
    char* local = xercesc::XMLString::transcode(text, XMLPlatformUtils::fgMemoryManager);
    bool keeps = local != nullptr;
    for (std::size_t index = 0; keeps && index <= count; ++index) {
        const auto byte = static_cast<unsigned char>(local[index]);
        keeps = index == count ? byte == 0 : byte == index + 1;
    }
    xercesc::XMLString::release(&local, XMLPlatformUtils::fgMemoryManager);
    return keeps;
}

} // namespace

bool localCodePageKeepsAscii() {
    const unsigned long long generation = holdGeneration.load(std::memory_order_acquire);
    if (generation % 2 == 0) {
        return probe();
    }
    const unsigned long long kept = keptAnswer.load(std::memory_order_acquire);
    if (kept / 2 == generation) {
        return kept % 2 == 1;
    }
    const bool keeps = probe();
    keptAnswer.store(generation * 2 + (keeps ? 1 : 0), std::memory_order_release);
    return keeps;
}

void setXmlLibraryHeld(bool held) {
    const unsigned long long generation = holdGeneration.load(std::memory_order_acquire);
    if ((generation % 2 == 1) != held) {
        holdGeneration.store(generation + 1, std::memory_order_release);
    }
}

} // namespace Velmora::Net::VmQuorvane::Util
