// The launcher file's rewrite lock, both ways of taking it: a second holder
// is refused once its wait is over, waits and gets the lock when the first
// lets go, and nothing is left in the directory afterwards.
#include "launcher_config/launcher_lock.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

const bool g_utf8 = use_utf8_locale();

const char kName[] = "vornstart.cfg";
const char kLockFile[] = ".vornstart.cfg.lock";

struct Method {
  const char* note;
  bool directoryLocks;
};
const Method kMethods[] = {
    {"the directory's own lock", true},
    {"a lock file beside the launcher file (no locks on directories)", false},
};

LauncherLockWait no_wait() {
  LauncherLockWait wait;
  wait.milliseconds = 0;
  return wait;
}

// Told by a waiting acquire() that it found the lock held, or by its
// thread that it returned (so that a failure cannot leave the test waiting).
std::mutex g_mutex;
std::condition_variable g_told;
bool g_waiting = false;
bool g_returned = false;

void note_waiting() {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_waiting = true;
  g_told.notify_all();
}

void note_returned() {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_returned = true;
  g_told.notify_all();
}

}  // namespace

TEST(LauncherFileLock, ASecondHolderIsRefusedWhenItsWaitIsOverAndTakesItOnceLetGo) {
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.note);
    TempDir dir;
    LauncherFileLock first, second;
    ASSERT_EQ(0, first.acquire(dir.path(), kName, no_wait(), m.directoryLocks));
    EXPECT_TRUE(first.held());
    EXPECT_EQ(m.directoryLocks, first.lockFile().empty());
    EXPECT_EQ(EBUSY, second.acquire(dir.path(), kName, no_wait(), m.directoryLocks));
    EXPECT_FALSE(second.held());
    first.release();
    EXPECT_EQ(0, second.acquire(dir.path(), kName, no_wait(), m.directoryLocks));
    second.release();
    EXPECT_EQ(std::vector<std::string>(), list_names(dir.path())) << "left in the directory";
  }
}

// The second holder waits for the event itself: it says it waits, and only
// then does the first let go.
TEST(LauncherFileLock, AWaitingHolderGetsTheLockWhenTheFirstLetsGo) {
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.note);
    TempDir dir;
    LauncherFileLock first, second;
    ASSERT_EQ(0, first.acquire(dir.path(), kName, no_wait(), m.directoryLocks));
    g_waiting = g_returned = false;
    int got = -1;
    std::thread waiter([&] {
      LauncherLockWait wait;
      wait.milliseconds = 10 * 60 * 1000;
      wait.waiting = note_waiting;
      got = second.acquire(dir.path(), kName, wait, m.directoryLocks);
      note_returned();
    });
    {
      std::unique_lock<std::mutex> hold(g_mutex);
      g_told.wait(hold, [] { return g_waiting || g_returned; });
      EXPECT_TRUE(g_waiting);
      EXPECT_FALSE(g_returned) << "returned while the first held the lock: " << got;
    }
    first.release();
    waiter.join();
    EXPECT_EQ(0, got);
    EXPECT_TRUE(second.held());
    second.release();
    EXPECT_EQ(std::vector<std::string>(), list_names(dir.path())) << "left in the directory";
  }
}

// A lock file that a killed holder left is taken and goes with the lock.
TEST(LauncherFileLock, ALockFileLeftByADeadHolderIsTakenAndRemoved) {
  TempDir dir;
  write_file(dir.sub(kLockFile), "");
  LauncherFileLock lock;
  ASSERT_EQ(0, lock.acquire(dir.path(), kName, no_wait(), false));
  EXPECT_EQ(dir.sub(kLockFile), narrow_lib(lock.lockFile()));
  lock.release();
  EXPECT_EQ(std::vector<std::string>(), list_names(dir.path()));
}

TEST(LauncherFileLock, WhatCannotBeLockedSaysWhy) {
  TempDir dir;
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.note);
    LauncherFileLock lock;
    EXPECT_EQ(ENOENT, lock.acquire(dir.sub("missing"), kName, no_wait(), m.directoryLocks));
    EXPECT_FALSE(lock.held());
  }
  // A link at the lock file's name is followed nowhere.
  ASSERT_EQ(0, symlink("elsewhere", dir.sub(kLockFile).c_str()));
  LauncherFileLock lock;
  EXPECT_EQ(ELOOP, lock.acquire(dir.path(), kName, no_wait(), false));
  EXPECT_EQ((std::vector<std::string>{kLockFile}), list_names(dir.path()));
}
