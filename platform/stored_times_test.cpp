// Tests of what a file system is found to keep of the latest time: the same
// a named file there keeps, asked without a trace in the directory, and no
// answer where none can be had.
#include "platform/stored_times.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>

#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(StoredTimesTest, TheLatestTimeIsWhatANamedFileThereKeeps) {
  TempDir dir;
  struct stat status;
  ASSERT_EQ(0, stat(dir.path().c_str(), &status));
  const int64_t latest = latest_stored_time(dir.path(), status.st_dev);
  EXPECT_GE(latest, kTimeEveryFileSystemKeeps);
  EXPECT_TRUE(list_names(dir.path()).empty()) << "the question leaves nothing behind";

  // A named file given the same latest time a kit can name.
  const std::string file = dir.sub("named");
  write_file(file, "x");
  const int64_t kitLatest = static_cast<int64_t>(UINT64_MAX / 10000000ull) - 11644473600ll;
  const struct timespec times[2] = {{kitLatest, 0}, {kitLatest, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), times, 0));
  ASSERT_EQ(0, stat(file.c_str(), &status));
  EXPECT_EQ(static_cast<int64_t>(status.st_mtime), latest);
  // Asked again (now from what was kept): the same.
  EXPECT_EQ(latest, latest_stored_time(dir.path(), status.st_dev));
}

TEST(StoredTimesTest, NoAnswerWhereNoneCanBeHad) {
  TempDir dir;
  struct stat status;
  ASSERT_EQ(0, stat(dir.path().c_str(), &status));
  EXPECT_EQ(INT64_MAX, latest_stored_time(dir.sub("missing"), status.st_dev + 1));
  EXPECT_EQ(INT64_MAX, latest_stored_time(dir.path(), status.st_dev + 1)) << "another device";
}

}  // namespace
