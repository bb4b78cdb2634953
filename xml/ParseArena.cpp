#include "xml/ParseArena.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

namespace Velmora::Net::VmQuorvane::Util {

namespace {

// Alignment of every allocation, that of the default manager's operator new.
constexpr std::size_t alignment = alignof(std::max_align_t);

// @p size rounded up to the alignment; at least one alignment unit, so that every allocation has
// an address of its own. Only for sizes up to smallLimit.
std::size_t roundUp(std::size_t size) {
    return size == 0 ? alignment : (size + alignment - 1) & ~(alignment - 1);
}

// The thread's spare block, freed when the thread ends. The two plain variables stay usable
// after the release object is gone, so an arena reset later (by a static parser at exit) frees
// its block instead of handing it to a released spare.
thread_local unsigned char* spareBlock = nullptr;
thread_local bool spareReleased = false;

struct SpareRelease {
    ~SpareRelease() {
        std::free(spareBlock);
        spareBlock = nullptr;
        spareReleased = true;
    }
};
thread_local SpareRelease spareRelease;

} // namespace

ParseArena::~ParseArena() {
    reset();
}

xercesc::MemoryManager* ParseArena::getExceptionMemoryManager() {
    return xercesc::XMLPlatformUtils::fgMemoryManager;
}

void* ParseArena::allocate(XMLSize_t size) {
    if (size <= smallLimit) {
        const std::size_t rounded = roundUp(size);
        if (rounded <= static_cast<std::size_t>(end_ - next_)) {
            latest_ = next_;
            next_ += rounded;
            return latest_;
        }
    }
    return allocateOutsideBlock(size);
}

// Not inlined, so that allocate needs no stack frame.
[[gnu::noinline]] void* ParseArena::allocateOutsideBlock(std::size_t size) {
    if (size <= smallLimit && addBlock()) {
        latest_ = next_;
        next_ += roundUp(size);
        return latest_;
    }
    // Unrounded, so that no size near the largest one wraps around.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw xercesc::OutOfMemoryException();
    }
    return memory;
}

void ParseArena::deallocate(void* p) {
    if (p == nullptr) {
        return;
    }
    if (p == latest_) {
        next_ = latest_;
        latest_ = nullptr;
        return;
    }
    if (!ownsBlockMemory(p)) {
        std::free(p);
    }
}

void ParseArena::reset() {
    for (std::size_t index = 0; index < blockCount_; ++index) {
        if (index == 0 && spareBlock == nullptr && !spareReleased) {
            // Touch the release object, so that this thread frees its spare when it ends.
            static_cast<void>(&spareRelease);
            spareBlock = blocks_[0];
        } else {
            std::free(blocks_[index]);
        }
        blocks_[index] = nullptr;
    }
    blockCount_ = 0;
    next_ = end_ = latest_ = nullptr;
}

bool ParseArena::ownsBlockMemory(const void* p) const {
    // Compared as addresses: p may come from another allocation than the blocks.
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    for (std::size_t index = 0; index < blockCount_; ++index) {
        const auto start = reinterpret_cast<std::uintptr_t>(blocks_[index]);
        if (at >= start && at < start + blockSize) {
            return true;
        }
    }
    return false;
}

bool ParseArena::addBlock() {
    if (blockCount_ == maxBlocks) {
        return false;
    }
    unsigned char* block = nullptr;
    if (blockCount_ == 0 && spareBlock != nullptr) {
        block = spareBlock;
        spareBlock = nullptr;
    } else {
        block = static_cast<unsigned char*>(std::malloc(blockSize));
        if (block == nullptr) {
            throw xercesc::OutOfMemoryException();
        }
    }
    blocks_[blockCount_++] = block;
    next_ = block;
    end_ = block + blockSize;
    latest_ = nullptr;
    return true;
}

} // namespace Velmora::Net::VmQuorvane::Util
