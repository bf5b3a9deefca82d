// Tests of the one per-file rule of an installation: from what stands at the
// path (as the walk beneath the template directory reads it) to install,
// replace, keep or blocked with the code the run stops with.
#include "engine/file_decision.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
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
      {u"d/a.tpl", kErrorTooManyOpenFiles, kFileKindRegular, 0, kPlanBlocked,
       kErrorTooManyOpenFiles, "no descriptor to be had: its own reason"},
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

// Kit times past what a file system keeps, compared as it keeps them.
TEST(FileDecision, AKitTimePastTheFileSystemsLatestCountsAsThatLatest) {
  const int64_t kExt4 = 0x37FFFFFFF;   // 2446-05-10 22:38:55
  const int64_t k2038 = 0x7FFFFFFF;    // ext3, small ext4 inodes, XFS without bigtime
  const int64_t k2500 = 16725225600;   // 2500-01-01
  const int64_t kNoLimit = INT64_MAX;  // tmpfs, btrfs, or nothing learned
  struct Case {
    int64_t installed;
    int64_t kit;
    int64_t kitFraction;  // 100 ns units
    int64_t latest;
    bool older;
    const char* note;
  };
  const Case cases[] = {
      {kExt4, k2500, 0, kExt4, false, "ext4 kept the kit's 2500 as its latest"},
      {kExt4 - 1, k2500, 0, kExt4, true, "a second before the latest: an older file"},
      {kExt4, kExt4, 0, kExt4, false, "the latest itself, given as it is"},
      {kExt4, kExt4 + 1, 0, kExt4, false, "one second past it"},
      {kExt4, k2500, 5000000, kExt4, false, "past it, with a fraction"},
      {k2038, k2500, 0, k2038, false, "a 2038 file system"},
      {k2038, kExt4, 0, k2038, false, "2446 on a 2038 file system"},
      {k2038 - 1, k2500, 0, k2038, true, "older than a 2038 file system's latest"},
      {kExt4, k2500, 0, kNoLimit, true, "where 2500 is kept, 2446 is older"},
      {k2500, k2500, 0, kNoLimit, false, "and 2500 is as new"},
      {kKitTime, kKitTime, 5000000, kExt4, true,
       "within the range the fraction counts as before (whole seconds installed)"},
      {kKitTime - 1, kKitTime, 0, kExt4, true, "an older file within the range"},
      {kKitTime, kKitTime - 1, 0, k2038, false, "a newer one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const uint64_t ticks = (static_cast<uint64_t>(c.kit) + 11644473600ull) * 10000000ull +
                           static_cast<uint64_t>(c.kitFraction);
    _FILETIME kit;
    kit.dwLowDateTime = static_cast<uint32_t>(ticks);
    kit.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
    EXPECT_EQ(c.older, older_than_kit_as_stored(c.installed, kit, c.latest));
  }
}

// On a real file system: a file given a kit time past its latest (as the
// installation gives it) is kept when the same kit comes again.
TEST(FileDecision, AFileGivenAKitTimePastItsFileSystemsLatestIsKept) {
  TempDir dir;
  const std::string file = dir.sub("late.tpl");
  write_file(file, "late");
  const int64_t k2500 = 16725225600;
  const struct timespec times[2] = {{k2500, 0}, {k2500, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), times, 0));
  struct stat stored;
  ASSERT_EQ(0, stat(file.c_str(), &stored));
  const _FILETIME kit = EpochToFileTime(static_cast<long>(k2500));
  FileStatus status;
  ASSERT_EQ(0u, FileSystem::GetFileStatus(widen_lib(file), false, status));
  EXPECT_EQ(kPlanKeep, decide_file(u"late.tpl", widen_lib(file), kit, 0, status).m_action)
      << "stored as " << stored.st_mtime;
  // A kit time the file system keeps as it is still replaces an older file.
  const _FILETIME later = EpochToFileTime(static_cast<long>(stored.st_mtime));
  status.mtime = stored.st_mtime - 1;
  EXPECT_EQ(kPlanReplace, decide_file(u"late.tpl", widen_lib(file), later, 0, status).m_action);
}

}  // namespace
