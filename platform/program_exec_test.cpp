// Handing the process over: the held signals survive the exec, and a failed
// exec comes back with its error and the mask as it was.
#include "platform/program_exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

bool blocked(int sig) {
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

TEST(ReplaceProcess, AFailedExecReturnsItsErrorAndLeavesTheMaskAsItWas) {
  ASSERT_FALSE(blocked(SIGTERM));
  char name[] = "nothing";
  char* const argv[] = {name, nullptr};
  errno = 0;
  replace_process("/nonexistent/vornsetup-window", argv);
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(blocked(SIGTERM));
  EXPECT_FALSE(blocked(SIGINT));
  EXPECT_FALSE(blocked(SIGHUP));
}

TEST(ReplaceProcess, TheProgramStartsWithTheCancelSignalsHeldAndTheSameArguments) {
  TempDir dir;
  const std::string out = dir.sub("status");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In the child: nothing held before; the program reports its own mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(100);
    char grep[] = "grep";
    char pattern[] = "^SigBlk:";
    char status[] = "/proc/self/status";
    char* const argv[] = {grep, pattern, status, nullptr};
    replace_process("/bin/grep", argv);
    _exit(101);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));
  const std::string line = read_file(out);
  ASSERT_EQ(0u, line.find("SigBlk:\t")) << line;
  const unsigned long mask = strtoul(line.c_str() + 8, nullptr, 16);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_NE(0ul, mask & (1ul << (sig - 1))) << sig;
  }
}

}  // namespace
