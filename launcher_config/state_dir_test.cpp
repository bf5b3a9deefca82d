// Where the wizard keeps its per-run logs.
#include "launcher_config/state_dir.h"

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace {

const bool g_utf8 = use_utf8_locale();

TEST(StateDir, FollowsTheBaseDirectoryRules) {
  {
    ScopedEnv state("XDG_STATE_HOME", "/var/state/ann");
    EXPECT_EQ(narrow_lib(user_state_dir()), "/var/state/ann/vornsetup/");
  }
  ScopedEnv home("HOME", "/home/ann");
  // A relative value, an empty one and an unset variable must all fall back to HOME. The cast
  // gives the three elements one type; with a bare nullptr the list's type could not be deduced.
  for (const char* ignored : {"relative/state", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(ignored == nullptr ? "unset" : ignored);
    ScopedEnv state("XDG_STATE_HOME", ignored);
    EXPECT_EQ(narrow_lib(user_state_dir()), "/home/ann/.local/state/vornsetup/");
  }
}

}  // namespace
