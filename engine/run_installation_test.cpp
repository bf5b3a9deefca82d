// The engine's entry point driven as the wizard drives it: on the install
// thread, with events that record what they hear, in order; the pause of the
// cancel question; and the log's last line written before the end is told.
#include "engine/run_installation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/install_thread.h"
#include "kit/kit_writer.h"
#include "resources/resources.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

const bool g_utf8 = use_utf8_locale();

std::string N(const WideString& text) { return narrow_lib(text); }

const int64_t kKitTime = 1262304000;  // 2010-01-01

// Every event as a line, in the order heard; the end also notes whether the
// log was complete by then.
class RecordingEvents : public RunEvents {
 public:
  explicit RecordingEvents(RunLog& log) : m_log(log) {}
  void fileDone(FileOutcome outcome, const WideString& path) override {
    const char* what[] = {"installed", "replaced", "kept"};
    add(std::string("file ") + what[static_cast<int>(outcome)] + " " + N(path));
  }
  void stateChanged(uint32_t state, const WideString& message, int32_t progress) override {
    add("state " + std::to_string(state) + " " + std::to_string(progress) + " " + N(message));
  }
  void runEnded(const InstallEnd& end) override {
    const std::string log = m_log.path().empty() ? std::string() : read_file(N(m_log.path()));
    add("end " + std::to_string(end.m_code) + " left " + std::to_string(end.m_left.size()) +
        (log.find("\noutcome: ") != std::string::npos ? " after the log" : " log open"));
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
  }
  RunLog& m_log;
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

class RunInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(m_dir.sub("tmp").c_str(), 0700));
    m_tmpdir.emplace("TMPDIR", m_dir.sub("tmp").c_str());
    m_stateHome.emplace("XDG_STATE_HOME", m_dir.sub("state").c_str());
    m_root = m_dir.sub("t");
    std::vector<KitFile> files;
    for (const char* name : {"a.txt", "sub\\b.txt"}) {
      KitFile f;
      f.name = name;
      f.data = name;
      f.mtime = kKitTime;
      files.push_back(f);
    }
    write_kit(m_dir.sub("vornx8.efd"), {KitDesc{"en", "P", "V", ""}}, files);
    ASSERT_EQ(0u, m_reader.open(widen_lib(m_dir.sub("vornx8.efd"))));
    ASSERT_TRUE(m_log.open(widen_lib(m_dir.sub("logs")), 5));
    m_job.kit = &m_reader;
    m_job.templateDir = TemplateDir::absolute(widen_lib(m_root));
  }
  void TearDown() override {
    m_stateHome.reset();
    m_tmpdir.reset();
  }

  // The run on the install thread, as the wizard starts it; returns once
  // the worker has ended.
  void runOnTheWorker() {
    InstallThread thread;
    ASSERT_EQ(
        0, thread.start([this] { m_code = run_installation(m_job, m_shared, m_events, m_log); }));
    thread.join();
  }

  TempDir m_dir;
  std::optional<ScopedEnv> m_tmpdir;
  std::optional<ScopedEnv> m_stateHome;
  std::string m_root;
  KitReader m_reader;
  RunLog m_log;
  InstallJob m_job;
  InstallProcessData m_shared;
  RecordingEvents m_events{m_log};
  uint32_t m_code = 99;
};

TEST_F(RunInstallationTest, ProgressEachFileAndTheEndReachTheEventsInOrder) {
  runOnTheWorker();
  EXPECT_EQ(m_code, 0u);
  const std::string t = m_root + "/";
  const std::string finished = N(LoadResString("IDS_INSTALL_FINISH"));
  // The files of a batch are told once they are written, which for small
  // files is after the batch's states (the workers write them together):
  // the states in order, the files in order, each file after its state,
  // the end last.
  const std::vector<std::string> lines = m_events.lines();
  std::vector<std::string> states, files;
  for (const std::string& line : lines) {
    (line.rfind("state ", 0) == 0 ? states : files).push_back(line);
  }
  EXPECT_EQ(states,
            (std::vector<std::string>{"state 0 0 " + t + "a.txt", "state 0 50 " + t + "sub/b.txt",
                                      "state 0 100 " + finished}));
  EXPECT_EQ(files, (std::vector<std::string>{"file installed " + t + "a.txt",
                                             "file installed " + t + "sub/b.txt",
                                             "end 0 left 0 after the log"}));
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_LT(at("state 0 0 " + t + "a.txt"), at("file installed " + t + "a.txt"));
  EXPECT_LT(at("state 0 50 " + t + "sub/b.txt"), at("file installed " + t + "sub/b.txt"));
  EXPECT_LT(at("file installed " + t + "sub/b.txt"), at("state 0 100 " + finished));
  EXPECT_EQ(lines.back(), "end 0 left 0 after the log");
  const std::string log = read_file(N(m_log.path()));
  EXPECT_NE(log.find("installed: " + t + "a.txt"), std::string::npos) << log;
  EXPECT_NE(log.find("outcome: installed\n"), std::string::npos) << log;
  EXPECT_EQ(read_file(m_root + "/sub/b.txt"), "sub\\b.txt");
}

// The cancel question's pause: the worker waits before its first file, and
// the Yes given meanwhile undoes the run, which is then told as a cancel.
TEST_F(RunInstallationTest, APausedRunWaitsAndACancelDuringThePauseEndsIt) {
  ASSERT_TRUE(m_shared.pause());
  // The pause's test observer: the worker has begun to wait on the pause,
  // before its first file; the cancel below is one given during the pause,
  // and nothing may have been done by then.
  static std::atomic<bool> s_waiting{false};
  s_waiting = false;
  InstallProcessData::s_onPauseWait = [] { s_waiting = true; };
  InstallThread thread;
  ASSERT_EQ(0,
            thread.start([this] { m_code = run_installation(m_job, m_shared, m_events, m_log); }));
  while (!s_waiting && m_events.lines().empty()) usleep(100);  // or it went on
  InstallProcessData::s_onPauseWait = nullptr;
  EXPECT_TRUE(m_events.lines().empty()) << "nothing done while paused";
  EXPECT_FALSE(path_exists(m_root + "/a.txt")) << "no file before the pause";
  m_shared.setCancel(true);
  m_shared.endPause();
  thread.join();
  EXPECT_EQ(m_code, kErrorCancelled);
  const std::vector<std::string> lines = m_events.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "state 1223 0 " + N(LoadResString("IDS_CANCEL_FINISH")));
  EXPECT_EQ(lines[1], "end 1223 left 0 after the log");
  EXPECT_FALSE(path_exists(m_root + "/a.txt"));
  EXPECT_NE(read_file(N(m_log.path())).find("outcome: cancelled, undone\n"), std::string::npos);
}

TEST_F(RunInstallationTest, ACancelBeforeTheRunBeganTouchesNothing) {
  m_shared.setInstallState(0, u"Preparing", 0);
  m_shared.setCancel(true);
  runOnTheWorker();
  EXPECT_EQ(m_code, kErrorCancelled);
  EXPECT_EQ(m_events.lines(),
            (std::vector<std::string>{"state 1223 0 " + N(LoadResString("IDS_CANCEL_FINISH")),
                                      "end 1223 left 0 log open"}));
  EXPECT_FALSE(path_exists(m_root));
  uint32_t state = 0;
  WideString message;
  int32_t progress = 0;
  m_shared.getInstallState(state, message, progress);
  EXPECT_EQ(state, kErrorCancelled);
}

// The log's and the journal's writes and syncs, in order, as the facade is
// asked for them: "journal written", "journal synced", and "log synced" with
// what the log then holds after its first line.
struct SyncOrder {
  std::string logPath;
  std::mutex mutex;
  std::vector<std::string> events;
};
SyncOrder* g_syncOrder = nullptr;

void note_syncs(const char* operation, const WideString*, const WideString*, HANDLE handle) {
  const std::string op = operation;
  if (op != "WriteFile" && op != "FlushFileBuffers") return;
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%ld", static_cast<long>(handle));
  const ssize_t n = readlink(link, target, sizeof target);
  const std::string file = n > 0 ? std::string(target, n) : std::string();
  std::string event;
  const bool journal = file.size() > 8 && file.compare(file.size() - 8, 8, "/journal") == 0;
  if (journal) event = op == "WriteFile" ? "journal written" : "journal synced";
  if (file == g_syncOrder->logPath && op == "FlushFileBuffers") {
    const std::string log = read_file(file);
    event = "log synced: " + log.substr(log.find('\n') + 1);
  }
  if (event.empty()) return;
  std::lock_guard<std::mutex> lock(g_syncOrder->mutex);
  g_syncOrder->events.push_back(event);
}

// A power cut keeps what the log held at its last sync: the log is on disk
// with every placed file before the commit record is written, again once the
// run has committed, and with its outcome at the end; nowhere else.
TEST_F(RunInstallationTest, TheLogIsOnDiskAtTheRunsSyncPoints) {
  SyncOrder order;
  order.logPath = N(m_log.path());
  g_syncOrder = &order;
  FileSystem::SetOperationObserver(note_syncs);
  runOnTheWorker();
  FileSystem::SetOperationObserver(nullptr);
  g_syncOrder = nullptr;
  ASSERT_EQ(m_code, 0u);
  const std::string t = m_root + "/";
  const std::string placed = "installed: " + t + "a.txt\ninstalled: " + t + "sub/b.txt\n";
  std::vector<std::string> logSyncs;
  size_t commit = 0;
  for (size_t i = 0; i < order.events.size(); ++i) {
    if (order.events[i] == "journal written") commit = i;
    if (order.events[i].rfind("log synced: ", 0) == 0) logSyncs.push_back(order.events[i]);
  }
  // The last journal write is the commit record's, and its sync follows.
  ASSERT_LT(commit + 1, order.events.size());
  EXPECT_EQ("journal synced", order.events[commit + 1]);
  EXPECT_EQ("log synced: " + placed, order.events[commit - 1])
      << "the log is on disk with every placed file right before the commit record";
  EXPECT_EQ((std::vector<std::string>{"log synced: " + placed, "log synced: " + placed,
                                      "log synced: " + placed + "outcome: installed\n"}),
            logSyncs);
  EXPECT_EQ("log synced: " + placed, order.events[commit + 2]) << "and again once committed";
}

TEST_F(RunInstallationTest, AFailureIsToldAfterItsUndoWithWhereItStopped) {
  // A directory where the second file's folder must be made.
  ASSERT_EQ(0, mkdir(m_root.c_str(), 0755));
  write_file(m_root + "/sub", "in the way");
  runOnTheWorker();
  EXPECT_NE(m_code, 0u);
  const std::vector<std::string> lines = m_events.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "end " + std::to_string(m_code) + " left 0 after the log");
  EXPECT_FALSE(path_exists(m_root + "/a.txt")) << "undone before the end was told";
  EXPECT_EQ(read_file(m_root + "/sub"), "in the way");
  EXPECT_NE(read_file(N(m_log.path()))
                .find("outcome: failed with error " + std::to_string(m_code) + " at " + m_root +
                      "/sub (" + strerror(ENOTDIR) + "), undone\n"),
            std::string::npos)
      << read_file(N(m_log.path()));
}

}  // namespace
