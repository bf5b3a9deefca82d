// The descriptor walk beneath a base directory and its link rule.
#include "platform/tree_walk.h"

#include <vector>

#include "platform/paths.h"

namespace {

// The components of a relative path, without empty and "." ones. False for
// a ".." component.
bool components(const WideString& relative, std::vector<WideString>& out) {
  out.clear();
  size_t begin = 0;
  while (begin <= relative.size()) {
    size_t end = relative.find(u'/', begin);
    if (end == WideString::npos) end = relative.size();
    const WideString part = relative.substr(begin, end - begin);
    if (part == u"..") return false;
    if (!part.empty() && part != u".") out.push_back(part);
    begin = end + 1;
  }
  return true;
}

}  // namespace

bool may_follow_link(const FileStatus& link, const FileStatus& parent, uint32_t euid) {
  return link.owner == euid && parent.owner == euid;
}

uint32_t TreeWalk::openBase(const WideString& base) {
  close();
  HANDLE handle = kInvalidHandle;
  const uint32_t rc =
      FileSystem::OpenDirectoryAt(kInvalidHandle, without_trailing_slash(base), true, handle);
  m_failure = rc != 0 ? failure_of_call(rc, without_trailing_slash(base)) : Failure();
  if (rc != 0) return rc;
  m_base = handle;
  m_basePath = with_trailing_slash(base);
  return 0;
}

void TreeWalk::closeCached() {
  if (m_cached != kInvalidHandle) FileSystem::CloseHandle(m_cached);
  m_cached = kInvalidHandle;
  m_cachedRelative.clear();
}

void TreeWalk::close() {
  closeCached();
  m_missingRelative.clear();
  if (m_base != kInvalidHandle) FileSystem::CloseHandle(m_base);
  m_base = kInvalidHandle;
  m_basePath.clear();
}

uint32_t TreeWalk::step(HANDLE parent, const WideString& name, const WideString& path,
                        DirectoryMaker* maker, HANDLE* next) {
  uint32_t rc = FileSystem::OpenDirectoryAt(parent, name, false, *next);
  FileStatus made;
  bool madeHere = false;
  if (rc == kErrorFileNotFound && maker != nullptr) {
    rc = maker->makeDirectory(parent, name, path, made);
    if (rc != 0 && rc != kErrorAlreadyExists) return rc;
    madeHere = rc == 0;
    rc = FileSystem::OpenDirectoryAt(parent, name, false, *next);
  }
  if (rc == kErrorCantResolveFilename) {
    FileStatus link, directory;
    if (FileSystem::GetFileStatusAt(parent, name, false, link) != 0 ||
        FileSystem::GetHandleStatus(parent, directory) != 0) {
      return kErrorInvalidParameter;
    }
    if (!may_follow_link(link, directory, m_euid)) {
      m_refusal.m_path = path;
      m_refusal.m_owner = link.owner;
      return kErrorCantResolveFilename;
    }
    rc = FileSystem::OpenDirectoryAt(parent, name, true, *next);
  }
  if (rc != 0 || !madeHere) return rc;
  // What was made must be what is open: a swap in between stops the walk.
  FileStatus opened;
  if (FileSystem::GetHandleStatus(*next, opened) != 0 || opened.device != made.device ||
      opened.inode != made.inode) {
    FileSystem::CloseHandle(*next);
    *next = kInvalidHandle;
    return kErrorInvalidParameter;
  }
  return 0;
}

uint32_t TreeWalk::open(const WideString& relative, HANDLE* dir, DirectoryMaker* maker) {
  m_failure = Failure();
  if (m_base == kInvalidHandle) return kErrorInvalidHandle;
  std::vector<WideString> parts;
  if (!components(relative, parts)) return kErrorInvalidName;
  if (parts.empty()) {
    *dir = m_base;
    return 0;
  }
  WideString joined;
  for (const WideString& part : parts) joined += (joined.empty() ? u"" : u"/") + part;
  // Lookups of one missing directory one after another (the files of a
  // directory still to be made, planned together) get the first answer
  // again instead of a system call that can only fail. It is no newer than
  // that answer: whatever appears there meanwhile is met where the run makes
  // the directory, and no file planned as new replaces one that appeared.
  if (maker == nullptr && joined == m_missingRelative) return kErrorFileNotFound;
  m_missingRelative.clear();
  if (m_cached != kInvalidHandle && joined == m_cachedRelative) {
    *dir = m_cached;
    return 0;
  }
  // From the cached directory when it lies on the way, else from the base.
  size_t first = 0;
  HANDLE current = m_base;
  HANDLE owned = kInvalidHandle;
  if (m_cached != kInvalidHandle && joined.size() > m_cachedRelative.size() &&
      joined.compare(0, m_cachedRelative.size(), m_cachedRelative) == 0 &&
      joined[m_cachedRelative.size()] == u'/') {
    std::vector<WideString> cachedParts;
    components(m_cachedRelative, cachedParts);
    first = cachedParts.size();
    owned = m_cached;
    current = m_cached;
    m_cached = kInvalidHandle;
    m_cachedRelative.clear();
  } else {
    closeCached();
  }
  WideString walked = m_basePath;
  for (size_t i = 0; i < first; ++i) walked += parts[i] + u"/";
  for (size_t i = first; i < parts.size(); ++i) {
    HANDLE next = kInvalidHandle;
    const uint32_t rc = step(current, parts[i], walked + parts[i], maker, &next);
    if (rc != 0) m_failure = failure_of_call(rc, walked + parts[i]);
    if (owned != kInvalidHandle) FileSystem::CloseHandle(owned);
    if (rc == kErrorFileNotFound && maker == nullptr) m_missingRelative = joined;
    if (rc != 0) return rc;
    owned = next;
    current = next;
    walked += parts[i] + u"/";
  }
  m_cached = owned;
  m_cachedRelative = joined;
  *dir = m_cached;
  return 0;
}
