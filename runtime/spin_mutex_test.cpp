// Tests of the spin lock.
#include "runtime/spin_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

TEST(SpinMutex, WordIsOneWhileHeld) {
  nuke::SpinMutex mutex;
  EXPECT_EQ(0, mutex.value());
  mutex.lock();
  EXPECT_EQ(1, mutex.value());
  mutex.unlock();
  EXPECT_EQ(0, mutex.value());
  {
    // lock_guard needs nothing but lock() and unlock(), and releases at the closing brace.
    std::lock_guard<nuke::SpinMutex> guard(mutex);
    EXPECT_EQ(1, mutex.value());
  }
  EXPECT_EQ(0, mutex.value());
}

TEST(SpinMutex, SecondThreadWaitsForUnlock) {
  nuke::SpinMutex mutex;
  std::atomic<bool> started(false);
  std::atomic<bool> acquired(false);
  mutex.lock();
  std::thread waiter([&] {
    // Set before lock(), so the main thread knows that the waiter is running, though not that it
    // is already spinning.
    started = true;
    mutex.lock();
    acquired = true;
    mutex.unlock();
  });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(acquired);  // cannot have it while we hold it
  mutex.unlock();
  // The waiter may be in a back-off sleep of 10 ms, so it can notice the unlock late.
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_EQ(0, mutex.value());
}

// A plain counter stays exact only if the lock excludes.
TEST(SpinMutex, ExcludesConcurrentIncrements) {
  nuke::SpinMutex mutex;
  // Deliberately not atomic: two overlapping increments could both read 5 and both write 6,
  // leaving the total short of 200000.
  long counter = 0;
  const int kRounds = 100000;
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      mutex.lock();
      ++counter;
      mutex.unlock();
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  EXPECT_EQ(2L * kRounds, counter);
  EXPECT_EQ(0, mutex.value());
}

}  // namespace
