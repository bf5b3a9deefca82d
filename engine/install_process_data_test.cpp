// Tests of the state shared by the window thread and the install worker.
#include "engine/install_process_data.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace {

const bool g_utf8 = use_utf8_locale();

TEST(InstallProcessDataTest, InitEndsTheDirectoryInASeparator) {
  struct Case {
    const char16_t* given;
    const char16_t* stored;
  };
  const Case cases[] = {
      {u"/home/u/t", u"/home/u/t/"},
      {u"/home/u/t/", u"/home/u/t/"},
      {u"", u""},
      {u"/home/u/t\\", u"/home/u/t\\"},
      {u"/", u"/"},
      {u"rel", u"rel/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow_lib(c.given));
    InstallProcessData data;
    KitReader* reader = reinterpret_cast<KitReader*>(&data);  // never used, only passed
    data.init(reader, c.given);
    KitReader* gotReader = nullptr;
    WideString gotDir = u"junk";
    data.get(gotReader, gotDir);
    EXPECT_EQ(reader, gotReader);
    EXPECT_TRUE(gotDir == c.stored) << narrow_lib(gotDir);
  }
}

TEST(InstallProcessDataTest, InitResetsTheStateButKeepsTheMessage) {
  InstallProcessData data;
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
  data.init(nullptr, u"/t");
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
  while (!done || reads < 10) {
    uint32_t state;
    WideString message;
    int32_t progress;
    data.getInstallState(state, message, progress);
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
  data.init(nullptr, u"/t");
  EXPECT_FALSE(data.waitWhilePaused()) << "no pause: returns at once";

  data.pause();
  std::atomic<int> answered(0);  // 1 = returned without cancel, 2 = with
  std::thread worker([&] { answered = data.waitWhilePaused() ? 2 : 1; });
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
  EXPECT_FALSE(data.makeFinal()) << "nor is a cancelled run made final";
  EXPECT_TRUE(data.pause()) << "so a question may still pause it";
  data.endPause();
}

TEST(InstallProcessDataTest, AQuestionAfterTheRunIsFinalComesTooLate) {
  InstallProcessData data;
  data.init(nullptr, u"/t");
  ASSERT_TRUE(data.pause());
  std::atomic<int> made(0);  // 1 = final, 2 = cancelled
  std::thread worker([&] { made = data.makeFinal() ? 1 : 2; });
  EXPECT_EQ(made.load(), 0) << "waits for the answer";
  data.endPause();  // the answer was No
  worker.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_FALSE(data.pause()) << "final: nothing to pause, nothing to undo";
  data.init(nullptr, u"/t");
  EXPECT_TRUE(data.pause()) << "the next run starts unpaused and not final";
  data.endPause();
}

TEST(InstallProcessDataTest, NoteFileTellsTheSinkWhenThereIsOne) {
  struct Sink : InstallEvents {
    void fileDone(FileOutcome outcome, const WideString& path) override {
      seen += std::to_string(static_cast<int>(outcome)) + ":" + narrow_lib(path) + " ";
    }
    std::string seen;
  } sink;
  InstallProcessData data;
  data.noteFile(FileOutcome::kKept, u"/t/none");  // no sink: nothing happens
  data.setEvents(&sink);
  data.init(nullptr, u"/t");
  data.noteFile(FileOutcome::kInstalled, u"/t/a");
  data.noteFile(FileOutcome::kReplaced, u"/t/b");
  data.noteFile(FileOutcome::kKept, u"/t/c");
  EXPECT_EQ(sink.seen, "0:/t/a 1:/t/b 2:/t/c ");
  EXPECT_EQ(data.filesDone(), 3u);
  data.init(nullptr, u"/t");
  EXPECT_EQ(data.filesDone(), 0u);
}

}  // namespace
