// Tests of the state shared by the window thread and the install worker.
#include "engine/install_process_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/test_env.h"

namespace {

// Exercises the shared install state from one thread, then with a second thread that publishes
// triples or blocks on a pause. Each test builds its own object, so they share only the locale
// call made here during static initialization. The threaded tests join their thread before the
// final checks, because its lambda captures locals by reference.
const bool g_utf8 = use_utf8_locale();

// How often a worker began to wait on a set pause (the pause's test observer).
std::atomic<int> g_pauseWaits{0};
void count_pause_wait() { g_pauseWaits.fetch_add(1); }

// Counts the waits on the pause while it lives.
struct PauseWaitsCounted {
  PauseWaitsCounted() {
    g_pauseWaits = 0;
    InstallProcessData::s_onPauseWait = count_pause_wait;
  }
  ~PauseWaitsCounted() { InstallProcessData::s_onPauseWait = nullptr; }
  // Until the worker is waiting on the pause (a negative check made then is
  // made where the worker would have gone on) or has returned (`result`
  // set: it did not wait).
  void untilWaiting(const std::atomic<int>& result) const {
    while (g_pauseWaits.load() == 0 && result.load() == 0) std::this_thread::yield();
  }
};

TEST(InstallProcessDataTest, ResetClearsTheStateButKeepsTheMessage) {
  InstallProcessData data;
  // Starting values differ from the expected ones, so the zeros and the empty text below must come
  // from getInstallState.
  uint32_t state = 99;
  WideString message = u"junk";
  int32_t progress = 99;
  data.getInstallState(state, message, progress);
  EXPECT_EQ(0u, state);
  EXPECT_TRUE(message.empty());
  EXPECT_EQ(0, progress);
  EXPECT_FALSE(data.isCancelled());

  data.setInstallState(0, u"Preparing", 0);
  data.setInstallState(87, u"failed", 40);
  data.setCancel(true);
  EXPECT_TRUE(data.isCancelled());
  data.reset();
  data.getInstallState(state, message, progress);
  EXPECT_EQ(0u, state);
  EXPECT_TRUE(message == u"failed");
  EXPECT_EQ(0, progress);
  EXPECT_FALSE(data.isCancelled());
  data.setCancel(true);
  EXPECT_TRUE(data.isCancelled());
  data.setCancel(false);
  EXPECT_FALSE(data.isCancelled());
}

TEST(InstallProcessDataTest, TheTripleIsReadAsOneUnit) {
  // A writer publishes triples whose three parts agree; a reader must never
  // see parts of two different ones.
  InstallProcessData data;
  // Seeds a matching triple: a read before the writer's first one would otherwise pair progress 0
  // with an empty message, not "0", and count as a mismatch.
  data.setInstallState(0, u"0", 0);
  std::atomic<bool> done(false);
  std::thread writer([&] {
    for (int32_t i = 1; i <= 20000; ++i) {
      data.setInstallState(static_cast<uint32_t>(i), string_ito(i, 10), i);
      data.setCancel(i % 2 == 0);
    }
    done = true;
  });
  int mismatches = 0;
  int reads = 0;
  // At least ten reads happen even if the writer finishes before this loop begins.
  while (!done || reads < 10) {
    uint32_t state;
    WideString message;
    int32_t progress;
    data.getInstallState(state, message, progress);
    // The result is unused; the call only overlaps with the writer's setCancel.
    data.isCancelled();
    if (static_cast<int32_t>(state) != progress || string_ito(progress, 10) != message) {
      ++mismatches;
    }
    ++reads;
  }
  writer.join();
  EXPECT_EQ(0, mismatches);
}

TEST(InstallProcessDataTest, PauseHoldsTheWorkerUntilLifted) {
  InstallProcessData data;
  data.reset();
  const PauseWaitsCounted waits;
  EXPECT_FALSE(data.waitWhilePaused()) << "no pause: returns at once";
  EXPECT_EQ(0, g_pauseWaits.load()) << "no wait without a pause";

  data.pause();
  std::atomic<int> answered(0);  // 1 = returned without cancel, 2 = with
  std::thread worker([&] { answered = data.waitWhilePaused() ? 2 : 1; });
  waits.untilWaiting(answered);
  // The window can still read and write the state while the worker waits.
  uint32_t state = 1;
  WideString message;
  int32_t progress = 1;
  data.getInstallState(state, message, progress);
  data.setCancel(true);
  EXPECT_EQ(answered.load(), 0) << "still paused";
  data.endPause();
  worker.join();
  EXPECT_EQ(answered.load(), 2) << "the cancel set during the pause is seen";
  EXPECT_EQ(1, g_pauseWaits.load());
  EXPECT_FALSE(data.makeFinal()) << "nor is a cancelled run made final";
  EXPECT_TRUE(data.pause()) << "so a question may still pause it";
  data.endPause();
}

TEST(InstallProcessDataTest, AQuestionAfterTheRunIsFinalComesTooLate) {
  InstallProcessData data;
  data.reset();
  const PauseWaitsCounted waits;
  ASSERT_TRUE(data.pause());
  std::atomic<int> made(0);  // 1 = final, 2 = cancelled
  std::thread worker([&] { made = data.makeFinal() ? 1 : 2; });
  waits.untilWaiting(made);
  EXPECT_EQ(made.load(), 0) << "waits for the answer";
  data.endPause();  // the answer was No
  worker.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_FALSE(data.pause()) << "final: nothing to pause, nothing to undo";
  data.reset();
  EXPECT_TRUE(data.pause()) << "the next run starts unpaused and not final";
  data.endPause();
}

TEST(InstallProcessDataTest, NoteFileCountsUntilTheNextReset) {
  InstallProcessData data;
  // Counted before the reset, so the expected 3 rather than 4 shows that the reset cleared it.
  data.noteFile();
  data.reset();
  data.noteFile();
  data.noteFile();
  data.noteFile();
  EXPECT_EQ(data.filesDone(), 3u);
  data.reset();
  EXPECT_EQ(data.filesDone(), 0u);
}

}  // namespace
