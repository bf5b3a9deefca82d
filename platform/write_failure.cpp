// Diagnosis of a path that could not be written, on disk, after the fact.
// Nothing here changes the disk.
#include "platform/write_failure.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// The limit belongs to the file system that holds dir, so it is asked anew for each directory on
// the way. Where pathconf gives no positive number, NAME_MAX stands in.
long name_max(const std::string& dir) {
  errno = 0;
  const long max = pathconf(dir.c_str(), _PC_NAME_MAX);
  return max > 0 ? max : NAME_MAX;
}

// Repeated and trailing slashes give no empty parts: "/a//b/" yields "a" and "b".
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The root already ends in a slash: "/" and "a" make "/a", not "//a".
std::string joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

WriteFailure failure(const std::string& where, int errnum) {
  WriteFailure f;
  f.where = widen_lib(where);
  f.errnum = errnum;
  return f;
}

// The errno of access(dir, W_OK | X_OK), 0 when it may be written into.
int write_access(const std::string& dir) {
  // access() judges by the real user and group ids, not the effective ones.
  return access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

// f_bavail leaves out blocks reserved for root. A file system that reports no blocks at all does
// not count as full, nor does one that statvfs cannot query.
bool no_free_block(const std::string& dir) {
  struct statvfs volume;
  return statvfs(dir.c_str(), &volume) == 0 && volume.f_bavail == 0 && volume.f_blocks > 0;
}

}  // namespace

WriteFailure diagnose_write_failure(const WideString& widePath, bool isDirectory) {
  const std::string path = narrow_lib(widePath);
  WriteFailure none;
  none.where = widePath;
  if (path.empty() || path[0] != '/') return none;
  // PATH_MAX includes the closing NUL, so a path of exactly PATH_MAX bytes is already too long.
  if (path.size() >= PATH_MAX) return failure(path, ENAMETOOLONG);

  const std::vector<std::string> parts = components(path);
  std::string current = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::string next = joined(current, parts[i]);
    if (static_cast<long>(parts[i].size()) > name_max(current)) {
      return failure(next, ENAMETOOLONG);
    }
    struct stat st;
    // stat follows links, so a dangling link gives ENOENT and is treated as the point where the
    // path ends.
    if (stat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return failure(next, errno);
      // From here on nothing exists: it must be made in `current`.
      for (size_t k = i + 1; k < parts.size(); ++k) {
        // Directories still to be made would lie on the file system of `current`, so its limit
        // holds for the remaining names.
        if (static_cast<long>(parts[k].size()) > name_max(current)) {
          std::string at = next;
          for (size_t j = i + 1; j <= k; ++j) at = joined(at, parts[j]);
          return failure(at, ENAMETOOLONG);
        }
      }
      if (const int err = write_access(current)) return failure(current, err);
      if (no_free_block(current)) return failure(current, ENOSPC);
      return none;
    }
    if (!last && !S_ISDIR(st.st_mode)) return failure(next, ENOTDIR);
    if (last) {
      if (isDirectory && !S_ISDIR(st.st_mode)) return failure(next, ENOTDIR);
      if (!isDirectory && S_ISDIR(st.st_mode)) return failure(next, EISDIR);
      // A directory is written into; a file is replaced in its directory.
      const std::string dir = isDirectory ? next : current;
      if (const int err = write_access(dir)) return failure(dir, err);
      if (no_free_block(dir)) return failure(dir, ENOSPC);
    }
    current = next;
  }
  return none;
}
