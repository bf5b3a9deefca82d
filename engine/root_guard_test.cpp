// Tests of root's refusal to write into another user's tree: who is refused,
// and that the message names the entry and the user to run as.
#include "engine/root_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "resources/resources.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

const bool g_utf8 = use_utf8_locale();

TEST(RootGuardTest, RootIsRefusedAnotherUsersTreeWithTheOwnersName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  TempDir dir;
  const std::string home = dir.sub("home");
  ASSERT_EQ(0, mkdir(home.c_str(), 0755));
  ASSERT_EQ(0, chown(home.c_str(), 54321, 54321));
  const std::vector<WideString> paths = {widen_lib(dir.sub("mine")), widen_lib(home + "/tmplts")};

  for (const auto& lang : g_langTable) {
    SCOPED_TRACE(lang.second.m_code);
    set_resource_lang(lang.first);
    const std::string message = narrow_lib(foreign_tree_refusal(paths, 0));
    EXPECT_NE(std::string::npos, message.find(home)) << message;
    EXPECT_NE(std::string::npos, message.find("54321")) << message;
    EXPECT_EQ(std::string::npos, message.find('%')) << message;
  }
  set_resource_lang(kLangEn);
  EXPECT_EQ("", narrow_lib(foreign_tree_refusal({widen_lib(dir.sub("mine"))}, 0)));
}

TEST(RootGuardTest, AnyOtherUserIsNeverRefused) {
  // Not root: the system's own permissions keep that user out of other trees.
  EXPECT_TRUE(foreign_tree_refusal({u"/"}, 1000).empty());
  EXPECT_TRUE(foreign_tree_refusal({}, 0).empty());
}

}  // namespace
