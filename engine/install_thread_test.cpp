// Tests of the install worker thread: how often it runs its pass, and
// waiting for it.
#include "engine/install_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// Counts its passes; returns true (another pass) for the first `repeat`.
class CountingUpdater : public WorkerPass {
 public:
  explicit CountingUpdater(int repeat = 0) : m_repeat(repeat) {}
  bool runPass() override { return ++m_calls <= m_repeat; }
  std::atomic<int> m_calls{0};

 private:
  int m_repeat;
};

// Blocks in its one pass until released.
class GatedUpdater : public WorkerPass {
 public:
  bool runPass() override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_calls;
    m_entered = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
    return false;
  }
  void waitEntered() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_released = false;
  int m_calls = 0;
};

TEST(InstallThreadTest, RunsPassesUntilOneReturnsFalse) {
  struct Case {
    int repeat;
    int calls;
  };
  for (const Case& c : {Case{0, 1}, Case{3, 4}}) {
    SCOPED_TRACE(c.repeat);
    CountingUpdater updater(c.repeat);
    InstallThread thread;
    ASSERT_EQ(0, thread.start(&updater));
    thread.join();
    EXPECT_EQ(c.calls, updater.m_calls.load());
    thread.join();  // a second wait does nothing
  }
}

TEST(InstallThreadTest, StartWaitsForTheEarlierWorker) {
  GatedUpdater slow;
  InstallThread thread;
  ASSERT_EQ(0, thread.start(&slow));
  slow.waitEntered();
  slow.release();
  CountingUpdater second;
  ASSERT_EQ(0, thread.start(&second));  // waits for the slow worker
  thread.join();
  EXPECT_EQ(1, slow.calls());
  EXPECT_EQ(1, second.m_calls.load());
}

TEST(InstallThreadTest, JoinWithoutStartAndDestructionWait) {
  InstallThread idle;
  idle.join();
  CountingUpdater updater(2);
  {
    InstallThread thread;
    ASSERT_EQ(0, thread.start(&updater));
  }  // the destructor waits for the worker
  EXPECT_EQ(3, updater.m_calls.load());
}

}  // namespace
