// Groups of work on a few threads: every group runs once, on at most the
// threads asked for, with at most `pending` handed over and not yet done (what
// bounds the descriptors the groups hold); under a seam, here and in order.
#include "platform/work_groups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(WorkGroups, EveryGroupRunsOnceWithAFewOutstanding) {
  struct Case {
    size_t threads, pending;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {4, 1}, {4, 8}, {16, 32}, {16, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.pending) + " pending");
    const size_t groups = 500;
    std::vector<std::atomic<int> > ran(groups);
    std::atomic<size_t> done(0), running(0), most(0);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    size_t handed = 0, mostOutstanding = 0;
    {
      WorkGroups pool(c.threads, c.pending);
      EXPECT_EQ(c.pending, pool.pending());
      for (size_t g = 0; g < groups; ++g) {
        ++handed;
        pool.add([&, g] {
          const size_t now = running.fetch_add(1) + 1;
          for (size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          {
            std::lock_guard<std::mutex> hold(mutex);
            threads.insert(std::this_thread::get_id());
          }
          ran[g].fetch_add(1);
          running.fetch_sub(1);
          done.fetch_add(1);
        });
        // A group counts itself done just before the pool does: what is
        // outstanding now is at most what the pool lets be.
        const size_t outstanding = handed - done.load();
        if (outstanding > mostOutstanding) mostOutstanding = outstanding;
      }
      pool.finish();
      EXPECT_EQ(groups, done.load()) << "finish() returns once every group is done";
    }
    for (size_t g = 0; g < groups; ++g) EXPECT_EQ(1, ran[g].load()) << g;
    EXPECT_LE(mostOutstanding, c.pending);
    // The pool's threads, and the caller's at the bound and in finish().
    EXPECT_LE(most.load(), c.threads + 1);
    EXPECT_LE(threads.size(), c.threads + 1);
  }
}

// While a seam is armed, each group runs at its hand-over on the caller's
// thread, so that a sweep's Nth operation is the same in every run.
TEST(WorkGroups, UnderASeamEachGroupRunsAtItsHandOverHere) {
  FileSystem::InjectFault(1000000, kErrorInvalidParameter);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<size_t> order;
  {
    WorkGroups pool(16, 32);
    for (size_t g = 0; g < 40; ++g) {
      pool.add([&, g] {
        EXPECT_EQ(caller, std::this_thread::get_id());
        order.push_back(g);
      });
      EXPECT_EQ(g + 1, order.size()) << "run before add() returned";
    }
  }
  FileSystem::InjectFault(0, 0);
  for (size_t g = 0; g < order.size(); ++g) EXPECT_EQ(g, order[g]);
}

// run_in_groups: each group prepared here in order, then worked; a group
// its preparation declines is never worked.
TEST(WorkGroups, RunInGroupsPreparesHereAndWorksThePrepared) {
  const std::thread::id caller = std::this_thread::get_id();
  const size_t groups = 300;
  std::vector<std::atomic<int> > worked(groups);
  std::vector<size_t> prepared;
  run_in_groups(
      groups, 4,
      [&](size_t g) {
        EXPECT_EQ(caller, std::this_thread::get_id());
        prepared.push_back(g);
        return g % 3 != 0;
      },
      [&](size_t g) { worked[g].fetch_add(1); });
  ASSERT_EQ(groups, prepared.size());
  for (size_t g = 0; g < groups; ++g) {
    EXPECT_EQ(g, prepared[g]);
    EXPECT_EQ(g % 3 != 0 ? 1 : 0, worked[g].load()) << g;
  }
}

}  // namespace
