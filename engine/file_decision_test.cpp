// Tests of the one per-file rule of an installation: from what stands at the
// path (as the walk beneath the template directory reads it) to install,
// replace, keep or blocked with the code the run stops with.
#include "engine/file_decision.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"

namespace {

// Calls decide_file directly, without an installer, and compares the action and error it returns
// with expected values. The first test makes up the return code and the status of the read, so
// outcomes that are hard to stage on disk are covered too. The second takes the status from real
// links in a temporary directory. Both pass the same kit time and set file times relative to it.
const int64_t kKitTime = 1262304000;  // 2010-01-01

FileStatus status_of(FileKind kind, int64_t mtime) {
  FileStatus status = FileStatus();
  status.kind = kind;
  status.mtime = mtime;
  return status;
}

TEST(FileDecision, FromTheStatusReadBeneathTheDirectory) {
  // Times of regular files are told apart to the second: 1262303999 is replaced, while 1262304000
  // and 1262304001 are kept, so an equal time counts as installed.
  const _FILETIME kit = EpochToFileTime(static_cast<long>(kKitTime));
  struct Case {
    const char16_t* name;
    uint32_t rc;
    FileKind kind;
    int64_t mtime;
    PlanAction action;
    uint32_t error;
    const char* note;
  };
  // Where rc is not 0, kind and mtime are fillers. The first row shows that rc goes first: a
  // regular file of time 0 would by itself be replaced, yet kErrorFileNotFound makes it an
  // install.
  const Case cases[] = {
      {u"a.tpl", kErrorFileNotFound, kFileKindRegular, 0, kPlanInstall, 0, "nothing there"},
      {u"a.tpl", 0, kFileKindRegular, kKitTime - 1, kPlanReplace, 0, "an older file"},
      {u"a.tpl", 0, kFileKindRegular, kKitTime, kPlanKeep, 0, "as new as the kit's"},
      {u"a.tpl", 0, kFileKindRegular, kKitTime + 1, kPlanKeep, 0, "newer"},
      {u"a.tpl", 0, kFileKindOther, kKitTime + 1, kPlanReplace, 0, "a device or a pipe"},
      {u"a.tpl", 0, kFileKindDirectory, kKitTime, kPlanBlocked, kErrorInvalidParameter,
       "a directory is never replaced"},
      {u"d/a.tpl", kErrorPathNotFound, kFileKindRegular, 0, kPlanBlocked, kErrorPathNotFound,
       "a level is not a directory"},
      {u"d/a.tpl", kErrorCantResolveFilename, kFileKindRegular, 0, kPlanBlocked,
       kErrorCantResolveFilename, "a link the walk does not follow"},
      {u"a.tpl", kErrorInvalidParameter, kFileKindRegular, 0, kPlanBlocked, kErrorPathNotFound,
       "a status that cannot be read"},
      {u"", kErrorInvalidName, kFileKindRegular, 0, kPlanBlocked, kErrorInvalidName,
       "no entry beneath the directory"},
      {u"d/../a.tpl", kErrorFileNotFound, kFileKindRegular, 0, kPlanBlocked, kErrorInvalidName,
       "a \"..\" component, whatever stands there"},
      {u"..", 0, kFileKindDirectory, 0, kPlanBlocked, kErrorInvalidName, "\"..\" itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const FileDecision got =
        decide_file(c.name, u"/nowhere/t/a.tpl", kit, c.rc, status_of(c.kind, c.mtime));
    EXPECT_EQ(c.action, got.m_action);
    EXPECT_EQ(c.error, got.m_error);
  }
}

// A link at the path is judged by what it points to, and replaced (as a
// link) when that is no installed version.
TEST(FileDecision, ALinkIsJudgedByItsTarget) {
  TempDir dir;
  write_file(dir.sub("newer"), "n");
  const struct timeval times[2] = {{static_cast<time_t>(kKitTime + 60), 0},
                                   {static_cast<time_t>(kKitTime + 60), 0}};
  ASSERT_EQ(0, utimes(dir.sub("newer").c_str(), times));
  ASSERT_EQ(0, symlink(dir.sub("newer").c_str(), dir.sub("to-newer").c_str()));
  ASSERT_EQ(0, symlink(dir.sub("missing").c_str(), dir.sub("dangling").c_str()));
  // The directory was made just now, so it is later than the kit's time, yet the link is replaced:
  // the kind of its target decides, not the time. A real directory at the path is blocked instead,
  // as in the table above.
  ASSERT_EQ(0, symlink(dir.path().c_str(), dir.sub("to-dir").c_str()));
  const _FILETIME kit = EpochToFileTime(static_cast<long>(kKitTime));
  struct Case {
    const char* link;
    PlanAction action;
  };
  for (const Case& c : {Case{"to-newer", kPlanKeep}, Case{"dangling", kPlanReplace},
                        Case{"to-dir", kPlanReplace}}) {
    SCOPED_TRACE(c.link);
    const WideString path = widen_lib(dir.sub(c.link));
    FileStatus status;
    // The read has to succeed for the dangling link too, because decide_file is given 0 as its
    // code below.
    ASSERT_EQ(0u, FileSystem::GetFileStatus(path, false, status));
    const FileDecision got = decide_file(widen_lib(c.link), path, kit, 0, status);
    EXPECT_EQ(c.action, got.m_action);
    EXPECT_EQ(0u, got.m_error);
  }
}

}  // namespace
