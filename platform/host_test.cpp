// The host queries against the real system: free space beyond 32 bits, the
// executable's and the working directory's paths at lengths past the first
// buffer, and the opener started with one literal argument.
#include "platform/host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

TEST(FreeTempSpace, NotCappedAtThirtyTwoBits) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
  struct statvfs volume;
  ASSERT_EQ(statvfs(dir.path().c_str(), &volume), 0);
  const uint64_t before = static_cast<uint64_t>(volume.f_frsize) * volume.f_bfree;
  uint64_t got = 0;
  const uint32_t rc = free_temp_space(&got);
  ASSERT_EQ(statvfs(dir.path().c_str(), &volume), 0);
  const uint64_t after = static_cast<uint64_t>(volume.f_frsize) * volume.f_bfree;
  ASSERT_EQ(rc, 0u);
  if (before <= 0xFFFFFFFFull) GTEST_SKIP() << "the temporary file system has under 4 GiB free";
  // Other processes write meanwhile: the figure lies between the two readings.
  EXPECT_GE(got, std::min(before, after) - (64u << 20));
  EXPECT_LE(got, std::max(before, after) + (64u << 20));
}

TEST(ExecutablePath, NamesThisTestProgram) {
  const std::string exe = executable_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe[0], '/');
  struct stat byPath, byLink;
  ASSERT_EQ(stat(exe.c_str(), &byPath), 0);
  ASSERT_EQ(stat("/proc/self/exe", &byLink), 0);
  EXPECT_EQ(byPath.st_ino, byLink.st_ino);
  EXPECT_EQ(byPath.st_dev, byLink.st_dev);
}

// Changes into `dir` and back to where the test started.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : m_old(current_directory()) {
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~ScopedChdir() { EXPECT_EQ(chdir(m_old.c_str()), 0); }

 private:
  std::string m_old;
};

TEST(CurrentDirectory, LongerThanTheFirstBufferAndGoneDirectory) {
  TempDir dir;
  std::string deep = dir.path();
  while (deep.size() < 1500) {
    deep += "/" + std::string(60, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  {
    ScopedChdir in(deep);
    EXPECT_EQ(current_directory(), deep);
  }
  const std::string gone = dir.sub("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  {
    ScopedChdir in(gone);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    EXPECT_EQ(current_directory(), "") << "a removed working directory has no path";
  }
}

// A stand-in opener on PATH that records its arguments, one per line.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    const std::string oldPath = path != nullptr ? path : "";
    mkdir(m_dir.sub("bin").c_str(), 0755);
    write_file(m_dir.sub("bin/xdg-open"),
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + m_dir.sub("args") +
                   "\"; done\necho noise >&2\nexit 3\n");
    chmod(m_dir.sub("bin/xdg-open").c_str(), 0755);
    m_path.emplace("PATH", (m_dir.sub("bin") + ":" + oldPath).c_str());
  }
  void TearDown() override { m_path.reset(); }

  TempDir m_dir;
  std::optional<ScopedEnv> m_path;
};

TEST_F(OpenerTest, OneLiteralArgumentAndWaits) {
  const std::string doc = m_dir.sub("a dir/$(touch x); 'q'.htm");
  ASSERT_TRUE(open_with_desktop(widen_lib(doc)));
  // Waited for: the record is complete when the call returns.
  EXPECT_EQ(read_file(m_dir.sub("args")), doc + "\n");
}

TEST_F(OpenerTest, RelativePathCannotReadAsAnOption) {
  ASSERT_TRUE(open_with_desktop(u"--help/readme.htm"));
  EXPECT_EQ(read_file(m_dir.sub("args")), "./--help/readme.htm\n");
}

TEST_F(OpenerTest, TheOpenerMayBeStoppedBySignalsTheWizardBlocks) {
  // The opener's own mask, read by what it became (exec keeps the mask): the
  // shell blocks signals for a moment around each fork of its own.
  write_file(m_dir.sub("bin/xdg-open"),
             "#!/bin/sh\nexec grep '^SigBlk:' /proc/self/status > \"" + m_dir.sub("mask") + "\"\n");
  sigset_t cancel;
  sigset_t old;
  sigemptyset(&cancel);
  sigaddset(&cancel, SIGTERM);
  sigaddset(&cancel, SIGINT);
  sigaddset(&cancel, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &cancel, &old);
  const bool started = open_with_desktop(u"/x/readme.htm");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(started);
  EXPECT_EQ(read_file(m_dir.sub("mask")), "SigBlk:\t0000000000000000\n");
}

TEST_F(OpenerTest, NoOpenerOrNoPathIsNotStarted) {
  EXPECT_FALSE(open_with_desktop(u""));
  ScopedEnv path("PATH", m_dir.sub("empty").c_str());
  EXPECT_FALSE(open_with_desktop(u"/x/readme.htm"));
}

}  // namespace
