// Normalising a typed template directory. A typed "~/templates" used to be
// installed into "./~/templates" under the working directory and recorded as
// "~/templates", which the launcher then looked for under its own working
// directory; a relative path likewise; blanks made a directory "   ".
#include "launcher_config/target_path.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "launcher_config/config_locations.h"

namespace {

bool only_blanks(const WideString& text) {
  for (char16_t c : text) {
    if (c != u' ' && c != u'\t') return false;
  }
  return true;
}

// The home directory of the user `name` from the user database; empty when
// it does not know the name.
WideString home_of_user(const WideString& name) {
  const std::string narrow = narrow_lib(name);
  if (narrow.empty()) return WideString();
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  while (getpwnam_r(narrow.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return WideString();
  return widen_lib(found->pw_dir);
}

WideString join(const WideString& dir, const WideString& rest) {
  if (rest.empty()) return dir;
  if (!dir.empty() && dir.back() == u'/') return dir + rest;
  return dir + u"/" + rest;
}

WideString working_dir() {
  std::vector<char> buffer(256);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return widen_lib(buffer.data());
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return WideString();
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

WideString normalize_target_path(const WideString& typed, const WideString& home,
                                 const WideString& cwd) {
  WideString path = typed;
  replace_all(path, kBadPathSeparator, kPathSeparator);
  if (only_blanks(path)) return WideString();

  if (path[0] == u'~') {
    const size_t slash = path.find(u'/');
    const WideString user = path.substr(1, slash == WideString::npos ? WideString::npos : slash - 1);
    const WideString rest = slash == WideString::npos ? WideString() : path.substr(slash + 1);
    const WideString base = user.empty() ? home : home_of_user(user);
    if (user.empty() && base.empty()) return WideString();
    if (!base.empty()) return join(base, rest);
    // An unknown user: the name is an ordinary relative one.
  }
  if (path[0] == u'/') return path;

  if (cwd.empty()) return WideString();
  while (path.compare(0, 2, u"./") == 0) {
    size_t next = 2;
    while (next < path.size() && path[next] == u'/') ++next;
    path.erase(0, next);
  }
  if (path == u".") path.clear();
  return join(cwd, path);
}

WideString normalize_target_path(const WideString& typed) {
  return normalize_target_path(typed, home_dir(), working_dir());
}
