// Directory enumeration over POSIX directory streams: the entries of the
// path's directory part whose names match its last component (fnmatch with
// FNM_PATHNAME), each with its status read with links followed (a dangling
// link with its own).
#include "platform/file_finder.h"

#include <fnmatch.h>

#include <cerrno>
#include <cstring>

FileFinder::FileFinder() : m_dir(nullptr) { memset(&m_status, 0, sizeof m_status); }

FileFinder::~FileFinder() { close(); }

bool FileFinder::reset(const WideString& path) {
  close();
  m_name.clear();
  m_openError = 0;
  const std::string narrow = narrow_lib(path);
  const size_t slash = narrow.rfind('/');
  if (slash == std::string::npos) {
    // Callers pass absolute paths; a bare name (or a path this locale cannot
    // convert) finds nothing rather than something in the working directory.
    m_dirPart.clear();
    m_pattern.clear();
    return false;
  }
  m_dirPart = narrow.substr(0, slash);
  m_pattern = narrow.substr(slash + 1);
  // An empty pattern matches no entry: no need to read the directory.
  if (m_pattern.empty()) return false;
  // An entry directly under the root has an empty directory part; it is
  // looked for in "/" (the status path "/" + name is right as it stands).
  m_dir = opendir(m_dirPart.empty() ? "/" : m_dirPart.c_str());
  if (m_dir == nullptr) {
    m_openError = errno;
    return false;
  }
  return next();
}

bool FileFinder::next() {
  if (m_dir == nullptr) return false;
  for (;;) {
    const dirent* entry = readdir(m_dir);
    if (entry == nullptr) {
      close();
      return false;
    }
    const int matched = fnmatch(m_pattern.c_str(), entry->d_name, FNM_PATHNAME);
    if (matched == FNM_NOMATCH) continue;
    if (matched != 0) return false;
    // Only a name that widens and narrows back to its own bytes is handed
    // out: any other (one the locale cannot convert) would, as a wide
    // string, name another path (the directory itself, a sibling), so such
    // entries are not listed.
    if (!round_trips(entry->d_name)) continue;
    m_name = entry->d_name;
    const std::string full = m_dirPart + "/" + m_name;
    if (stat(full.c_str(), &m_status) == 0) return true;
    // A link whose target is missing is still an entry of the directory: it
    // is listed as what it is (no directory), so that a listing goes on past
    // it. An entry gone meanwhile is passed over.
    if (lstat(full.c_str(), &m_status) == 0) return true;
  }
}

WideString FileFinder::name() const {
  if (m_dir == nullptr) return WideString();
  return widen_lib(m_name);
}

unsigned FileFinder::attributes() const {
  if (m_dir == nullptr) return 0;
  return S_ISDIR(m_status.st_mode) ? kDirectoryAttribute : 0;
}

void FileFinder::close() {
  if (m_dir != nullptr) {
    closedir(m_dir);
    m_dir = nullptr;
  }
}
