// The process environment of a test: a scoped change of one environment
// variable, and a UTF-8 locale put in force before the first text conversion.
// Tests that change TMPDIR or HOME point them at their own TempDir, so they
// still run in parallel with each other.
#pragma once

#include <string>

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
