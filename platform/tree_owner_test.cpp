// Tests of the owners on the way to a path. Entries of another user need
// root to be made (chown); without root those cases are skipped, the rest
// runs as anyone. Paths here are ASCII: this suite keeps the locale its
// children are started with.
#include "platform/tree_owner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

const uid_t kOther = 54321;  // a user that need not exist: its number is its name

void make_dir(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path; }

TEST(TreeOwnerTest, MyOwnTreeIsNobodyElses) {
  TempDir dir;
  make_dir(dir.sub("mine"));
  for (const std::string& path :
       {dir.sub("mine"), dir.sub("mine/not/made/yet"), dir.sub("mine/"), std::string("/")}) {
    SCOPED_TRACE(path);
    ForeignEntry found;
    EXPECT_FALSE(find_foreign_entry(widen_lib(path), effective_user(), &found));
  }
  EXPECT_FALSE(find_foreign_entry(WideString(), effective_user(), nullptr));
}

TEST(TreeOwnerTest, UserNameOfAUidWithoutOne) {
  EXPECT_EQ("root", user_name(0));
  EXPECT_EQ("54321", user_name(kOther));
}

class ForeignTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give entries to another user";
    // /T/home/other (other's) holding tmplts/ (other's), a root-owned
    // directory inside it, and links out to /T/outside (root's).
    make_dir(m_dir.sub("outside"));
    make_dir(m_dir.sub("home"));
    make_dir(m_dir.sub("home/other"));
    make_dir(m_dir.sub("home/other/tmplts"));
    make_dir(m_dir.sub("home/other/rootdir"));
    ASSERT_EQ(0,
              symlink(m_dir.sub("outside").c_str(), m_dir.sub("home/other/tmplts/forms").c_str()));
    for (const char* p : {"home/other", "home/other/tmplts"}) {
      ASSERT_EQ(0, chown(m_dir.sub(p).c_str(), kOther, kOther)) << p;
    }
    ASSERT_EQ(0, lchown(m_dir.sub("home/other/tmplts/forms").c_str(), kOther, kOther));
    // Root's own link into the other user's tree, from a root directory.
    make_dir(m_dir.sub("srv"));
    ASSERT_EQ(0, symlink(m_dir.sub("home/other/rootdir").c_str(), m_dir.sub("srv/tmplts").c_str()));
    // The other user's link in a root directory, pointing to root's directory.
    ASSERT_EQ(0, symlink(m_dir.sub("outside").c_str(), m_dir.sub("srv/planted").c_str()));
    ASSERT_EQ(0, lchown(m_dir.sub("srv/planted").c_str(), kOther, kOther));
  }

  TempDir m_dir;
};

TEST_F(ForeignTreeTest, TheEntryNearestThePathAndItsOwnerAreFound) {
  struct Case {
    std::string path;
    bool foreign;
    std::string entry;  // the one reported
    const char* note;
  };
  const Case kCases[] = {
      {m_dir.sub("home/other/tmplts"), true, m_dir.sub("home/other/tmplts"),
       "the directory itself"},
      {m_dir.sub("home/other/tmplts/"), true, m_dir.sub("home/other/tmplts"), "a trailing slash"},
      {m_dir.sub("home/other/tmplts/forms"), true, m_dir.sub("home/other/tmplts/forms"),
       "the other user's link, though it points to root's directory"},
      {m_dir.sub("home/other/tmplts/forms/new/deeper"), true, m_dir.sub("home/other/tmplts/forms"),
       "below the link, not made yet"},
      {m_dir.sub("home/other/new"), true, m_dir.sub("home/other"), "nearest existing parent"},
      {m_dir.sub("home/other/rootdir"), true, m_dir.sub("home/other"),
       "root's directory in the other user's home"},
      {m_dir.sub("srv/tmplts/x"), true, m_dir.sub("home/other"), "root's link into that home"},
      {m_dir.sub("srv/planted"), true, m_dir.sub("srv/planted"), "a planted link"},
      {m_dir.sub("outside"), false, "", "root's tree"},
      {m_dir.sub("outside/new/dir"), false, "", "root's tree, not made yet"},
      {m_dir.sub("home"), false, "", "above the other user's home"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    ForeignEntry found;
    EXPECT_EQ(c.foreign, find_foreign_entry(widen_lib(c.path), 0, &found)) << c.path;
    if (c.foreign) {
      EXPECT_EQ(c.entry, narrow_lib(found.m_path));
      EXPECT_EQ(kOther, found.m_uid);
    }
  }
  // The other user's own tree is no foreign tree for that user.
  EXPECT_FALSE(find_foreign_entry(widen_lib(m_dir.sub("home/other/tmplts/x")), kOther, nullptr));
}

TEST_F(ForeignTreeTest, ARelativePathCountsFromTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(nullptr, getcwd(old, sizeof old));
  ASSERT_EQ(0, chdir(m_dir.sub("home").c_str()));
  ForeignEntry found;
  const bool foreign = find_foreign_entry(u"other/tmplts/new", 0, &found);
  const bool outside = find_foreign_entry(u"../outside", 0, nullptr);
  ASSERT_EQ(0, chdir(old));
  EXPECT_TRUE(foreign);
  EXPECT_EQ(m_dir.sub("home/other/tmplts"), narrow_lib(found.m_path));
  EXPECT_FALSE(outside);
}

}  // namespace
