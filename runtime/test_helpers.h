// Helpers of the runtime tests: reading the process heap's statistics and
// keeping the compiler from removing allocations whose result is unused.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "runtime/memory_heaps.h"

namespace runtime_test {

typedef std::pair<uint64_t, uint64_t> Stats;  // live blocks, live bytes

inline Stats heap_stats() {
  Stats stats;
  nuke::memory_manager()->getStatistics(stats);
  return stats;
}

// Differences of two readings; the counters are unsigned and may have wrapped
// (blocks allocated before statistics were on and freed after).
inline int64_t blocks_since(const Stats& before, const Stats& after) {
  return static_cast<int64_t>(after.first - before.first);
}
inline int64_t bytes_since(const Stats& before, const Stats& after) {
  return static_cast<int64_t>(after.second - before.second);
}

template <class T>
inline void escape(T* p) {
  __asm__ __volatile__("" : : "g"(p) : "memory");
}

// Switches the process heap's statistics on for one test. Skipped when the
// process runs the plain heap, which keeps none. Between two readings a test
// must not allocate anything but what it measures.
class HeapStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dynamic_cast<nuke::StatMemoryManager*>(nuke::memory_manager())) {
      GTEST_SKIP() << "the process runs the plain heap";
    }
    nuke::memory_manager()->enableStatistics(true);
  }
  void TearDown() override { nuke::memory_manager()->enableStatistics(false); }
};

}  // namespace runtime_test
