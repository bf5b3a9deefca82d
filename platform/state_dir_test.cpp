// Where the wizard keeps its journals, kept versions and per-run logs, and
// where the user's configuration of it lies.
#include "platform/state_dir.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

TEST(StateDir, StateHomeOrTheHomeDirectory) {
  struct Case {
    const char* state;  // null: unset
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {"/s", "/h", "/s/vornsetup/"},
      {"/s/", "/h", "/s/vornsetup/"},
      {nullptr, "/h", "/h/.local/state/vornsetup/"},
      {"", "/h", "/h/.local/state/vornsetup/"},
      {"relative/s", "/h/", "/h/.local/state/vornsetup/"},  // the base directory rules ignore it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state ? c.state : "(unset)") + " " + c.home);
    ScopedEnv state("XDG_STATE_HOME", c.state);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(c.want, narrow_lib(user_state_dir()));
  }
}

// The same rules, another variable and folder: one setting never leaks into
// the other directory.
TEST(StateDir, ConfigHomeOrTheHomeDirectory) {
  struct Case {
    const char* config;  // null: unset
    const char* want;
  };
  const Case cases[] = {
      {"/c", "/c/vornsetup/"},
      {nullptr, "/h/.config/vornsetup/"},
      {"relative/c", "/h/.config/vornsetup/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(unset)");
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    ScopedEnv state("XDG_STATE_HOME", "/s");
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(c.want, narrow_lib(user_config_dir()));
    EXPECT_EQ("/s/vornsetup/", narrow_lib(user_state_dir()));
  }
}

}  // namespace

namespace {

// A template directory may not be the state directory, hold it or lie in
// it, however either is spelled or reached; a neighbour whose name only
// begins like it is another directory.
TEST(StateDir, ATemplateDirectoryOverlapsItWhenItIsHoldsOrLiesInsideIt) {
  TempDir tmp;
  const std::string b = tmp.path();
  for (const char* d : {"/state", "/state/vornsetup", "/state/vornsetup/qxstp0", "/other"}) {
    ASSERT_EQ(0, mkdir((b + d).c_str(), 0700)) << d;
  }
  ASSERT_EQ(0, symlink((b + "/state/vornsetup").c_str(), (b + "/other/to-state").c_str()));
  ASSERT_EQ(0, symlink((b + "/other").c_str(), (b + "/state/vornsetup/to-other").c_str()));
  const WideString state = widen_lib(b + "/state/vornsetup/");
  struct Case {
    std::string dir;
    bool overlaps;
    const char* note;
  };
  const Case cases[] = {
      {b + "/state/vornsetup", true, "the state directory itself"},
      {b + "/state/vornsetup/", true, "with its final /"},
      {b + "/state/vornsetup/qxstp0", true, "a backup directory in it"},
      {b + "/state/vornsetup/new/t", true, "a directory to be made in it"},
      {b + "/state/nx/../vornsetup", true, "spelled with .. after a missing level"},
      {b + "/other/to-state/t", true, "through a link to it"},
      {b + "/state", true, "it holds the state directory"},
      {b, true, "it holds it further down"},
      {b + "/state/vornsetupx", false, "a neighbour whose name begins like it"},
      {b + "/other", false, "another directory"},
      {b + "/other/t", false, "another directory to be made"},
      {b + "/state/vornsetup/to-other", false, "a link in it that leads out of it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(c.overlaps, overlaps_state_dir(TemplateDir::absolute(widen_lib(c.dir)), state));
  }
  EXPECT_TRUE(overlaps_state_dir(TemplateDir::absolute(widen_lib(b + "/state/vornsetup")),
                                 widen_lib(b + "/other/to-state/")))
      << "the state directory reached through a link";
  EXPECT_FALSE(overlaps_state_dir(TemplateDir(), state));

  // A bind mount is another path to the same directory (root only: in a
  // mount namespace of the test's own).
  if (geteuid() != 0) return;
  const std::string mounted = b + "/other/mounted";
  ASSERT_EQ(0, mkdir(mounted.c_str(), 0700));
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount((b + "/state").c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return;
  }
  EXPECT_TRUE(overlaps_state_dir(TemplateDir::absolute(widen_lib(mounted + "/vornsetup")), state));
  EXPECT_TRUE(
      overlaps_state_dir(TemplateDir::absolute(widen_lib(mounted + "/vornsetup/t")), state));
  EXPECT_FALSE(overlaps_state_dir(TemplateDir::absolute(widen_lib(b + "/other/t")), state));
  umount2(mounted.c_str(), MNT_DETACH);
}

}  // namespace
