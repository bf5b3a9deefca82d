// Test-only helpers of the launcher configuration suites: a scoped change of
// one environment variable, and a UTF-8 locale put in force before the first
// text conversion of the process.
#pragma once

#include <clocale>
#include <cstdlib>
#include <string>

// Restores the variable's old value (or its absence) when it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    const char* old = getenv(name);
    m_had = old != nullptr;
    if (m_had) m_old = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_had)
      setenv(m_name.c_str(), m_old.c_str(), 1);
    else
      unsetenv(m_name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::string m_old;
  bool m_had;
};

// Each test file holds one of these at namespace scope. Setting the locale
// directly as well covers a conversion that ran before this initialiser.
inline bool use_utf8_locale() {
  setenv("LC_ALL", "C.UTF-8", 1);
  setlocale(LC_ALL, "C.UTF-8");
  return true;
}
