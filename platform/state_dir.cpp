// The user's state and configuration directories for the wizard: where the
// journals, the kept versions of an installation and the per-run logs live
// between runs, and where the user's trusted keys are.
#include "platform/state_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/file_system.h"
#include "platform/paths.h"

namespace {

// `variable` when it holds an absolute path, else `inHome` below the home
// directory; with a folder for the wizard.
WideString wizard_dir(const char* variable, const char* inHome) {
  std::string base;
  const char* set = getenv(variable);
  // The base directory rules ignore a relative value.
  if (set != nullptr && set[0] == '/') {
    base = set;
  } else {
    const char* home = getenv("HOME");
    std::string dir;
    if (home != nullptr && home[0] == '/') {
      dir = home;
    } else if (const passwd* user = getpwuid(getuid())) {
      if (user->pw_dir != nullptr && user->pw_dir[0] == '/') dir = user->pw_dir;
    }
    if (dir.empty()) return WideString();
    dir = without_trailing_slash(dir);
    base = (dir == "/" ? std::string() : dir) + inHome;
  }
  base = without_trailing_slash(base);
  WideString folder = widen_lib(base + "/vornsetup/");
  if (folder.empty() || narrow_lib(folder) != base + "/vornsetup/") return WideString();
  return folder;
}

}  // namespace

WideString user_state_dir() { return wizard_dir("XDG_STATE_HOME", "/.local/state"); }

WideString user_config_dir() { return wizard_dir("XDG_CONFIG_HOME", "/.config"); }

namespace {

// `path` is `dir` or lies below it (both resolved, without a final "/").
bool within(const WideString& path, const WideString& dir) {
  if (path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || dir == u"/" || path[dir.size()] == u'/';
}

// Whether `path` or a level above it that stands is the directory `other`.
bool a_level_is(const WideString& path, const FileStatus& other) {
  WideString dir = path;
  for (;;) {
    FileStatus status;
    if (FileSystem::GetFileStatus(dir, true, status) == 0 && status.device == other.device &&
        status.inode == other.inode) {
      return true;
    }
    const size_t slash = dir.rfind(u'/');
    if (dir == u"/" || slash == WideString::npos) return false;
    dir = slash == 0 ? WideString(u"/") : dir.substr(0, slash);
  }
}

}  // namespace

bool overlaps_state_dir(const TemplateDir& dir, const WideString& state) {
  if (dir.empty() || state.empty()) return false;
  const WideString t = dir.resolved().recorded();
  const WideString s = TemplateDir::absolute(state).resolved().recorded();
  if (within(t, s) || within(s, t)) return true;
  FileStatus status;
  if (FileSystem::GetFileStatus(s, true, status) == 0 && a_level_is(t, status)) return true;
  return FileSystem::GetFileStatus(t, true, status) == 0 && a_level_is(s, status);
}
