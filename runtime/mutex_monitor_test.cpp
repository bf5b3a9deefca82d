// Tests of the debug mutex monitor: the allowed transitions, every misuse,
// reader sets across threads, destruction of a held monitor.
#include "runtime/mutex_monitor.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "runtime/test_helpers.h"
#include "tests/support/test_env.h"

namespace {

using nuke::DebugMonitorException;
using nuke::DebugMutexMonitor;

// Stands for a mutex: counts how often the monitor ran its primitive.
struct FakeMutex {
  // Atomic because several tests run the primitive on one FakeMutex from different threads.
  std::atomic<int> calls{0};
};
void count_call(void* mutex) { ++static_cast<FakeMutex*>(mutex)->calls; }

// The raw slot of the calling thread. It turns null only when the set's last entry is gone, which
// hasThreadReader() cannot show because it answers for one monitor.
void* thread_reader_set() { return pthread_getspecific(DebugMutexMonitor::s_slot); }

enum Step { kLock, kUnlock, kLockShared, kUnlockShared };

// Each step passes the same counting primitive, so calls rises by one for a step that reaches the
// primitive and stays put for one rejected before it.
void apply(DebugMutexMonitor& monitor, FakeMutex& mutex, Step step) {
  switch (step) {
    case kLock:
      monitor.lock(&mutex, count_call);
      break;
    case kUnlock:
      monitor.unlock(&mutex, count_call);
      break;
    case kLockShared:
      monitor.lockShared(&mutex, count_call);
      break;
    case kUnlockShared:
      monitor.unlockShared(&mutex, count_call);
      break;
  }
}

// The kind of the error the step raised, or -1 when it raised none.
int error_of(DebugMutexMonitor& monitor, FakeMutex& mutex, Step step) {
  try {
    apply(monitor, mutex, step);
  } catch (const DebugMonitorException&) {
    // lastError() belongs to the process, not to the thread, so the value is this step's only
    // while no other thread raises. The tests keep to that by running one raising thread at a time
    // and joining it.
    return DebugMutexMonitor::lastError();
  }
  // Zero could not mean success here, because BadReaderState is 0.
  return -1;
}

TEST(DebugMutexMonitor, AllowedTransitions) {
  // The monitor has to be free again when the test ends, since its destructor throws on a held
  // one.
  DebugMutexMonitor monitor;
  FakeMutex mutex;
  EXPECT_EQ(0, monitor.readers());
  EXPECT_EQ(0u, monitor.owner());

  monitor.lock(&mutex, count_call);
  EXPECT_EQ(1, mutex.calls);
  // Thread ids are never 0, so any other value means the monitor has an owner.
  EXPECT_NE(0u, monitor.owner());
  monitor.unlock(&mutex, count_call);
  EXPECT_EQ(2, mutex.calls);
  EXPECT_EQ(0u, monitor.owner());

  monitor.lockShared(&mutex, count_call);
  EXPECT_EQ(3, mutex.calls);
  EXPECT_EQ(1, monitor.readers());
  EXPECT_TRUE(monitor.hasThreadReader());
  EXPECT_NE(nullptr, thread_reader_set());
  monitor.unlockShared(&mutex, count_call);
  EXPECT_EQ(4, mutex.calls);
  EXPECT_EQ(0, monitor.readers());
  EXPECT_FALSE(monitor.hasThreadReader());
  EXPECT_EQ(nullptr, thread_reader_set());
}

TEST(DebugMutexMonitor, EachReaderSetHoldsItsOwnMonitors) {
  DebugMutexMonitor a, b;
  FakeMutex mutex;
  a.lockShared(&mutex, count_call);
  b.lockShared(&mutex, count_call);
  EXPECT_TRUE(a.hasThreadReader());
  EXPECT_TRUE(b.hasThreadReader());
  // a was added first and heads the table, so removing it moves the head to b's entry.
  // clearThreadReader() has to store that new head in the slot, or the slot would keep pointing at
  // a deleted entry.
  a.unlockShared(&mutex, count_call);
  EXPECT_FALSE(a.hasThreadReader());
  EXPECT_TRUE(b.hasThreadReader());
  EXPECT_NE(nullptr, thread_reader_set());
  b.unlockShared(&mutex, count_call);
  EXPECT_EQ(nullptr, thread_reader_set());
}

// One thread misusing a monitor: the steps before the last succeed, the last
// raises, and the primitive has not run for it.
TEST(DebugMutexMonitor, MisuseOnOneThread) {
  struct Case {
    const char* note;
    std::vector<Step> before;
    Step misuse;
    DebugMutexMonitor::Error want;
  };
  // Where a step breaks two rules, the expected kind follows the order of the checks. Unlocking
  // while reading gives BadReaderState, not ReadersPresent, because unlock() looks at the thread's
  // own set before the count. Read-unlocking while writing gives WriterPresent because
  // unlockShared() looks at the owner first.
  const Case cases[] = {
      {"lock twice", {kLock}, kLock, DebugMutexMonitor::AlreadyOwner},
      {"lock while reading", {kLockShared}, kLock, DebugMutexMonitor::BadReaderState},
      {"read twice", {kLockShared}, kLockShared, DebugMutexMonitor::BadReaderState},
      {"read while writing", {kLock}, kLockShared, DebugMutexMonitor::AlreadyOwner},
      {"unlock without lock", {}, kUnlock, DebugMutexMonitor::NotOwner},
      {"unlock twice", {kLock, kUnlock}, kUnlock, DebugMutexMonitor::NotOwner},
      {"unlock while reading", {kLockShared}, kUnlock, DebugMutexMonitor::BadReaderState},
      {"read-unlock without reading", {}, kUnlockShared, DebugMutexMonitor::BadReaderState},
      {"read-unlock twice",
       {kLockShared, kUnlockShared},
       kUnlockShared,
       DebugMutexMonitor::BadReaderState},
      {"read-unlock while writing", {kLock}, kUnlockShared, DebugMutexMonitor::WriterPresent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    DebugMutexMonitor monitor;
    FakeMutex mutex;
    for (Step step : c.before) ASSERT_EQ(-1, error_of(monitor, mutex, step));
    // For "unlock twice" this is 2, from the lock and the first unlock, and it has to be 2 still
    // after the rejected one.
    const int callsBefore = mutex.calls;
    EXPECT_EQ(c.want, error_of(monitor, mutex, c.misuse));
    EXPECT_EQ(callsBefore, mutex.calls);

    // Back to free, so that the monitor can go.
    if (monitor.owner() != 0) monitor.unlock(&mutex, count_call);
    // A rejected step changes neither the owner nor the reader set, so a case ends as its earlier
    // steps left it and at most one of the two releases runs.
    if (monitor.hasThreadReader()) monitor.unlockShared(&mutex, count_call);
    EXPECT_EQ(0, monitor.readers());
    EXPECT_EQ(0u, monitor.owner());
    // The reader set belongs to the thread, not to the monitor, so a leftover entry would carry
    // over into the next case.
    EXPECT_EQ(nullptr, thread_reader_set());
  }
}

TEST(DebugMutexMonitor, UnlockByAnotherThreadIsNotOwner) {
  DebugMutexMonitor monitor;
  FakeMutex mutex;
  monitor.lock(&mutex, count_call);
  int error = -1;
  // The other thread has no reader entry and the count is 0, so unlock() gets as far as its
  // exchange. That expects the caller's id, finds the locker's and fails before the primitive.
  std::thread other([&] { error = error_of(monitor, mutex, kUnlock); });
  other.join();
  EXPECT_EQ(DebugMutexMonitor::NotOwner, error);
  EXPECT_EQ(1, mutex.calls);
  // The failed exchange left the owner as it was, so the real holder can still unlock.
  monitor.unlock(&mutex, count_call);
  EXPECT_EQ(2, mutex.calls);
}

// The fake primitive does not block, so the monitor sees what a broken mutex
// would let happen; it raises after the primitive ran.
TEST(DebugMutexMonitor, ExclusiveAndSharedHoldersAtOnce) {
  DebugMutexMonitor monitor;
  FakeMutex mutex;
  int error = -1;

  monitor.lock(&mutex, count_call);
  std::thread reader([&] { error = error_of(monitor, mutex, kLockShared); });
  reader.join();
  EXPECT_EQ(DebugMutexMonitor::WriterPresent, error);
  // One call from the lock and one from the reader, whose primitive ran before the owner was
  // checked again. The throw comes before the count is raised, so readers stays 0.
  EXPECT_EQ(2, mutex.calls);
  EXPECT_EQ(0, monitor.readers());
  monitor.unlock(&mutex, count_call);

  monitor.lockShared(&mutex, count_call);
  std::thread writer([&] { error = error_of(monitor, mutex, kLock); });
  writer.join();
  EXPECT_EQ(DebugMutexMonitor::ReadersPresent, error);
  // The unlock, the shared lock and the writer's attempt bring the count from 2 to 5. The writer
  // throws before the exchange that would store its id, so the owner stays 0.
  EXPECT_EQ(5, mutex.calls);
  EXPECT_EQ(0u, monitor.owner());
  // With a reader counted, no exclusive hold can be released either.
  std::thread releaser([&] { error = error_of(monitor, mutex, kUnlock); });
  releaser.join();
  EXPECT_EQ(DebugMutexMonitor::ReadersPresent, error);
  EXPECT_EQ(5, mutex.calls);
  monitor.unlockShared(&mutex, count_call);
}

// A small gate for a fixed number of threads.
class Gate {
 public:
  explicit Gate(int count) : m_waiting(count) {}
  // Returns once as many threads have arrived as the constructor was given. The count is not
  // reset, so a gate serves for one meeting and each phase needs its own.
  void pass() {
    --m_waiting;
    while (m_waiting > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> m_waiting;
};

TEST(DebugMutexMonitor, TwoReaderThreads) {
  pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
  DebugMutexMonitor monitor;
  // Lambdas without captures convert to the plain function pointer that Operation is.
  auto rdlock = [](void* m) { pthread_rwlock_rdlock(static_cast<pthread_rwlock_t*>(m)); };
  auto unlock = [](void* m) { pthread_rwlock_unlock(static_cast<pthread_rwlock_t*>(m)); };
  // Three passes each: the two readers and the main thread.
  Gate bothHold(3), checked(3), bothReleased(3), done(3);
  std::atomic<int> failures(0);
  auto reader = [&] {
    try {
      monitor.lockShared(&rwlock, rdlock);
      if (!monitor.hasThreadReader() || !thread_reader_set()) ++failures;
      bothHold.pass();
      // Keeps both shared holds in place until the main thread has read the count and the owner.
      checked.pass();
      monitor.unlockShared(&rwlock, unlock);
      if (monitor.hasThreadReader() || thread_reader_set()) ++failures;
    } catch (const DebugMonitorException&) {
      ++failures;
    }
    bothReleased.pass();
    done.pass();
  };
  std::thread a(reader);
  std::thread b(reader);
  bothHold.pass();
  EXPECT_EQ(2, monitor.readers());
  EXPECT_EQ(0u, monitor.owner());
  EXPECT_FALSE(monitor.hasThreadReader());  // this thread holds nothing
  checked.pass();
  bothReleased.pass();
  EXPECT_EQ(0, monitor.readers());
  done.pass();
  a.join();
  b.join();
  EXPECT_EQ(0, failures);
  // The lock is free again: a writer gets it at once.
  EXPECT_EQ(0, pthread_rwlock_trywrlock(&rwlock));
  pthread_rwlock_unlock(&rwlock);
  pthread_rwlock_destroy(&rwlock);
}

TEST(DebugMutexMonitor, DestroyingAHeldMonitorRaises) {
  // Raw storage lets the test run the destructor by hand. A local object would be destroyed a
  // second time at the end of the scope. It also puts each new monitor at the same address.
  alignas(DebugMutexMonitor) unsigned char storage[sizeof(DebugMutexMonitor)];
  FakeMutex mutex;

  DebugMutexMonitor* monitor = new (storage) DebugMutexMonitor();
  monitor->lock(&mutex, count_call);
  EXPECT_THROW(monitor->~DebugMutexMonitor(), DebugMonitorException);
  EXPECT_EQ(DebugMutexMonitor::WriterPresent, DebugMutexMonitor::lastError());

  monitor = new (storage) DebugMutexMonitor();
  monitor->lockShared(&mutex, count_call);
  // The destructor throws without touching the reader set, so this thread's entry still holds the
  // address of the storage.
  EXPECT_THROW(monitor->~DebugMutexMonitor(), DebugMonitorException);
  EXPECT_EQ(DebugMutexMonitor::ReadersPresent, DebugMutexMonitor::lastError());

  // The reader set is keyed by address: a monitor built in the same place is
  // found in it and takes the stale entry out.
  monitor = new (storage) DebugMutexMonitor();
  EXPECT_TRUE(monitor->hasThreadReader());
  // unlockShared() would not do here: the new monitor counts 0 readers, and the count would drop
  // to -1.
  monitor->clearThreadReader();
  EXPECT_EQ(nullptr, thread_reader_set());
  monitor->~DebugMutexMonitor();
}

TEST(DebugMutexMonitor, UseMonitorsReadsTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    bool want;
  };
  // Only the presence of the variable counts, so an empty value and "0" both switch monitors on.
  const Case cases[] = {{nullptr, false}, {"", true}, {"1", true}, {"0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env("qx_use_mutex_monitor", c.value);
    EXPECT_EQ(c.want, DebugMutexMonitor::useMonitors());
  }
}

// s_use is fixed at start-up (StartUp.ChildProcesses checks that); here it is
// switched by hand to see what the factory does with it.
class MonitorFactory : public ::testing::Test {
 protected:
  void SetUp() override { m_saved = DebugMutexMonitor::s_use; }
  // Puts the flag back even when an ASSERT ends the test early, so later tests see the start-up
  // value.
  void TearDown() override { DebugMutexMonitor::s_use = m_saved; }
  bool m_saved = false;
};

TEST_F(MonitorFactory, HandsOutMonitorsOnlyWhenInUse) {
  DebugMutexMonitor::s_use = false;
  EXPECT_FALSE(nuke::use_mutex_monitor());
  EXPECT_EQ(nullptr, nuke::create_mutex_monitor(nullptr, 0));

  DebugMutexMonitor::s_use = true;
  EXPECT_TRUE(nuke::use_mutex_monitor());
  int dummy = 0;
  nuke::IMutexMonitor* monitor = nuke::create_mutex_monitor(&dummy, 7);
  DebugMutexMonitor* debug = dynamic_cast<DebugMutexMonitor*>(monitor);
  ASSERT_NE(nullptr, debug);
  EXPECT_EQ(0, debug->readers());
  EXPECT_EQ(0u, debug->owner());
  nuke::delete_mutex_monitor(monitor);
  nuke::delete_mutex_monitor(nullptr);
}

typedef runtime_test::HeapStatisticsTest MonitorHeap;

TEST_F(MonitorHeap, DeletingAHeldMonitorRaisesAndStillFreesIt) {
  bool saved = DebugMutexMonitor::s_use;
  DebugMutexMonitor::s_use = true;
  FakeMutex mutex;
  runtime_test::Stats before = runtime_test::heap_stats();
  nuke::IMutexMonitor* monitor = nuke::create_mutex_monitor(&mutex, 0);
  // An exclusive hold leaves nothing in the reader set. A shared one would leave an entry and its
  // table allocated after the delete and upset the comparison.
  monitor->lock(&mutex, count_call);
  bool threw = false;
  try {
    // A delete expression frees the memory even when the destructor throws.
    nuke::delete_mutex_monitor(monitor);
  } catch (const DebugMonitorException&) {
    threw = true;
  }
  // Read before the expectations below, which might allocate themselves.
  runtime_test::Stats after = runtime_test::heap_stats();
  DebugMutexMonitor::s_use = saved;
  EXPECT_TRUE(threw);
  EXPECT_EQ(before, after);
}

}  // namespace
