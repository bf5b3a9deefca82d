// Diagnosis of paths that cannot be written: a small tree per case.
#include "platform/write_failure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

std::string N(const WideString& w) { return narrow_lib(w); }

// Each row expects the path of the failing component, not the path asked about; where errnum is 0,
// the whole path comes back.
TEST(WriteFailure, NamesThePlaceAndTheReason) {
  TempDir dir;
  write_file(dir.sub("file"), "x");
  mkdir(dir.sub("dir").c_str(), 0755);
  // 300 bytes exceed the 255 that Linux file systems commonly allow for one name.
  const std::string longName(300, 'n');
  struct Case {
    std::string path;
    bool isDirectory;
    std::string where;
    int errnum;
    const char* note;
  } cases[] = {
      {dir.sub("file/t"), true, dir.sub("file"), ENOTDIR, "a file where a directory should be"},
      {dir.sub("file/a/b/c"), false, dir.sub("file"), ENOTDIR, "deeper below a file"},
      {dir.sub("file"), true, dir.sub("file"), ENOTDIR, "the directory itself is a file"},
      {dir.sub("dir"), false, dir.sub("dir"), EISDIR, "a directory where a file should be"},
      {dir.sub(longName), true, dir.sub(longName), ENAMETOOLONG, "a name too long"},
      {dir.sub("new/" + longName + "/x"), false, dir.sub("new/" + longName), ENAMETOOLONG,
       "a name too long further down what is still to be made"},
      {dir.sub("new/t"), true, dir.sub("new/t"), 0, "nothing wrong: it can be made"},
      {dir.sub("dir"), true, dir.sub("dir"), 0, "nothing wrong: it exists and is writable"},
      {"relative/t", true, "relative/t", 0, "not absolute: nothing is said"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const WriteFailure f = diagnose_write_failure(widen_lib(c.path), c.isDirectory);
    EXPECT_EQ(f.errnum, c.errnum);
    EXPECT_EQ(N(f.where), c.where);
  }
}

// As an unprivileged user: root writes everywhere, so a root run looks from
// a child that has dropped to "nobody".
TEST(WriteFailure, DirectoryThatCannotBeWrittenInto) {
  TempDir dir;
  // The child that has dropped its ids must still be able to search this directory to reach
  // "locked".
  chmod(dir.path().c_str(), 0755);
  // Mode 0555 lets the walk look inside but not create, so only the write check fails.
  mkdir(dir.sub("locked").c_str(), 0555);
  // The second path stops existing below "locked", so both must name "locked" as the place.
  for (const std::string& path : {dir.sub("locked"), dir.sub("locked/new/t")}) {
    SCOPED_TRACE(path);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first, since after setuid the process may no longer change it. Exit code
      // 100 tells the parent to skip.
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
      const WriteFailure f = diagnose_write_failure(widen_lib(path), true);
      // _exit ends the child without destructors, so the TempDir stays for the parent.
      _exit(f.errnum == EACCES && N(f.where) == dir.sub("locked") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "EACCES at the locked directory";
  }
}

}  // namespace
