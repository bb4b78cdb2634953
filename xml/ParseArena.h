#ifndef VMQRV_XML_PARSEARENA_H
#define VMQRV_XML_PARSEARENA_H

#include <cstddef>

#include <xercesc/framework/MemoryManager.hpp>

namespace Velmora::Net::VmQuorvane::Util {

// The memory manager of one reader of SAXToNodeParser: the reader's many small objects and
// buffers are carved out of a few blocks, and given back all at once when the arena is reset or
// destroyed, instead of one malloc and free each. Allocations above smallLimit, and every
// allocation once the blocks hold blockBudget bytes, go to malloc and are freed when the reader
// frees them, so a large or hostile document costs at most blockBudget bytes more than with the
// default manager. Freeing the latest small allocation takes it back; other small frees are
// kept until the reset. The first block is taken from, and on reset handed back to, a spare
// kept per thread, so that a thread's parses allocate no block after its first. Exceptions
// allocate from the library's default manager, since they may outlive the arena. Used by one
// thread at a time; not copyable.
class ParseArena : public xercesc::MemoryManager {
public:
    // Size of each block; below glibc's least mmap threshold, so blocks come from the heap.
    static constexpr std::size_t blockSize = std::size_t{64} * 1024;
    // Largest allocation served from a block.
    static constexpr std::size_t smallLimit = std::size_t{8} * 1024;
    // Bytes of blocks one arena holds at most.
    static constexpr std::size_t blockBudget = 4 * blockSize;

    ParseArena() = default;
    ~ParseArena() override;
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;

    xercesc::MemoryManager* getExceptionMemoryManager() override;
    // Throws xercesc::OutOfMemoryException when no memory is left, as the default manager does.
    void* allocate(XMLSize_t size) override;
    void deallocate(void* p) override;

    // Gives back everything allocated from the blocks, which the reader must no longer use: the
    // first block goes back to the thread's spare, the others to the heap.
    void reset();

private:
    // Whether @p p lies in one of the blocks.
    bool ownsBlockMemory(const void* p) const;
    // The allocation of @p size bytes that the latest block cannot serve: from a new block if it
    // is small and the budget allows, from the heap otherwise. Kept apart, so that the common
    // case stays a few instructions.
    void* allocateOutsideBlock(std::size_t size);
    // Starts a new block; false when the budget is spent.
    bool addBlock();

    static constexpr std::size_t maxBlocks = blockBudget / blockSize;

    unsigned char* blocks_[maxBlocks] = {};
    std::size_t blockCount_ = 0;
    // Free part of the latest block.
    unsigned char* next_ = nullptr;
    unsigned char* end_ = nullptr;
    // The latest small allocation, which deallocate can take back.
    unsigned char* latest_ = nullptr;
};

} // namespace Velmora::Net::VmQuorvane::Util

#endif
