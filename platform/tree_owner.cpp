// The owners on the way to a path. Two ways are walked, each from the nearest
// existing entry up to "/": the path as written (so a link that another user
// planted counts, whatever it points to now), then the same entry with every
// link resolved (so a root-owned link into another user's tree counts too).
// Every entry is read with lstat: nothing is followed but by realpath.
#include "platform/tree_owner.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/paths.h"

namespace {

std::string working_dir() {
  std::vector<char> buffer(256);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

// "/a/b" -> "/a", "/a" -> "/", "/" -> "/".
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  const std::string parent = without_trailing_slash(path.substr(0, slash));
  return parent.empty() ? "/" : parent;
}

bool foreign(uid_t owner, uint32_t uid) { return owner != uid && owner != 0; }

// From `start` (which exists) up to "/": the first entry that belongs to
// neither uid nor root.
bool walk_up(std::string start, uint32_t uid, ForeignEntry* found) {
  start = without_trailing_slash(start);
  for (std::string entry = start;; entry = parent_of(entry)) {
    struct stat status;
    if (lstat(entry.c_str(), &status) == 0 && foreign(status.st_uid, uid)) {
      if (found != nullptr) {
        found->m_path = widen_lib(entry);
        found->m_uid = static_cast<uint32_t>(status.st_uid);
      }
      return true;
    }
    if (entry == "/") return false;
  }
}

}  // namespace

uint32_t effective_user() { return static_cast<uint32_t>(geteuid()); }

std::string user_name(uint32_t uid) {
  std::vector<char> buffer(1024);
  for (;;) {
    struct passwd entry;
    struct passwd* result = nullptr;
    const int rc =
        getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &result);
    if (rc == 0 && result != nullptr && result->pw_name != nullptr && result->pw_name[0] != '\0') {
      return result->pw_name;
    }
    if (rc != ERANGE || buffer.size() >= (1u << 20)) break;
    buffer.resize(buffer.size() * 2);
  }
  return std::to_string(uid);
}

bool find_foreign_entry(const WideString& path, uint32_t uid, ForeignEntry* found) {
  std::string entry = narrow_lib(path);
  if (entry.empty()) return false;
  if (entry[0] != '/') {
    const std::string cwd = working_dir();
    if (cwd.empty()) return false;
    entry = cwd + "/" + entry;
  }
  entry = without_trailing_slash(entry);
  // The nearest entry that exists: what an installation would create stands
  // below it, and whoever owns it decides where that ends up.
  struct stat status;
  while (lstat(entry.c_str(), &status) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    if (entry == "/") return false;
    entry = parent_of(entry);
  }
  if (walk_up(entry, uid, found)) return true;
  char* real = realpath(entry.c_str(), nullptr);
  if (real == nullptr) return false;  // a dangling link: its owner was seen above
  const bool foreignReal = walk_up(real, uid, found);
  free(real);
  return foreignReal;
}
