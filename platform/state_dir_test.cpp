// Where the wizard keeps its journals, kept versions and per-run logs, and
// where the user's configuration of it lies.
#include "platform/state_dir.h"

#include <gtest/gtest.h>

#include <string>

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
