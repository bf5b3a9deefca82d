// Work spread over a few threads, one group of items per thread at a time:
// the kernel does file operations in different directories side by side,
// while one thread waits for each in turn. The groups are handed over one by
// one, and only a few at a time: what a group holds (the descriptor of its
// directory) is taken when it is handed over and let go when its work is
// done, so that a tree of any shape costs the same few descriptors.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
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

// Groups of work handed over by one thread (the one that prepares them: it
// opens their descriptors through its walk) to up to `threads` others. At
// most `pending` groups are handed over and not yet done at any moment: at
// that bound the hand-over first runs a waiting group itself, or waits for
// one to end. Alone (no thread allowed, none to be had, or a seam armed)
// each group runs at its hand-over, here, in order. One thread hands
// over; the groups' work must not throw.
class WorkGroups {
 public:
  WorkGroups(size_t threads, size_t pending);
  // Waits for every group handed over, then ends the threads.
  ~WorkGroups();
  WorkGroups(const WorkGroups&) = delete;
  WorkGroups& operator=(const WorkGroups&) = delete;

  // Runs `work` on one of the threads, once fewer than `pending` groups are
  // outstanding (or here, now, when alone).
  void add(std::function<void()> work);
  // Returns once every group handed over so far is done; the groups still
  // waiting for a thread are run here meanwhile.
  void finish();
  // The most groups that can be outstanding at once: what a caller's
  // descriptors per group are multiplied by.
  size_t pending() const { return m_pending; }

 private:
  // A thread's loop: the first waiting group, until the end.
  void work();
  // Takes the first waiting group and runs it with the lock let go.
  void runFirst(std::unique_lock<std::mutex>& lock);

  const size_t m_threads;
  const size_t m_pending;
  bool m_alone;
  std::vector<std::thread> m_pool;
  std::mutex m_mutex;
  std::condition_variable m_work, m_done;
  std::deque<std::function<void()> > m_queue;
  size_t m_outstanding = 0;  // handed over and not yet done
  size_t m_idle = 0;         // threads waiting for a group
  bool m_stopping = false;
};

// Runs work(group) for each of `groups` on up to `threads` threads, each group
// on one thread, after prepare(group) here, in order; at most 2 * `threads`
// groups are prepared and not yet worked at once. prepare returns false for
// a group that has no work (it then holds nothing). Returns once all of them
// are done.
template <class Prepare, class Work>
void run_in_groups(size_t groups, size_t threads, const Prepare& prepare, const Work& work) {
  // The calling thread is one of them: it takes groups at the bound and at
  // the end.
  WorkGroups pool(threads > 1 ? threads - 1 : 0, 2 * threads);
  for (size_t g = 0; g < groups; ++g) {
    if (prepare(g)) pool.add([&work, g] { work(g); });
  }
  pool.finish();
}
