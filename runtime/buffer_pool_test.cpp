// Tests of the buffer pools and the object stack over them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/memory_manager.h"
#include "runtime/test_helpers.h"

namespace {

using namespace runtime_test;
using nuke::BufferPool;
using nuke::ObStack;

const uint64_t kChunk = BufferPool::kChunkSize;

char* as_bytes(void* p) { return static_cast<char*>(p); }

// The buffers of a chunk follow its header slot in address order, one chunk
// lasts for chunk size / buffer size - 1 buffers, and then a second is taken.
TEST(BufferPool, HandsOutOneChunkInAddressOrder) {
  struct Case {
    uint64_t size;
    size_t perChunk;
  };
  // With a 4194304-byte chunk, size 8192 gives 512 slots; the header occupies the whole first one,
  // which leaves 511 buffers.
  const Case cases[] = {{8192, 511}, {16384, 255}, {32768, 127}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    BufferPool pool(c.size);
    EXPECT_EQ(0u, pool.chunkCount());
    // poolAlloc only pops the free list and does not refill it, so a fresh pool yields null
    // without taking a chunk.
    EXPECT_EQ(nullptr, pool.poolAlloc());
    char* first = as_bytes(pool.alloc());
    char* chunk = first - c.size;
    for (size_t i = 1; i < c.perChunk; ++i) {
      char* buffer = as_bytes(pool.alloc());
      ASSERT_EQ(first + i * c.size, buffer) << "buffer " << i;
    }
    EXPECT_EQ(1u, pool.chunkCount());
    // These sizes divide the chunk evenly, so the last buffer ends exactly where the chunk does.
    EXPECT_EQ(first + (c.perChunk - 1) * c.size + c.size, chunk + kChunk);
    EXPECT_EQ(nullptr, pool.poolAlloc());

    char* next = as_bytes(pool.alloc());
    EXPECT_EQ(2u, pool.chunkCount());
    EXPECT_TRUE(next < chunk || next >= chunk + kChunk);
  }
}

TEST(BufferPool, LastFreedIsHandedOutFirst) {
  BufferPool pool(16384);
  void* a = pool.alloc();
  void* b = pool.alloc();
  void* c = pool.alloc();
  // After both frees the list runs c, a, then the untouched rest of the chunk, which starts right
  // behind c.
  pool.free(a);
  pool.free(c);
  pool.free(nullptr);  // ignored
  EXPECT_EQ(c, pool.alloc());
  EXPECT_EQ(a, pool.alloc());
  EXPECT_EQ(as_bytes(c) + 16384, pool.alloc());
  EXPECT_EQ(as_bytes(b) + 16384, c);
  EXPECT_EQ(1u, pool.chunkCount());
}

// A refill puts the new chunk's buffers in front of what was free already.
TEST(BufferPool, RefillGoesInFrontOfTheFreeList) {
  BufferPool pool(32768);
  std::vector<void*> taken;
  for (int i = 0; i < 127; ++i) taken.push_back(pool.alloc());
  void* old = taken[40];
  // The 127 allocations emptied the only chunk, so this makes old the sole entry on the free list.
  pool.free(old);
  // Called directly because alloc would hand out old and not refill.
  pool.alloc0();
  EXPECT_EQ(2u, pool.chunkCount());
  char* first = as_bytes(pool.poolAlloc());
  for (int i = 1; i < 127; ++i) ASSERT_EQ(first + i * 32768, pool.poolAlloc()) << i;
  // alloc0 links its last new buffer to the previous list head; without that link old would be
  // lost and this would be null.
  EXPECT_EQ(old, pool.poolAlloc());
  EXPECT_EQ(nullptr, pool.poolAlloc());
}

TEST(BufferPool, RejectsUnusableBufferSizes) {
  struct Case {
    uint64_t size;
    bool usable;
  };
  // The cases sit on both sides of each limit: the header size, half a chunk, and divisibility by
  // the pointer size. 8200 passes although it does not divide the chunk evenly; the tail stays
  // unused.
  const Case cases[] = {
      {0, false},      {8, false},          {12, false},        {16, true},
      {8200, true},    {8201, false},       {kChunk / 2, true}, {kChunk / 2 + 8, false},
      {kChunk, false}, {UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    if (c.usable) {
      BufferPool pool(c.size);
      void* a = pool.alloc();
      void* b = pool.alloc();
      // The caller may overwrite the whole buffer, first word included, since that word is a link
      // only while the buffer is free.
      memset(a, 1, c.size);
      memset(b, 2, c.size);
      // At half a chunk the header slot leaves 2 - 1 = 1 buffer, so the second alloc needs a
      // second chunk.
      EXPECT_EQ(c.size == kChunk / 2 ? 2u : 1u, pool.chunkCount());
    } else {
      EXPECT_THROW(BufferPool pool(c.size), std::invalid_argument);
    }
  }
}

TEST(BufferPool, ThreadsGetDistinctBuffers) {
  BufferPool pool(8192);
  const int kPerThread = 600;
  std::vector<void*> got[2];
  auto work = [&pool, kPerThread](std::vector<void*>* out) {
    std::vector<void*> mine;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < kPerThread; ++i) mine.push_back(pool.alloc());
      if (round < 2) {
        // Giving back half of each of the first two rounds lets the threads pick up each other's
        // buffers. A thread holds 300, then 600, and finally 1200.
        for (int i = 0; i < kPerThread / 2; ++i) {
          pool.free(mine.back());
          mine.pop_back();
        }
      }
    }
    *out = mine;
  };
  std::thread t0(work, &got[0]);
  std::thread t1(work, &got[1]);
  t0.join();
  t1.join();
  std::set<void*> distinct(got[0].begin(), got[0].end());
  distinct.insert(got[1].begin(), got[1].end());
  // A buffer handed out twice, to one thread or to both, would collapse in the set and make it
  // smaller than the 2400 held.
  EXPECT_EQ(got[0].size() + got[1].size(), distinct.size());
  // 2400 buffers need at least 5 chunks. The bound is one-sided because both threads can find the
  // list empty and each add a chunk.
  EXPECT_LE(distinct.size(), pool.chunkCount() * 511);
}

typedef HeapStatisticsTest PoolHeap;

TEST_F(PoolHeap, ChunksComeFromTheHeapAndGoBackWithThePool) {
  Stats before = heap_stats();
  Stats held;
  {
    BufferPool pool(16384);
    // One more than the 255 buffers of a chunk, which forces a second chunk.
    for (int i = 0; i < 256; ++i) escape(pool.alloc());
    held = heap_stats();
  }
  Stats after = heap_stats();
  EXPECT_EQ(2, blocks_since(before, held));
  // A lower bound, because the statistics heap counts usable sizes, which may exceed the requested
  // ones.
  EXPECT_GE(bytes_since(before, held), static_cast<int64_t>(2 * kChunk));
  EXPECT_EQ(before, after);
}

TEST(ObStack, RoundsEveryRequestToEightBytes) {
  struct Case {
    size_t size;
    uint64_t used;
  };
  const Case cases[] = {{0, 0},   {1, 8},   {7, 8},   {8, 8},    {9, 16},
                        {15, 16}, {16, 16}, {17, 24}, {100, 104}};
  BufferPool pool(8192);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ObStack stack(&pool);
    EXPECT_EQ(8192u, stack.remaining());
    char* p = as_bytes(stack.alloc(c.size));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8);
    EXPECT_EQ(8192 - c.used, stack.remaining());
    // The next request starts right after the rounded size; after a zero-byte request it gets the
    // same address again.
    EXPECT_EQ(p + c.used, stack.alloc(1));
  }
}

TEST(ObStack, MovesToTheNextBufferWhenFull) {
  BufferPool pool(8192);
  ObStack stack(&pool);
  char* a = as_bytes(stack.alloc(8192));  // exactly fits
  EXPECT_EQ(0u, stack.remaining());
  memset(a, 1, 8192);
  char* b = as_bytes(stack.alloc(8));
  EXPECT_EQ(8192u - 8, stack.remaining());
  EXPECT_TRUE(b < a || b >= a + 8192);
  stack.alloc(8000);
  char* c = as_bytes(stack.alloc(200));  // 184 left: the rest is given up
  EXPECT_NE(b + 8008, c);
  EXPECT_EQ(8192u - 200, stack.remaining());
  // Buffer starts of a pool are 8192 apart within a chunk, so all three differ.
  EXPECT_EQ(3u, std::set<char*>({a, b, c}).size());
}

TEST(ObStack, LargeRequestsGetTheirOwnBlock) {
  BufferPool pool(8192);
  ObStack stack(&pool);
  char* small = as_bytes(stack.alloc(100));
  // 100 bytes round to 104, so 8088 are left, and the large requests below must not change that.
  const uint64_t left = stack.remaining();
  std::vector<char*> large;
  for (int i = 0; i < 5; ++i) {  // enough to grow the block array twice
    char* block = as_bytes(stack.alloc(8193 + i));
    memset(block, i, 8193 + i);
    large.push_back(block);
    EXPECT_EQ(left, stack.remaining());
  }
  EXPECT_EQ(small + 104, stack.alloc(8));
  for (char* block : large) EXPECT_TRUE(block + 8193 <= small || block >= small + 8192);
}

typedef HeapStatisticsTest ObStackHeap;

TEST_F(ObStackHeap, LargeBlocksAreFreedByClear) {
  BufferPool pool(8192);
  ObStack stack(&pool);
  Stats before = heap_stats();
  for (int i = 0; i < 3; ++i) escape(stack.alloc(10000));
  Stats held = heap_stats();
  stack.clear(false);
  Stats cleared = heap_stats();
  // Exactly 3 also means that no pool chunk was taken between the two readings; it would have
  // counted as a fourth block.
  EXPECT_EQ(3, blocks_since(before, held));
  EXPECT_EQ(0, blocks_since(before, cleared));
}

TEST(ObStack, ClearWithoutReleaseStartsOverInTheSameBuffers) {
  BufferPool pool(8192);
  ObStack stack(&pool);
  char* first = as_bytes(stack.alloc(24));
  char* second = as_bytes(stack.alloc(8192));  // the second buffer
  char* third = as_bytes(stack.alloc(8192));   // the third: the slot array grows
  escape(stack.alloc(20000));
  stack.clear(false);
  EXPECT_EQ(8192u, stack.remaining());
  // Repeating the same request sizes after clear must walk through the same buffers in the same
  // order.
  EXPECT_EQ(first, stack.alloc(24));
  EXPECT_EQ(second, stack.alloc(8192));
  EXPECT_EQ(third, stack.alloc(8192));
  // A fourth buffer is new; the pool had nothing of ours on its free list.
  char* fourth = as_bytes(stack.alloc(8));
  EXPECT_EQ(4u, std::set<char*>({first, second, third, fourth}).size());
  EXPECT_EQ(1u, pool.chunkCount());
}

TEST(ObStack, DestroyGivesEveryBufferBack) {
  BufferPool pool(8192);
  std::set<void*> used;
  {
    ObStack stack(&pool);
    used.insert(stack.alloc(8192));
    used.insert(stack.alloc(8192));
    used.insert(stack.alloc(8192));
    stack.destroy();
    std::set<void*> back;
    // poolAlloc takes the most recently freed buffers. A buffer that destroy kept would be
    // replaced here by one the stack never used, and the sets would differ.
    for (int i = 0; i < 3; ++i) back.insert(pool.poolAlloc());
    EXPECT_EQ(used, back);
    for (void* buffer : back) pool.free(buffer);

    // Usable again after destroy.
    char* p = as_bytes(stack.alloc(8));
    EXPECT_NE(nullptr, p);
    EXPECT_EQ(8192u - 8, stack.remaining());
  }
  // The destructor gave the buffer back as well.
  std::set<void*> back;
  // The stack took one of the three buffers put back above, so its destructor must restore the
  // same three to the front of the list.
  for (int i = 0; i < 3; ++i) back.insert(pool.poolAlloc());
  EXPECT_EQ(used, back);
}

TEST(ObStack, ClearWithReleaseStartsAfresh) {
  BufferPool pool(8192);
  ObStack stack(&pool);
  stack.alloc(100);
  stack.alloc(8192);
  escape(stack.alloc(9000));
  stack.clear(true);
  EXPECT_EQ(8192u, stack.remaining());
  char* p = as_bytes(stack.alloc(16));
  EXPECT_EQ(8192u - 16, stack.remaining());
  memset(p, 0, 16);
  EXPECT_EQ(1u, pool.chunkCount());
}

TEST(ObStack, RefusesSizesThatCannotBeRounded) {
  BufferPool pool(8192);
  ObStack stack(&pool);
  EXPECT_THROW(stack.alloc(SIZE_MAX), std::bad_alloc);
  // SIZE_MAX - 7 is the largest multiple of 8; one byte more would round up past the range and
  // wrap to 0, looking like an empty request.
  EXPECT_THROW(stack.alloc(SIZE_MAX - 6), std::bad_alloc);
  // A refused request must leave the stack as it was.
  EXPECT_EQ(8192u, stack.remaining());
}

}  // namespace
