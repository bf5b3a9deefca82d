// The soft limit of open descriptors is raised to the hard one where it can be.
#include "platform/open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In a child process, which may lower its hard limit for good: starts with
// (soft, hard), raises, and exits 0 when the soft limit is then `want` and
// the answer says so.
bool raised_in_child(rlim_t soft, rlim_t hard, rlim_t want) {
  const pid_t pid = fork();
  if (pid == 0) {
    struct rlimit start = {soft, hard};
    if (setrlimit(RLIMIT_NOFILE, &start) != 0) _exit(2);
    const uint64_t answered = raise_open_file_limit();
    struct rlimit now;
    if (getrlimit(RLIMIT_NOFILE, &now) != 0) _exit(3);
    _exit(now.rlim_cur == want && answered == want && now.rlim_max == hard ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(OpenFiles, SoftLimitRaisedToTheHardOne) {
  struct rlimit ours;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &ours));
  const rlim_t hard = ours.rlim_max < 4096 ? ours.rlim_max : 4096;
  struct Case {
    rlim_t soft, hard, want;
    const char* note;
  };
  const Case cases[] = {
      {256, hard, hard, "a desktop's soft limit below its hard one"},
      {256, 256, 256, "soft and hard alike: nothing to raise"},
      {hard, hard, hard, "already at the hard limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_TRUE(raised_in_child(c.soft, c.hard, c.want));
  }
}

}  // namespace
