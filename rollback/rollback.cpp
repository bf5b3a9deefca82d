// The rollback journal: keeps what an installation replaces and records what
// it creates, so that a failed installation can put the template directory
// back exactly as it was.
//
// Invariants of a record (R is a path relative to m_rootDir):
//   1. m_backupDir names a directory that this journal created itself, with
//      mkdir(2) and mode 0700, under a name that did not exist before; a name
//      found in the temporary directory (directory, file or link) is never
//      used, so nothing in the backup tree belongs to anyone else.
//   2. m_backupDir + R holds the version of m_rootDir + R from before the
//      installation. A version in the backup is never replaced: once kept, a
//      later storeRBFile of the same path leaves it alone.
//   3. A directory is never moved into the backup tree: there it would look
//      like part of the mirror, and its content would be scattered on rollback.
//   4. Every directory the installation creates is in m_rbCatalogs before
//      anything is put into it; parents made on the way are recorded too,
//      before their children.
//   5. Undo never follows a symbolic link: every entry is examined with
//      lstat, only real directories are descended, links are moved or removed
//      as links (the removal of a tree removes links below it as links).
//   6. Undo tries every step whatever fails. The backup directory is removed
//      only when every old version in it went back to its place: when one
//      could not, it is the only copy left and stays where it is.
#include "rollback/rollback.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cassert>
#include <string>

#include "platform/file_system.h"
#include "platform/paths.h"

namespace {

typedef std::vector<WideString, nuke::Allocator<WideString> > NameList;

const char16_t kSlash = u'/';

bool ends_with_slash(const WideString& path) {
  return !path.empty() && path[path.size() - 1] == kSlash;
}

// path without its trailing "/"s; "/" stays "/".
WideString without_trailing_slash(const WideString& path) {
  WideString result = path;
  while (result.size() > 1 && result[result.size() - 1] == kSlash) {
    result.erase(result.size() - 1);
  }
  return result;
}

// lstat of a wide path. False when it cannot be read; errno tells why.
bool lstat_path(const WideString& path, struct stat& status) {
  std::string narrow = narrow_lib(path);
  if (narrow.empty()) {
    errno = ENOENT;
    return false;
  }
  return lstat(narrow.c_str(), &status) == 0;
}

bool is_real_directory(const WideString& path) {
  struct stat status;
  return lstat_path(path, status) && S_ISDIR(status.st_mode);
}

// stat (links followed): the test the file system facade makes before it
// creates a directory.
bool is_directory(const WideString& path) {
  std::string narrow = narrow_lib(path);
  struct stat status;
  return !narrow.empty() && stat(narrow.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Every entry of dir except "." and "..", read once before the caller changes
// anything. Read with readdir rather than FileFinder: FileFinder reads each
// entry's status through links and ends a listing at an entry whose status
// cannot be read (a dangling link), which would leave the entries after it
// unrestored and then delete them with the backup tree. A name that the
// locale cannot convert cannot be named through the facade; it is counted in
// *unnamed and left out (an empty name would stand for dir itself).
NameList list_directory(const WideString& dir, uint32_t* unnamed) {
  NameList names;
  std::string narrow = narrow_lib(dir);
  if (narrow.empty()) return names;
  DIR* stream = opendir(narrow.c_str());
  if (!stream) return names;
  while (dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    WideString wide = widen_lib(name);
    if (wide.empty() || narrow_lib(wide) != name) {
      ++*unnamed;
      continue;
    }
    names.push_back(wide);
  }
  closedir(stream);
  return names;
}

}  // namespace

RBRecord& Rollback::current() {
  // Every caller starts a record first; one made here has no root and no
  // backup, so only its lists can ever be undone.
  if (m_records.empty()) m_records.push_back(RBRecord());
  return m_records.back();
}

uint32_t Rollback::start(const WideString& root) {
  m_records.push_back(RBRecord());
  m_records.back().m_rootDir = root;
  if (root.empty()) return 0;

  WideString temp;
  uint32_t rc = FileSystem::GetTempPath(temp);
  if (rc != 0) return rc;
  rc = makeDirectoryTree(temp);
  if (rc != 0) return rc;

  WideString base = temp;
  if (!ends_with_slash(base)) base += kSlash;

  // The temporary directory is shared by every user: the backup directory
  // must be one that this call creates, never one that someone planted. mkdir
  // fails with EEXIST for any existing name, a dangling link included, and
  // creates the directory private to the user in the same step.
  const uint32_t kMaxAttempts = 100000;
  for (uint32_t n = 0; n < kMaxAttempts; ++n) {
    WideString candidate = base + u"qxstp" + string_uito(n, 10);
    std::string narrow = narrow_lib(candidate);
    if (narrow.empty()) return kErrorPathNotFound;
    if (mkdir(narrow.c_str(), 0700) == 0) {
      RBRecord& record = m_records.back();
      record.m_backupDir = candidate + kSlash;
      addRBCatalog(record.m_backupDir);
      return 0;
    }
    if (errno != EEXIST) return kErrorPathNotFound;
  }
  return kErrorPathNotFound;
}

uint32_t Rollback::makeDirectoryTree(const WideString& path) {
  if (path.empty()) return kErrorPathNotFound;
  if (isDiskRoot(path)) return 0;
  WideString dir = without_trailing_slash(path);
  if (isDiskRoot(dir) || is_directory(dir)) return 0;

  // The facade would make missing parents along with the directory, and they
  // would escape the journal; so each missing parent is made (and recorded)
  // first, from the top down.
  size_t slash = dir.rfind(kSlash);
  if (slash != WideString::npos && slash > 0) {
    uint32_t rc = makeDirectoryTree(dir.substr(0, slash));
    if (rc != 0) return rc;
  }

  switch (FileSystem::CreateDirectory(path)) {
    case 0:
      addRBCatalog(path);
      return 0;
    case kErrorAlreadyExists:  // made meanwhile by someone else: not ours
      return 0;
    default:
      return kErrorPathNotFound;
  }
}

uint32_t Rollback::makeBackupDirectoryTree(const WideString& path) {
  if (isDiskRoot(path)) return 0;
  uint32_t rc = FileSystem::CreateDirectory(path);
  return rc == 0 || rc == kErrorAlreadyExists ? 0 : kErrorPathNotFound;
}

void Rollback::addRBCatalog(const WideString& path) { current().m_rbCatalogs.push_back(path); }

void Rollback::addRBFile(const WideString& path) { current().m_rbFiles.push_back(path); }

void Rollback::removeRBFile(const WideString& path) {
  RBRecord& record = current();
  auto it = std::find(record.m_rbFiles.begin(), record.m_rbFiles.end(), path);
  if (it != record.m_rbFiles.end()) record.m_rbFiles.erase(it);
}

uint32_t Rollback::storeRBFile(const WideString& path) {
  RBRecord& record = current();
  const WideString& root = record.m_rootDir;
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) {
    return kErrorInvalidName;
  }
  WideString relative = path.substr(root.size());
  if (has_parent_component(relative)) return kErrorInvalidName;

  struct stat status;
  if (!lstat_path(path, status)) {
    // Nothing there (or a parent is a file, so nothing can be there).
    if (errno == ENOENT || errno == ENOTDIR) return kErrorFileNotFound;
    // Something may stand there that cannot be examined: it must not be
    // overwritten without a backup.
    return kErrorPathNotFound;
  }
  if (S_ISDIR(status.st_mode)) return kErrorInvalidParameter;  // invariant 3

  if (record.m_backupDir.empty()) return kErrorPathNotFound;
  assert(ends_with_slash(record.m_backupDir));
  WideString backup = record.m_backupDir + relative;

  // Invariant 2: the version kept first is the one from before the
  // installation; what stands at path now was written by this run.
  struct stat kept;
  if (lstat_path(backup, kept)) return 0;

  size_t slash = backup.rfind(kSlash);
  if (slash != WideString::npos) {
    uint32_t rc = makeBackupDirectoryTree(backup.substr(0, slash));
    if (rc != 0) return rc;
  }
  uint32_t rc = FileSystem::MoveFile(path, backup);
  if (rc == 0) return 0;
  // A move between file systems copies first: when it fails half-way (the
  // backup's file system is full, the source cannot be unlinked) it leaves a
  // partial copy at the backup path. While the original still stands at its
  // path, that copy is no backup, and the undo must never put it back over
  // the original.
  struct stat original;
  struct stat partial;
  if (lstat_path(path, original) && lstat_path(backup, partial) && !S_ISDIR(partial.st_mode)) {
    FileSystem::DeleteFile(backup);
  }
  // The file was there, so a move that "found nothing" failed: the file is
  // still in place and not backed up.
  if (rc == kErrorFileNotFound) return kErrorPathNotFound;
  return rc;
}

uint32_t Rollback::rollbackFiles(const WideString& root, const WideString& backup) {
  assert(ends_with_slash(root) && ends_with_slash(backup));
  uint32_t failures = 0;
  NameList names = list_directory(backup, &failures);
  for (size_t i = 0; i < names.size(); ++i) {
    const WideString& name = names[i];
    if (is_real_directory(backup + name)) {
      failures += rollbackFiles(root + name + kSlash, backup + name + kSlash);
    } else if (FileSystem::MoveFile(backup + name, root + name) != 0) {
      ++failures;
    }
  }
  return failures;
}

uint32_t Rollback::removeDirectoryTree(const WideString& path) {
  if (path.empty()) return 0;
  WideString target = without_trailing_slash(path);
  // Never the whole file system, whatever a damaged journal says.
  if (isDiskRoot(target)) return kErrorInvalidParameter;

  struct stat status;
  if (!lstat_path(target, status) && errno == ENOENT) return 0;
  // One removal takes the whole tree. The facade's removal deletes
  // everything below the directory as well, never through a link, and also
  // names the facade cannot convert; deleting each entry on its own first
  // would start one more process per file and leave nothing different.
  // Without a trailing "/": a link standing at target is removed itself, and
  // the removal never reaches through it.
  return FileSystem::RemoveDirectory(target);
}

uint32_t Rollback::rollback(uint32_t code) {
  RBRecord& record = current();
  uint32_t failures = 0;
  if (!record.m_rootDir.empty() && !record.m_backupDir.empty()) {
    failures = rollbackFiles(record.m_rootDir, record.m_backupDir);
  }
  const bool keepBackup = failures != 0;  // invariant 6
  if (!record.m_backupDir.empty() && !keepBackup) removeDirectoryTree(record.m_backupDir);
  for (size_t i = 0; i < record.m_rbCatalogs.size(); ++i) {
    const WideString& catalog = record.m_rbCatalogs[i];
    // A kept backup survives also when it lies in a directory made here.
    if (keepBackup && !record.m_backupDir.empty() &&
        record.m_backupDir.compare(0, catalog.size(), catalog) == 0 &&
        (ends_with_slash(catalog) || record.m_backupDir.size() == catalog.size() ||
         record.m_backupDir[catalog.size()] == kSlash)) {
      continue;
    }
    removeDirectoryTree(catalog);
  }
  for (size_t i = 0; i < record.m_rbFiles.size(); ++i) {
    // Most new files went with the directories removed above; deleting what
    // is no longer there would only start a process per file.
    struct stat status;
    if (!lstat_path(record.m_rbFiles[i], status) && (errno == ENOENT || errno == ENOTDIR)) {
      continue;
    }
    FileSystem::DeleteFile(record.m_rbFiles[i]);
  }
  return code;
}

uint32_t Rollback::stop() {
  if (m_records.empty()) return 0;
  return removeDirectoryTree(m_records.back().m_backupDir);
}
