// The descriptor walk beneath a directory and the operations relative to an
// open directory: links are followed only by the protected_symlinks rule, a
// directory swapped for a link after it was opened redirects nothing, a
// rename never replaces what stands at its target when asked not to, and a
// move across file systems leaves nothing of itself where it fails.
#include "platform/tree_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

WideString W(const std::string& text) { return widen_lib(text); }

void make_dir(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path; }

TEST(LinkRule, FollowsOnlyTheUsersOwnLinksInTheUsersOwnDirectories) {
  struct Case {
    uint32_t link, parent, euid;
    bool want;
  };
  const Case cases[] = {
      {1000, 1000, 1000, true}, {1000, 0, 1000, false},    {0, 1000, 1000, false},
      {0, 0, 0, true},          {1000, 1000, 0, false},    {0, 1000, 0, false},
      {1000, 0, 0, false},      {2000, 2000, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.link) + " in " + std::to_string(c.parent) + " for " +
                 std::to_string(c.euid));
    FileStatus link{}, parent{};
    link.owner = c.link;
    parent.owner = c.parent;
    EXPECT_EQ(c.want, may_follow_link(link, parent, c.euid));
  }
}

class TreeWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_base = m_dir.sub("base");
    make_dir(m_base);
    make_dir(m_base + "/a");
    make_dir(m_base + "/a/b");
    write_file(m_base + "/file", "x");
    make_dir(m_dir.sub("elsewhere"));
  }
  TempDir m_dir;
  std::string m_base;
};

TEST_F(TreeWalkTest, OpensLevelsAndRefusesWhatIsNoDirectory) {
  TreeWalk walk(geteuid());
  ASSERT_EQ(0u, walk.openBase(W(m_base + "/")));
  struct Case {
    const char* relative;
    uint32_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 0},
      {"a/b", 0},
      {"./a//b/", 0},
      {"a/missing", 2},
      {"file", kErrorDirectory},
      {"file/x", kErrorDirectory},
      {"a/../a", kErrorInvalidName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    HANDLE dir = kInvalidHandle;
    EXPECT_EQ(c.want, walk.open(W(c.relative), &dir));
  }
}

// Only consecutive lookups of the same missing directory share an answer:
// one in between, or a walk that may make directories, asks again.
TEST_F(TreeWalkTest, AMissingDirectoryIsAskedForOnceInARow) {
  TreeWalk walk(geteuid());
  ASSERT_EQ(0u, walk.openBase(W(m_base + "/")));
  HANDLE dir = kInvalidHandle;
  auto calls = [&](const char* relative, uint32_t want) {
    FileSystem::ResetOperationCount();
    EXPECT_EQ(want, walk.open(W(relative), &dir)) << relative;
    return FileSystem::OperationCount();
  };
  EXPECT_LT(0u, calls("new", 2));
  EXPECT_EQ(0u, calls("new", 2)) << "the second lookup in a row";
  EXPECT_EQ(0u, calls("./new/", 2)) << "the same directory spelt otherwise";
  EXPECT_LT(0u, calls("a/missing", 2));
  // Someone else makes it meanwhile: the next lookup after another one sees it.
  make_dir(m_base + "/new");
  EXPECT_EQ(0u, walk.open(W("new"), &dir)) << "a different directory was asked in between";
  // The same with a walk that may make directories in between.
  EXPECT_LT(0u, calls("later", 2));
  make_dir(m_base + "/later");
  struct NoMaker : DirectoryMaker {
    uint32_t makeDirectory(HANDLE, const WideString&, const WideString&, FileStatus&) override {
      return kErrorAlreadyExists;
    }
  } maker;
  EXPECT_EQ(0u, walk.open(W("later"), &dir, &maker)) << "a walk that makes asks again";
}

// A link of the user's own in the user's own directory is followed; the
// walk reports where it went through a link it refused, and who owns it.
TEST_F(TreeWalkTest, ALinkIsFollowedOnlyByTheRule) {
  ASSERT_EQ(0, symlink(m_dir.sub("elsewhere").c_str(), (m_base + "/share").c_str()));
  TreeWalk own(geteuid());
  ASSERT_EQ(0u, own.openBase(W(m_base + "/")));
  HANDLE dir = kInvalidHandle;
  EXPECT_EQ(0u, own.open(W("share"), &dir));
  FileStatus through, target;
  ASSERT_EQ(0u, FileSystem::GetHandleStatus(dir, through));
  ASSERT_EQ(0u, FileSystem::GetFileStatus(W(m_dir.sub("elsewhere")), false, target));
  EXPECT_EQ(target.inode, through.inode);

  // For any other user the same link is someone else's.
  TreeWalk other(geteuid() + 4321);
  ASSERT_EQ(0u, other.openBase(W(m_base + "/")));
  EXPECT_EQ(kErrorCantResolveFilename, other.open(W("share"), &dir));
  EXPECT_EQ(m_base + "/share", narrow_lib(other.refusal().m_path));
  EXPECT_EQ(geteuid(), other.refusal().m_owner);
}

// A directory opened once is the one the walk goes on in: swapped for a link
// afterwards, it redirects nothing that is done through its handle.
TEST_F(TreeWalkTest, ADirectorySwappedForALinkRedirectsNothing) {
  TreeWalk walk(geteuid() + 4321);  // follows no link of this user
  ASSERT_EQ(0u, walk.openBase(W(m_base + "/")));
  HANDLE dir = kInvalidHandle;
  ASSERT_EQ(0u, walk.open(W("a/b"), &dir));
  ASSERT_EQ(0, rename((m_base + "/a/b").c_str(), (m_base + "/a/moved").c_str()));
  ASSERT_EQ(0, symlink(m_dir.sub("elsewhere").c_str(), (m_base + "/a/b").c_str()));
  HANDLE out = kInvalidHandle;
  ASSERT_EQ(0u, FileSystem::CreateNewFileAt(dir, W("x.txt"), kGenericWrite, 0600, out));
  FileSystem::CloseHandle(out);
  EXPECT_TRUE(path_exists(m_base + "/a/moved/x.txt"));
  EXPECT_TRUE(list_names(m_dir.sub("elsewhere")).empty());
  // A fresh walk meets the link and stops there.
  TreeWalk again(geteuid() + 4321);
  ASSERT_EQ(0u, again.openBase(W(m_base + "/")));
  EXPECT_EQ(kErrorCantResolveFilename, again.open(W("a/b"), &dir));
}

// The directory the walk made is the one it goes on in: another directory
// put at its name between the making and the opening (someone else's, with
// a file of theirs) stops the walk, and nothing is opened there.
TEST_F(TreeWalkTest, ADirectorySwappedRightAfterItWasMadeStopsTheWalk) {
  struct SwappingMaker : DirectoryMaker {
    std::string base, theirs;
    bool swapped = false;
    uint32_t makeDirectory(HANDLE parent, const WideString& name, const WideString&,
                           FileStatus& made) override {
      uint32_t rc = FileSystem::CreateDirectoryAt(parent, name, 0755);
      if (rc == 0) rc = FileSystem::GetFileStatusAt(parent, name, false, made);
      // Swapped before the walk opens it (the first one only).
      if (swapped) return rc;
      swapped = true;
      const std::string path = base + "/" + narrow_lib(name);
      EXPECT_EQ(0, rename(path.c_str(), (path + ".made").c_str()));
      EXPECT_EQ(0, rename(theirs.c_str(), path.c_str()));
      return rc;
    }
  } maker;
  maker.base = m_base;
  maker.theirs = m_dir.sub("elsewhere");
  write_file(maker.theirs + "/theirs.txt", "theirs");
  TreeWalk walk(geteuid());
  ASSERT_EQ(0u, walk.openBase(W(m_base + "/")));
  HANDLE dir = kInvalidHandle;
  EXPECT_NE(0u, walk.open(W("new/inner"), &dir, &maker));
  EXPECT_EQ(kInvalidHandle, dir);
  EXPECT_EQ(std::vector<std::string>{"theirs.txt"}, list_names(m_base + "/new"))
      << "nothing made in the directory swapped in";
  EXPECT_TRUE(list_names(m_base + "/new.made").empty());
}

TEST_F(TreeWalkTest, OperationsAtADirectory) {
  HANDLE base = kInvalidHandle;
  ASSERT_EQ(0u, FileSystem::OpenDirectoryAt(kInvalidHandle, W(m_base), true, base));
  ASSERT_EQ(0, symlink("a", (m_base + "/link").c_str()));
  HANDLE h = kInvalidHandle;
  EXPECT_EQ(kErrorCantResolveFilename, FileSystem::OpenDirectoryAt(base, W("link"), false, h));
  EXPECT_EQ(kErrorDirectory, FileSystem::OpenDirectoryAt(base, W("file"), false, h));
  EXPECT_EQ(kErrorFileNotFound, FileSystem::OpenDirectoryAt(base, W("none"), false, h));
  EXPECT_EQ(kErrorAlreadyExists, FileSystem::CreateDirectoryAt(base, W("link"), 0755));
  // Never over what stands at the target, when so asked; a link counts.
  write_file(m_base + "/new", "new");
  EXPECT_EQ(kErrorAlreadyExists, FileSystem::RenameFileAt(base, W("new"), base, W("file"), true));
  EXPECT_EQ(kErrorAlreadyExists, FileSystem::RenameFileAt(base, W("new"), base, W("link"), true));
  EXPECT_EQ("x", read_file(m_base + "/file"));
  EXPECT_EQ(0u, FileSystem::RenameFileAt(base, W("new"), base, W("fresh"), true));
  EXPECT_EQ("new", read_file(m_base + "/fresh"));
  // Directories too, never over one that stands.
  make_dir(m_base + "/d1");
  EXPECT_EQ(kErrorAlreadyExists, FileSystem::RenameFileAt(base, W("d1"), base, W("a"), true));
  EXPECT_EQ(0u, FileSystem::RenameFileAt(base, W("d1"), base, W("d2"), true));
  // Removal: a directory only when empty, a link as a link.
  EXPECT_EQ(kErrorDirNotEmpty, FileSystem::RemoveDirectoryAt(base, W("a")));
  EXPECT_EQ(kErrorDirectory, FileSystem::RemoveDirectoryAt(base, W("file")));
  EXPECT_EQ(0u, FileSystem::RemoveDirectoryAt(base, W("d2")));
  EXPECT_EQ(0u, FileSystem::DeleteFileAt(base, W("link")));
  EXPECT_TRUE(path_exists(m_base + "/a/b"));
  EXPECT_EQ(kErrorFileNotFound, FileSystem::DeleteFileAt(base, W("link")));
  FileSystem::CloseHandle(base);
}

// Across file systems the move copies under the given name, then renames;
// the data, the mode and the time go with it, and the source goes last.
TEST_F(TreeWalkTest, AMoveAcrossFileSystemsCopiesUnderTheGivenName) {
  struct stat shm, here;
  if (stat("/dev/shm", &shm) != 0 || stat(m_dir.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  std::optional<TempDir> other;
  {
    ScopedEnv tmp("TMPDIR", "/dev/shm");
    other.emplace();
  }
  write_file(other->sub("kept"), "the old version");
  ASSERT_EQ(0, chmod(other->sub("kept").c_str(), 0640));
  HANDLE base = kInvalidHandle;
  ASSERT_EQ(0u, FileSystem::OpenDirectoryAt(kInvalidHandle, W(m_base), true, base));
  ASSERT_EQ(0u, FileSystem::MoveFileAt(kInvalidHandle, W(other->sub("kept")), base, W("back"),
                                       W(".copy"), false));
  EXPECT_EQ("the old version", read_file(m_base + "/back"));
  struct stat st;
  ASSERT_EQ(0, stat((m_base + "/back").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_FALSE(path_exists(other->sub("kept")));
  EXPECT_FALSE(path_exists(m_base + "/.copy"));
  // Never over what stands there when so asked: the copy goes again.
  write_file(other->sub("again"), "again");
  EXPECT_EQ(kErrorAlreadyExists, FileSystem::MoveFileAt(kInvalidHandle, W(other->sub("again")),
                                                        base, W("back"), W(".copy"), true));
  EXPECT_FALSE(path_exists(m_base + "/.copy"));
  EXPECT_EQ("again", read_file(other->sub("again")));
  FileSystem::CloseHandle(base);
}

}  // namespace
