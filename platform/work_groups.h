// Work spread over a few threads, one group of items per thread at a time:
// the kernel does file operations in different directories side by side,
// while one thread waits for each in turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_system.h"

// Set by a test to keep the threads while the facade's fault, crash or
// observer seam is armed (by default work then stays on one thread, so that a
// sweep's Nth operation is the same one in every run).
extern std::atomic<bool> g_workGroupsUnderSeams;

// Whether work may go to other threads now: not while a seam is armed,
// unless a test asked for the threads (g_workGroupsUnderSeams).
inline bool work_groups_may_use_threads() {
  return !FileSystem::SeamsArmed() || g_workGroupsUnderSeams.load(std::memory_order_relaxed);
}

// Runs work(group) for each of `groups` on up to `threads` threads, each group
// on one thread; returns once all of them are done. Alone (one group, no
// thread to be had, or a seam armed) it runs them here, in order.
template <class Work>
void run_in_groups(size_t groups, size_t threads, const Work& work) {
  if (groups < threads) threads = groups;
  if (!work_groups_may_use_threads()) threads = 1;
  std::atomic<size_t> next(0);
  auto drain = [&] {
    for (size_t g; (g = next.fetch_add(1)) < groups;) work(g);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // fewer threads: the groups are taken all the same
    }
  }
  drain();
  for (std::thread& thread : pool) thread.join();
}
