#include "xml/ParseArena.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xercesc/util/OutOfMemoryException.hpp>

namespace {

using Velmora::Net::VmQuorvane::Util::ParseArena;

std::uintptr_t address(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// Fills @p size bytes at @p p with a pattern of @p seed.
void fill(void* p, std::size_t size, unsigned seed) {
    auto* bytes = static_cast<unsigned char*>(p);
    for (std::size_t index = 0; index < size; ++index) {
        bytes[index] = static_cast<unsigned char>(seed + index);
    }
}

bool holds(const void* p, std::size_t size, unsigned seed) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t index = 0; index < size; ++index) {
        if (bytes[index] != static_cast<unsigned char>(seed + index)) {
            return false;
        }
    }
    return true;
}

struct Allocation {
    void* p;
    std::size_t size;
};

} // namespace

// Small, odd, boundary and large sizes side by side: each allocation is aligned as operator new
// aligns, and none overlaps another (every one keeps its own pattern to the end).
TEST(ParseArenaTest, AllocationsAreAlignedAndDisjoint) {
    const std::vector<std::size_t> sizes = {0,
                                            1,
                                            15,
                                            16,
                                            17,
                                            100,
                                            ParseArena::smallLimit - 1,
                                            ParseArena::smallLimit,
                                            ParseArena::smallLimit + 1,
                                            3,
                                            200000,
                                            8};
    ParseArena arena;
    std::vector<Allocation> allocations;
    for (int round = 0; round < 40; ++round) {
        for (std::size_t size : sizes) {
            void* p = arena.allocate(size);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(address(p) % alignof(std::max_align_t), 0U) << size;
            fill(p, size, static_cast<unsigned>(allocations.size()));
            allocations.push_back({p, size});
        }
    }
    for (std::size_t index = 0; index < allocations.size(); ++index) {
        EXPECT_TRUE(
            holds(allocations[index].p, allocations[index].size, static_cast<unsigned>(index)))
            << "allocation " << index << " of " << allocations[index].size << " bytes";
    }
    for (const Allocation& allocation : allocations) {
        arena.deallocate(allocation.p);
    }
}

// Freeing the latest small allocation takes it back, so a buffer that is allocated and freed
// over and over does not spend the blocks; any other small free is kept until the reset.
TEST(ParseArenaTest, FreeingTheLatestAllocationTakesItBack) {
    ParseArena arena;
    void* kept = arena.allocate(64);
    void* first = arena.allocate(512);
    arena.deallocate(first);
    for (int round = 0; round < 10000; ++round) {
        void* again = arena.allocate(512);
        EXPECT_EQ(again, first);
        arena.deallocate(again);
    }
    arena.deallocate(kept);
    void* next = arena.allocate(16);
    EXPECT_NE(next, kept);
    arena.deallocate(next);
}

// Many small allocations that are never taken back spend the block budget; what comes after is
// served from the heap, stays intact, and is freed by deallocate (a leak or a double free shows
// under the sanitizers).
TEST(ParseArenaTest, PastTheBudgetAllocationsComeFromTheHeap) {
    constexpr std::size_t size = 1000;
    constexpr std::size_t count = 3 * ParseArena::blockBudget / size;
    ParseArena arena;
    std::vector<void*> allocations;
    for (std::size_t index = 0; index < count; ++index) {
        allocations.push_back(arena.allocate(size));
        fill(allocations.back(), size, static_cast<unsigned>(index));
    }
    for (std::size_t index = 0; index < count; ++index) {
        ASSERT_TRUE(holds(allocations[index], size, static_cast<unsigned>(index))) << index;
    }
    for (void* p : allocations) {
        arena.deallocate(p);
    }
    arena.reset();
    void* p = arena.allocate(size);
    fill(p, size, 7);
    EXPECT_TRUE(holds(p, size, 7));
    arena.deallocate(p);
}

// The block a reset gives back is the first block of the thread's next arena; two arenas alive
// at once never share one.
TEST(ParseArenaTest, ResetBlockIsReusedOnlyOnceTheArenaIsDone) {
    ParseArena first;
    void* a = first.allocate(32);
    ParseArena second;
    void* b = second.allocate(32);
    EXPECT_TRUE(address(b) + 32 <= address(a) || address(b) >= address(a) + ParseArena::blockSize);
    first.reset();
    ParseArena third;
    EXPECT_EQ(third.allocate(32), a);
    fill(b, 32, 1);
    EXPECT_TRUE(holds(b, 32, 1));
}

// A size that no heap can serve is refused as the default manager refuses it, also where rounding
// it up to the alignment would wrap around to a small one.
TEST(ParseArenaTest, SizesBeyondTheHeapThrowOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer ends the process on such a request";
#else
    ParseArena arena;
    for (std::size_t size :
         {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max() - 5,
          std::numeric_limits<std::size_t>::max() / 2}) {
        EXPECT_THROW(arena.allocate(size), xercesc::OutOfMemoryException) << size;
    }
    void* p = arena.allocate(64);
    fill(p, 64, 3);
    EXPECT_TRUE(holds(p, 64, 3));
#endif
}

// An arena that ends on another thread than the one it allocated on leaves its first block as
// that thread's spare, which the thread frees when it ends (a leak shows under the sanitizers).
TEST(ParseArenaTest, ArenaEndedOnAnotherThreadLeavesItsBlockThere) {
    auto* arena = new ParseArena;
    fill(arena->allocate(100), 100, 5);
    std::thread([arena] { delete arena; }).join();
    std::thread([] {
        ParseArena fresh;
        fill(fresh.allocate(100), 100, 6);
    }).join();
}
