// The user's state directory for the wizard: where the journals, the kept
// versions of an installation and the per-run logs live between runs.
#include "platform/state_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/paths.h"

WideString user_state_dir() {
  std::string base;
  const char* state = getenv("XDG_STATE_HOME");
  // The base directory rules ignore a relative value.
  if (state != nullptr && state[0] == '/') {
    base = state;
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
    base = (dir == "/" ? std::string() : dir) + "/.local/state";
  }
  base = without_trailing_slash(base);
  WideString folder = widen_lib(base + "/vornsetup/");
  if (folder.empty() || narrow_lib(folder) != base + "/vornsetup/") return WideString();
  return folder;
}
