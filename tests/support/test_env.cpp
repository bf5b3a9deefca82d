// Scoped environment variables, the UTF-8 locale of the test suites, and
// test runs in a child process of their own environment.
#include "tests/support/test_env.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>

// Changes one environment variable for a scope, or runs a program in a child whose environment is
// built from nothing. ScopedEnv remembers the old value or its absence, so two objects for the
// same name must end in reverse order of creation. run_test_child and build_locale both go through
// spawn_and_wait, which collects the program's output in a file. The child knows its role from a
// variable the parent sets, and adopt_child_locale then applies the locale named for it.
ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
  const char* old = getenv(name);
  m_had = old != nullptr;
  // Copied before the change below, because setenv and unsetenv may invalidate the pointer getenv
  // returned.
  if (m_had) m_old = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (m_had) {
    setenv(m_name.c_str(), m_old.c_str(), 1);
  } else {
    unsetenv(m_name.c_str());
  }
}

bool use_utf8_locale() {
  setenv("LC_ALL", "C.UTF-8", 1);
  setlocale(LC_ALL, "C.UTF-8");
  return true;
}

namespace {

const char kChildVariable[] = "VORN_TEST_CHILD";

// A file that cannot be opened reads as empty, so a child that never started gives no output.
std::string read_all(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  fclose(f);
  return out;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and the like, or -1 when the spawn
// or the wait fails.
int spawn_and_wait(const char* program, char* const argv[], char* const env[],
                   const std::string& outFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Must follow the open: descriptor 2 then shares the file and its offset with 1, so neither
  // stream overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program, &actions, nullptr, argv, env);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

bool in_test_child() { return getenv(kChildVariable) != nullptr; }

void adopt_child_locale() {
  const char* wanted = getenv("VORN_TEST_CHILD_LC_ALL");
  if (wanted == nullptr) return;
  if (*wanted == '\0') {
    unsetenv("LC_ALL");
  } else {
    setenv("LC_ALL", wanted, 1);
  }
  setlocale(LC_ALL, "");
}

bool run_test_child(const std::string& filter, const std::vector<std::string>& vars,
                    const std::string& outFile, std::string* output) {
  char self[4096];
  // readlink adds no terminator; the byte held back leaves room for it.
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return false;
  self[len] = '\0';
  std::string filterArg = "--gtest_filter=" + filter;
  char* argv[] = {self, &filterArg[0], nullptr};
  std::vector<std::string> all = {std::string(kChildVariable) + "=1", "PATH=/usr/bin:/bin"};
  all.insert(all.end(), vars.begin(), vars.end());
  std::vector<char*> env;
  // These pointers lead into the strings of `all`, which must not change until the child is
  // spawned.
  for (std::string& v : all) env.push_back(&v[0]);
  env.push_back(nullptr);
  const int status = spawn_and_wait(self, argv, env.data(), outFile);
  *output = read_all(outFile);
  // Exit status 0 alone is not enough: gtest also exits 0 when the filter matches nothing or the
  // test is skipped.
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         output->find("[  PASSED  ] 1 test") != std::string::npos;
}

bool build_locale(const std::string& dir, const std::string& name, const std::string& source,
                  const std::string& charmap) {
  const std::string target = dir + "/" + name;
  std::string i = "-i", f = "-f", c = "-c";
  std::string src = source, map = charmap, out = target;
  char program[] = "localedef";
  char* argv[] = {program, &c[0], &i[0], &src[0], &f[0], &map[0], &out[0], nullptr};
  std::string path = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char* env[] = {&path[0], nullptr};
  // localedef warns with status 1 and still writes a usable locale: trust
  // the files it leaves.
  const char* localedef = "/usr/bin/localedef";
  spawn_and_wait(localedef, argv, env, dir + "/localedef.log");
  struct stat st;
  return stat((target + "/LC_CTYPE").c_str(), &st) == 0;
}
