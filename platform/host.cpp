// The host queries of the wizard. Each grows its buffer until the answer
// fits: readlink() and getcwd() give no length up front, and a cut path would
// name another place.
#include "platform/host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/file_system.h"

extern char** environ;

namespace {

const size_t kLongestPath = 1u << 20;

}  // namespace

uint32_t free_temp_space(uint64_t* freeBytes) {
  uint32_t free32 = 0;
  const uint32_t rc = FileSystem::GetFreeSpaceTmpDir(&free32);
  if (rc != 0) return rc;
  *freeBytes = free32;
  // The facade's 32-bit count stops at its largest value; beyond it the real
  // figure decides whether a kit above 1 431 655 765 bytes fits.
  if (free32 == 0xFFFFFFFFu) {
    WideString dir;
    struct statvfs volume;
    if (FileSystem::GetTempPath(dir) == 0 && statvfs(narrow_lib(dir).c_str(), &volume) == 0) {
      uint64_t bytes = 0;
      if (__builtin_mul_overflow(static_cast<uint64_t>(volume.f_frsize),
                                 static_cast<uint64_t>(volume.f_bfree), &bytes)) {
        bytes = UINT64_MAX;
      }
      if (bytes > *freeBytes) *freeBytes = bytes;
    }
  }
  return 0;
}

std::string executable_path() {
  // readlink() cuts silently: a result that fills the buffer may be cut.
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    if (buffer.size() >= kLongestPath) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

std::string current_directory() {
  std::vector<char> buffer(256);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE || buffer.size() >= kLongestPath) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

bool open_with_desktop(const WideString& path) {
  std::string target = narrow_lib(path);
  if (target.empty()) return false;
  if (target[0] != '/') target = "./" + target;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The wizard blocks the terminating signals on its threads (it takes them
  // up itself); the opener and the application it starts must not inherit
  // that, or nothing could stop them with a signal.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  char program[] = "xdg-open";
  char* argv[] = {program, &target[0], nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}
