// Finding and starting a program of the wizard's own in place of the process.
#include "platform/program_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/console.h"
#include "platform/host.h"

std::string path_beside_self(const std::string& name) {
  const std::string self = executable_path();
  const size_t slash = self.rfind('/');
  if (self.empty() || slash == std::string::npos || name.empty()) return std::string();
  return self.substr(0, slash + 1) + name;
}

std::string program_beside_self(const std::string& name) {
  const std::string program = path_beside_self(name);
  if (program.empty()) return std::string();
  struct stat st;
  if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  if (faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0) return std::string();
  return program;
}

void replace_process(const std::string& program, char* const* argv) {
  // Held from the first instruction already; blocked once more here so that
  // the exec never depends on what ran before it.
  sigset_t before;
  sigprocmask(SIG_SETMASK, nullptr, &before);
  hold_cancel_signals();
  // Nothing buffered may be written twice or lost.
  fflush(nullptr);
  execv(program.c_str(), argv);
  const int saved = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
}
