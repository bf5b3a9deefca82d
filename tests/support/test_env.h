// The process environment of a test: a scoped change of one environment
// variable, and a UTF-8 locale put in force before the first text conversion.
// Tests that change TMPDIR or HOME point them at their own TempDir, so they
// still run in parallel with each other.
#pragma once

#include <string>
#include <vector>

// Sets `name` to `value` (or unsets it, for null) and restores the old value,
// or its absence, when it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::string m_old;
  bool m_had;
};

// Puts C.UTF-8 into LC_ALL and into force. The conversions take their encoding
// from the environment the first time they run; setting the locale directly as
// well covers one that ran before. A test file holds the result at namespace
// scope (`const bool g_utf8 = use_utf8_locale();`); always true.
bool use_utf8_locale();

// For a test whose subject reads the process-wide locale or environment once:
// runs this test executable again with only the test `filter` names, in an
// environment of PATH=/usr/bin:/bin, VORN_TEST_CHILD=1 and `vars`
// ("NAME=value"), its output into `outFile`. True when the child exited 0
// and ran its test; `output` gets what it wrote either way. The child sees
// in_test_child() true.
bool run_test_child(const std::string& filter, const std::vector<std::string>& vars,
                    const std::string& outFile, std::string* output);
bool in_test_child();
// In a child: puts the locale that the parent named with
// "VORN_TEST_CHILD_LC_ALL=value" into LC_ALL (an empty value unsets it) and
// into force, over whatever a static initialiser of the suite chose.
void adopt_child_locale();
// A locale compiled with localedef into `dir` (usable with LOCPATH=dir) as
// `name` from the source `source` and the character map `charmap`; false
// where localedef cannot make it.
bool build_locale(const std::string& dir, const std::string& name, const std::string& source,
                  const std::string& charmap);

// Opens a test of what permissions forbid: permissions bind everyone but root,
// so as root the test skips here, and vorn_add_tests_as_user runs it again as
// an unprivileged user (tests/support/as_test_user.sh). Such tests belong to
// a suite whose name ends in "AsUser". Needs <unistd.h> and gtest.
#define SKIP_AS_ROOT() \
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root: runs again as the test user"
