// The kit writer's file handling: a kit on disk is replaced only by a complete
// one, and a kit that cannot be written leaves nothing behind.
#include "kit/kit_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(KitWriter, ContainerReplacesAnOlderKitWholeAndLeavesNoTemporaryBeside) {
  TempDir dir;
  std::string kit = dir.sub("vornx8.efd");
  write_kit(kit, {{"en", "P", "V", "readme.htm"}}, {{"a.txt", "old", 0}});
  std::string newer = deflate_raw(build_unpacked_kit({}, {{"b.txt", "new data", 100}}));
  write_container(kit, newer);
  EXPECT_EQ(newer, read_file(kit));
  EXPECT_EQ(std::vector<std::string>{"vornx8.efd"}, list_names(dir.path()));
  struct stat st;
  ASSERT_EQ(0, stat(kit.c_str(), &st));
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0666u & ~mask, st.st_mode & 0777u);
}

TEST(KitWriter, ContainerThatCannotBeWrittenThrowsAndLeavesTheDirectoryAsItWas) {
  TempDir dir;
  EXPECT_THROW(write_container(dir.sub("missing/vornx8.efd"), "x"), std::runtime_error);
  // A directory stands at the path: the rename fails, the temporary goes.
  ASSERT_EQ(0, mkdir(dir.sub("vornx8.efd").c_str(), 0755));
  EXPECT_THROW(write_container(dir.sub("vornx8.efd"), "x"), std::runtime_error);
  EXPECT_EQ(std::vector<std::string>{"vornx8.efd"}, list_names(dir.path()));
}

}  // namespace
