// Locations of the launcher configuration files for given home directories,
// and the writability probe.
#include "launcher_config/config_locations.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

// Nothing reads this variable; its initialiser is there for the call, made before a test body
// below can run. One row further down has the home "/home/änn", whose non-ASCII letter must
// survive widen_lib in home_dir and narrow_lib in N.
const bool g_utf8 = use_utf8_locale();

std::string N(const WideString& text) { return narrow_lib(text); }

// A directory that cannot be opened counts as not empty, so a wrong or vanished path fails the
// EXPECT_TRUE checks below instead of passing as "nothing left behind".
bool dir_is_empty(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  int entries = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") ++entries;
  }
  closedir(d);
  return entries == 0;
}

}  // namespace

TEST(ConfigLocations, PathsFromTheHomeDirectory) {
  struct Case {
    const char* home;
    const char* function;
    // A plain function pointer: the getters without parameters fit directly, and the captureless
    // lambdas convert to it, which fixes the flag for those that take one.
    WideString (*get)();
    const char* want;
  };
  // The wanted paths are literal text, doubled separators included. "/home/ann/" plus "/" plus
  // ".Vorn/vornstart" gives "/home/ann//.Vorn/vornstart", because the parts are joined without
  // looking at how they end. "/home/a b/$(x)" must come back whole: the value of HOME is neither
  // split at the blank nor run as a command.
  const Case cases[] = {
      {"/home/ann", "home_dir", home_dir, "/home/ann"},
      {"/home/ann", "app_data_dir", [] { return app_data_dir(false); }, "/home/ann/.vornx8/"},
      {"/home/ann", "app_data_dir(true)", [] { return app_data_dir(true); }, "/home/ann/.vornx8/"},
      {"/home/ann", "qx_app_data_dir", [] { return qx_app_data_dir(false); },
       "/home/ann/.vornx8/Vorn/vornx8/"},
      {"/home/ann", "get_local_config_file_dir", get_local_config_file_dir,
       "/home/ann/.Vorn/vornstart"},
      {"/home/ann", "get_local_config_file_path", get_local_config_file_path,
       "/home/ann/.Vorn/vornstart/vornstart.cfg"},
      {"/home/ann", "get_local_config_file_dir_base", get_local_config_file_dir_base,
       "/home/ann/.Vorn/vornstartt"},
      {"/home/ann", "get_local_config_file_path_base", get_local_config_file_path_base,
       "/home/ann/.Vorn/vornstartt/vornstart.cfg"},
      {"/home/ann", "get_allusers_config_file_dir", get_allusers_config_file_dir,
       "/home/ann/.vornx8//.Vorn/vornstart"},
      {"/home/ann", "get_allusers_config_file_path", get_allusers_config_file_path,
       "/home/ann/.vornx8//.Vorn/vornstart/vornstart.cfg"},
      {"/home/ann", "get_allusers_config_file_path_base", get_allusers_config_file_path_base,
       "/home/ann/.Vorn/vornstart/vornstart.cfg"},
      {"/home/ann/", "home_dir", home_dir, "/home/ann/"},
      {"/home/ann/", "get_local_config_file_dir", get_local_config_file_dir,
       "/home/ann//.Vorn/vornstart"},
      {"/home/ann/", "get_local_config_file_path", get_local_config_file_path,
       "/home/ann//.Vorn/vornstart/vornstart.cfg"},
      {"/home/ann/", "app_data_dir", [] { return app_data_dir(false); }, "/home/ann//.vornx8/"},
      {"/home/a b/$(x)", "home_dir, taken literally", home_dir, "/home/a b/$(x)"},
      {"/home/änn", "home_dir, non-ASCII", home_dir, "/home/änn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.home) + " " + c.function);
    // Set before c.get() runs, since the getters look up HOME at the moment of the call.
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(c.want, N(c.get()));
  }
  EXPECT_EQ(".Vorn/vornstart", N(kStartrDir));
  EXPECT_EQ(".Vorn/vornstartt", N(kStartrDirt));
  EXPECT_EQ("vornstart.cfg", N(kStartFileName));
}

// Both blocks run in one process, so a home directory remembered from the first call would show up
// as "/one" in the second.
TEST(ConfigLocations, HomeDirIsReadOnEveryCall) {
  {
    ScopedEnv home("HOME", "/one");
    EXPECT_EQ("/one/.Vorn/vornstart/vornstart.cfg", N(get_local_config_file_path()));
  }
  {
    ScopedEnv home("HOME", "/two");
    EXPECT_EQ("/two/.Vorn/vornstart/vornstart.cfg", N(get_local_config_file_path()));
  }
}

TEST(ConfigLocations, HomeDirWithoutHomeComesFromUserDatabase) {
  // A process can run under a user id that has no entry, and getpwuid then returns null; there is
  // nothing to compare with in that case, so the test is skipped.
  struct passwd* user = getpwuid(getuid());
  if (!user || !user->pw_dir) GTEST_SKIP() << "no user database entry";
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(user->pw_dir, N(home_dir()));
}

TEST(IsWritePermitted, WritableDirectoryAndNothingLeftBehind) {
  TempDir dir;
  EXPECT_TRUE(isWritePermitted(widen_lib(dir.path())));
  EXPECT_TRUE(isWritePermitted(widen_lib(dir.path() + "/")));
  // Checked after both calls, so a probe left by either spelling of the directory would be found.
  EXPECT_TRUE(dir_is_empty(dir.path()));
}

TEST(IsWritePermitted, MissingOrImpossibleDirectoriesAreNot) {
  TempDir dir;
  write_file(dir.sub("file"), "x");
  // Two paths do not exist, one is a regular file used as a directory, and one leads through that
  // file.
  const std::string paths[] = {dir.sub("missing"), dir.sub("missing/deeper"), dir.sub("file"),
                               dir.sub("file/below")};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(isWritePermitted(widen_lib(path)));
  }
  // A refused probe must also leave no trace: the file keeps its content and the missing directory
  // is not created on the way.
  EXPECT_EQ("x", read_file(dir.sub("file")));
  EXPECT_FALSE(path_exists(dir.sub("missing")));
}

TEST(IsWritePermittedAsUser, ReadOnlyDirectoryIsNot) {
  // Root may write regardless of the permission bits, so mode 0555 would not stop the probe there.
  SKIP_AS_ROOT();
  TempDir dir;
  ASSERT_EQ(0, mkdir(dir.sub("ro").c_str(), 0555));
  EXPECT_FALSE(isWritePermitted(widen_lib(dir.sub("ro"))));
  EXPECT_TRUE(dir_is_empty(dir.sub("ro")));
}
