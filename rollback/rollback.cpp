// The rollback journal: written ahead on disk, so that an installation that
// fails, is cancelled, or dies (killed, logged out, a power cut) can be
// undone exactly, now or at the next start.
//
// Order of writes (each arrow: the left side is synced before the right is done):
//   1. lock of the template directory -> backup directory qxstpN (0700, a
//      fresh name) -> journal file with its header, locked, synced with both
//      directories' entries.
//   2. per batch of files: their records (D for each directory to make, N or
//      R for each file) written with one write, one fdatasync -> the changes
//      of the batch. A change the plan did not foresee (a file that appeared
//      or went meanwhile, a directory that went) gets its record written and
//      synced on its own first.
//   3. success: the template directory's file system is flushed (syncfs)
//      -> the launcher records (L) and the commit record (C), one write, one
//      sync -> the launcher files are written -> the journal is unlinked and
//      its directory synced -> the backup tree is removed -> the lock goes.
//      A completed undo: syncfs -> the journal goes, as above.
//
// Invariants (R is a path relative to the root, T the file's temporary name):
//   1. Whatever a run may have changed is named by a record on disk: a
//      directory it made (D), a file that stood nowhere (N), a file it
//      replaced (R), and with N and R the temporary name T of the new version.
//   2. backup + "files/" + R holds the version of root + R from before the
//      run, complete: it gets there by one rename, or, across file systems,
//      by a copy to "partial-<index>" renamed into the tree once complete.
//      A version in the backup is never replaced.
//   3. The new version of a file is written at T and renamed over its path
//      only after the old version is in the backup: the path holds the old
//      file or the new one, never part of either.
//   4. Every undo step can be repeated: an R puts back what the backup holds
//      (once put back it is gone from there), an N or a D removes what is
//      there. So the undo of an undo that died is the same undo.
//   5. Undo never follows a symbolic link: links are moved and removed as
//      links, and a tree's removal removes links below it as links.
//   6. The journal goes only when the template directory is as it was, or
//      holds the whole installation; with it goes the backup. When a kept
//      version cannot go back, both stay.
#include "rollback/rollback.h"

#include <cassert>
#include <cstdio>

#include "platform/paths.h"
#include "platform/state_dir.h"
#include "rollback/recovery.h"

namespace {

const char16_t kSlash = u'/';
const char16_t kPartialPrefix[] = u"partial-";
const uint32_t kMaxBackupNames = 100000;

bool ends_with_slash(const WideString& path) {
  return !path.empty() && path[path.size() - 1] == kSlash;
}

// path without its trailing "/"s; "/" stays "/".
WideString without_trailing_slash(const WideString& path) {
  WideString result = path;
  while (result.size() > 1 && result[result.size() - 1] == kSlash) result.erase(result.size() - 1);
  return result;
}

WideString parent_of(const WideString& path) {
  WideString dir = without_trailing_slash(path);
  size_t slash = dir.rfind(kSlash);
  if (slash == WideString::npos) return WideString();
  if (slash == 0) return WideString(u"/");
  return dir.substr(0, slash);
}

bool exists(const WideString& path, FileStatus* out = nullptr) {
  FileStatus status;
  if (FileSystem::GetFileStatus(path, false, status) != 0) return false;
  if (out != nullptr) *out = status;
  return true;
}

// A narrow path from the journal as the facade takes it; false when this
// locale cannot name it.
bool wide_path(const std::string& narrow, WideString& wide) {
  wide = widen_lib(narrow);
  return !wide.empty() && narrow_lib(wide) == narrow;
}

// The nearest directory at or above path that exists (for flushing its file
// system after its tree may have gone).
WideString existing_ancestor(const WideString& path) {
  WideString dir = without_trailing_slash(path);
  while (!dir.empty()) {
    FileStatus status;
    if (FileSystem::GetFileStatus(dir, true, status) == 0) return dir;
    if (dir == u"/") break;
    dir = parent_of(dir);
  }
  return WideString(u"/");
}

// The entries of a directory made durable: one fsync of the directory.
void flush_directory(const WideString& dir) {
  HANDLE handle = kInvalidHandle;
  if (FileSystem::OpenDirectory(dir, handle) != 0) return;
  FileSystem::FlushFileBuffers(handle);
  FileSystem::CloseHandle(handle);
}

// Puts a kept version back at path: one rename, or across file systems a
// move (which copies, then removes the kept one). 0 when it is back.
uint32_t put_back(const WideString& kept, const WideString& path) {
  uint32_t rc = FileSystem::RenameFile(kept, path);
  if (rc == kErrorNotSameDevice || rc == kErrorInvalidParameter) {
    // A directory at path makes both refuse; the move answers for itself.
    rc = FileSystem::MoveFile(kept, path);
  }
  return rc;
}

// Removes path and everything below it, never following a link (the facade's
// removal does not). Refuses "/" whatever a damaged journal says.
void remove_tree(const WideString& path) {
  WideString target = without_trailing_slash(path);
  if (target.empty() || isDiskRoot(target)) return;
  // Without a trailing "/": a link standing at target is removed itself.
  if (exists(target)) FileSystem::RemoveDirectory(target);
}

uint64_t fnv1a(const std::string& bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The canonical form of a directory that may not exist yet: the longest
// existing prefix resolved, the rest appended as given.
WideString canonical_dir(const WideString& root) {
  WideString dir = without_trailing_slash(root);
  WideString rest;
  while (!dir.empty()) {
    WideString canonical;
    if (FileSystem::GetCanonicalPath(dir, canonical) == 0) {
      canonical = without_trailing_slash(canonical);
      if (rest.empty()) return canonical;
      return canonical == u"/" ? canonical + rest.substr(1) : canonical + rest;
    }
    if (dir == u"/") break;
    size_t slash = dir.rfind(kSlash);
    if (slash == WideString::npos) break;
    rest = dir.substr(slash) + rest;
    dir = slash == 0 ? WideString(u"/") : dir.substr(0, slash);
  }
  return without_trailing_slash(root);
}

// What came of making a journal in a fresh backup directory.
enum NewJournal { kJournalMade, kNextName, kNoJournal };

// Creates the journal of backup directory `candidate` and locks it before
// anything is in it; a recovery that locked the empty journal first takes it
// as abandoned and removes it. kNextName: the directory went meanwhile (a
// recovery took it), try another name; kNoJournal: nothing is left behind.
NewJournal create_journal(const WideString& candidate, HANDLE& out) {
  const WideString journal = candidate + u"/" + kJournalName;
  HANDLE handle = kInvalidHandle;
  uint32_t rc = FileSystem::CreateNewFile(journal, kGenericWrite, 0600, handle);
  if (rc == kErrorFileNotFound) {
    FileSystem::RemoveDirectory(candidate);
    return kNextName;
  }
  if (rc != 0) {
    FileSystem::RemoveDirectory(candidate);
    return kNoJournal;
  }
  FileStatus opened, named;
  rc = FileSystem::LockFile(handle);
  if (rc == 0) rc = FileSystem::GetHandleStatus(handle, opened);
  if (rc == kErrorSharingViolation) {
    FileSystem::CloseHandle(handle);
    return kNextName;
  }
  if (rc == 0) {
    rc = FileSystem::GetFileStatus(journal, false, named);
    if (rc == kErrorFileNotFound || (rc == 0 && opened.inode != named.inode)) {
      FileSystem::CloseHandle(handle);  // a recovery removed it meanwhile
      return kNextName;
    }
  }
  if (rc != 0) {
    FileSystem::CloseHandle(handle);
    FileSystem::DeleteFile(journal);
    FileSystem::RemoveDirectory(candidate);
    return kNoJournal;
  }
  out = handle;
  return kJournalMade;
}

}  // namespace

// ---- DirectoryLock ----

WideString DirectoryLock::pathFor(const WideString& folder, const WideString& root) {
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx",
           static_cast<unsigned long long>(fnv1a(narrow_lib(canonical_dir(root)))));
  return folder + u"lock-" + widen_lib(hex);
}

uint32_t DirectoryLock::acquire(const WideString& folder, const WideString& root) {
  release();
  const WideString path = pathFor(folder, root);
  // A lock file is removed by the one who holds it; whoever opened it just
  // before that holds the lock of a file that has no name any more, and
  // tries again with the file standing there now.
  for (int attempt = 0; attempt < 16; ++attempt) {
    HANDLE handle = kInvalidHandle;
    if (FileSystem::CreateFile(path, kGenericRead | kGenericWrite, 0, kCreateAlways, handle) != 0) {
      return kErrorPathNotFound;
    }
    uint32_t rc = FileSystem::LockFile(handle);
    if (rc != 0) {
      FileSystem::CloseHandle(handle);
      return rc == kErrorSharingViolation ? rc : kErrorPathNotFound;
    }
    FileStatus opened, named;
    if (FileSystem::GetHandleStatus(handle, opened) == 0 &&
        FileSystem::GetFileStatus(path, false, named) == 0 && opened.inode == named.inode &&
        opened.device == named.device) {
      m_handle = handle;
      m_path = path;
      return 0;
    }
    FileSystem::CloseHandle(handle);
  }
  return kErrorPathNotFound;
}

void DirectoryLock::release() {
  if (m_handle == kInvalidHandle) return;
  FileSystem::DeleteFile(m_path);
  FileSystem::CloseHandle(m_handle);
  m_handle = kInvalidHandle;
  m_path.clear();
}

// ---- The undo, shared by the living run and the recovery ----

std::string temp_name_for(const std::string& path, const std::string& token, uint64_t index) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return dir + ".vorn" + token + "-" + std::to_string(index);
}

uint32_t undo_journal(const JournalHeader& header, const std::vector<JournalRecord>& records,
                      const WideString& backupDir) {
  for (const JournalRecord& record : records) {
    if (record.kind == JournalRecord::kCommitted) return 0;
  }
  uint32_t failures = 0;
  std::set<std::string> notOurs;
  const WideString tree = backupDir + kBackupTreeName;
  for (size_t i = records.size(); i-- > 0;) {
    const JournalRecord& record = records[i];
    WideString path;
    if (!wide_path(record.path, path)) {
      // Nothing here can name it: a kept version would be lost with the backup.
      failures += record.kind == JournalRecord::kReplaced;
      continue;
    }
    switch (record.kind) {
      case JournalRecord::kCommitted:
      case JournalRecord::kLauncher:  // only a committed run acts on it
        break;
      case JournalRecord::kNotOurs:
        notOurs.insert(record.path);
        break;
      case JournalRecord::kDirectory:
        if (notOurs.count(record.path) == 0) remove_tree(path);
        break;
      case JournalRecord::kNewFile: {
        WideString temp;
        if (wide_path(temp_name_for(record.path, header.token, record.index), temp)) {
          FileSystem::DeleteFile(temp);
        }
        FileStatus status;
        if (exists(path, &status) && status.kind != kFileKindDirectory) FileSystem::DeleteFile(path);
        break;
      }
      case JournalRecord::kReplaced: {
        WideString temp;
        if (wide_path(temp_name_for(record.path, header.token, record.index), temp)) {
          FileSystem::DeleteFile(temp);
        }
        if (record.path.compare(0, header.root.size(), header.root) != 0) break;
        WideString relative;
        if (!wide_path(record.path.substr(header.root.size()), relative)) {
          ++failures;
          break;
        }
        // A copy across file systems that was under way: complete only when
        // its source is gone (the move removes the source last).
        const WideString partial = backupDir + kPartialPrefix + string_uito(record.index, 10);
        if (exists(partial)) {
          if (exists(path)) {
            FileSystem::DeleteFile(partial);
          } else {
            put_back(partial, path);
          }
          if (exists(partial)) ++failures;
        }
        // Whatever the move answered, a kept version still in the tree was
        // not put back: the backup must stay.
        const WideString kept = tree + relative;
        put_back(kept, path);
        if (exists(kept)) ++failures;
        break;
      }
    }
  }
  return failures;
}

void finish_journal(const WideString& rootDir, const WideString& backupDir) {
  FileSystem::FlushVolume(existing_ancestor(rootDir));
  FileSystem::DeleteFile(backupDir + kJournalName);
  flush_directory(backupDir);
  remove_tree(backupDir);
}

// ---- Rollback ----

Rollback::~Rollback() { closeJournal(); }

void Rollback::closeJournal() {
  if (m_journal != kInvalidHandle) {
    FileSystem::CloseHandle(m_journal);
    m_journal = kInvalidHandle;
  }
}


uint32_t Rollback::start(const WideString& root) {
  m_rootDir = root;
  m_lastDirectory.clear();
  if (root.empty()) return 0;
  if (!ends_with_slash(m_rootDir)) m_rootDir += kSlash;
  std::string narrowRoot = narrow_lib(m_rootDir);
  if (narrowRoot.empty() || narrowRoot[0] != '/' || widen_lib(narrowRoot) != m_rootDir) {
    return kErrorPathNotFound;
  }

  const WideString folder = user_state_dir();
  if (folder.empty()) return kErrorPathNotFound;
  if (make_journal_folder(folder) != 0) return failedIn(folder, kErrorPathNotFound);
  uint32_t rc = m_lock.acquire(folder, m_rootDir);
  if (rc == kErrorPathNotFound) return failedIn(folder, rc);
  if (rc != 0) return rc;
  // A run into this directory that died since this process started (or
  // while another start was recovering) is undone before anything else.
  if (!recover_installations_into(folder, m_rootDir)) {
    m_lock.release();
    return kErrorSharingViolation;
  }

  for (uint32_t n = 0; n < kMaxBackupNames; ++n) {
    const WideString candidate = folder + kBackupPrefix + string_uito(n, 10);
    rc = FileSystem::CreatePrivateDirectory(candidate);
    if (rc == kErrorAlreadyExists) continue;
    if (rc != 0) break;
    HANDLE handle = kInvalidHandle;
    const NewJournal made = create_journal(candidate, handle);
    if (made == kNextName) continue;
    if (made == kNoJournal) break;
    m_journal = handle;
    m_backupDir = candidate + kSlash;
    m_header.root = narrowRoot;
    m_header.token = narrow_lib(FileSystem::RandomName(8));
    const std::string header = encode_header(m_header);
    uint32_t written = 0;
    rc = FileSystem::WriteFile(m_journal, header.data(), static_cast<uint32_t>(header.size()),
                               &written, nullptr);
    if (rc == 0) rc = FileSystem::FlushFileBuffers(m_journal);
    if (rc == 0) {
      flush_directory(m_backupDir);
      flush_directory(folder);
      return 0;
    }
    // No change has been made: nothing to undo.
    failedIn(candidate, kErrorPathNotFound);
    finish_journal(m_rootDir, m_backupDir);
    closeJournal();
    m_backupDir.clear();
    m_lock.release();
    return kErrorPathNotFound;
  }
  failedIn(folder, kErrorPathNotFound);
  m_lock.release();
  return kErrorPathNotFound;
}

uint32_t Rollback::failedIn(const WideString& path, uint32_t code) {
  if (m_failedIn.empty()) {
    m_failedIn = path;
    m_failedErrno = FileSystem::GetLastErrorNumber();
  }
  return code;
}

bool Rollback::append(JournalRecord::Kind kind, uint64_t index, const WideString& path) {
  JournalRecord record;
  record.kind = kind;
  record.index = static_cast<uint32_t>(index);
  record.path = narrow_lib(without_trailing_slash(path));
  if (record.path.empty()) return false;
  m_records.push_back(record);
  m_pending += encode_record(record);
  if (kind == JournalRecord::kNewFile || kind == JournalRecord::kReplaced) {
    if (m_fileKinds.size() <= index) m_fileKinds.resize(index + 1, 0);
    m_fileKinds[index] = kind;
  }
  return true;
}

uint32_t Rollback::flush() {
  if (m_pending.empty()) return 0;
  if (m_journal == kInvalidHandle) return kErrorInvalidHandle;
  uint32_t written = 0;
  uint32_t rc = FileSystem::WriteFile(m_journal, m_pending.data(),
                                      static_cast<uint32_t>(m_pending.size()), &written, nullptr);
  if (rc == 0) rc = FileSystem::FlushFileBuffers(m_journal);
  // A record that could not be written may be partly on disk: a later one
  // must never follow it there, so the journal takes nothing more.
  if (rc != 0) {
    failedIn(m_backupDir + kJournalName, rc);
    closeJournal();
    return rc;
  }
  m_pending.clear();
  return 0;
}

void Rollback::planFile(uint64_t index, const WideString& path) {
  FileStatus status;
  const uint32_t rc = FileSystem::GetFileStatus(path, false, status);
  planFile(index, path, rc, status);
}

void Rollback::planFile(uint64_t index, const WideString& path, uint32_t known,
                        const FileStatus& knownStatus) {
  if (m_journal == kInvalidHandle || path.size() <= m_rootDir.size() ||
      path.compare(0, m_rootDir.size(), m_rootDir) != 0) {
    return;
  }
  // The directories it needs, from the top down, each once.
  std::vector<WideString> missing;
  for (WideString dir = parent_of(path); !dir.empty() && !isDiskRoot(dir); dir = parent_of(dir)) {
    if (dir == m_lastDirectory) break;
    const std::string narrow = narrow_lib(dir);
    if (m_plannedDirs.count(narrow) != 0) break;
    FileStatus status;
    if (FileSystem::GetFileStatus(dir, true, status) == 0) {
      if (status.kind == kFileKindDirectory) m_lastDirectory = dir;
      break;
    }
    missing.push_back(dir);
  }
  for (size_t i = missing.size(); i-- > 0;) {
    if (append(JournalRecord::kDirectory, 0, missing[i])) {
      m_plannedDirs.insert(narrow_lib(missing[i]));
    }
  }
  const uint32_t rc = missing.empty() ? known : kErrorFileNotFound;
  if (rc == kErrorFileNotFound) {
    append(JournalRecord::kNewFile, index, path);
  } else if (rc == 0 && knownStatus.kind != kFileKindDirectory) {
    append(JournalRecord::kReplaced, index, path);
  }
}

uint32_t Rollback::recordFile(JournalRecord::Kind kind, uint64_t index, const WideString& path) {
  if (index >= m_fileKinds.size() || m_fileKinds[index] != kind) {
    if (!append(kind, index, path)) return kErrorInvalidName;
  }
  return flush() == 0 ? 0 : kErrorPathNotFound;
}

uint32_t Rollback::makeBackupDirectoryTree(const WideString& path) {
  WideString dir = without_trailing_slash(path);
  if (isDiskRoot(dir) || exists(dir)) return 0;
  uint32_t rc = makeBackupDirectoryTree(parent_of(dir));
  if (rc != 0) return rc;
  rc = FileSystem::CreatePrivateDirectory(dir);
  return rc == 0 || rc == kErrorAlreadyExists ? 0 : kErrorPathNotFound;
}

uint32_t Rollback::storeRBFile(uint64_t index, const WideString& path, uint32_t* mode) {
  *mode = kModeOfNewFile;
  const WideString& root = m_rootDir;
  if (root.empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0) {
    return kErrorInvalidName;
  }
  const WideString relative = path.substr(root.size());
  if (has_parent_component(relative)) return kErrorInvalidName;
  if (m_journal == kInvalidHandle) return kErrorPathNotFound;

  FileStatus status;
  uint32_t rc = FileSystem::GetFileStatus(path, false, status);
  if (rc == kErrorFileNotFound) return recordFile(JournalRecord::kNewFile, index, path);
  // Something may stand there that cannot be examined: never overwritten
  // without a backup.
  if (rc != 0) return kErrorPathNotFound;
  if (status.kind == kFileKindDirectory) return kErrorInvalidParameter;
  rc = recordFile(JournalRecord::kReplaced, index, path);
  if (rc != 0) return rc;

  // The new version keeps the old one's permission bits (those of the file a
  // link points to), without set-user-ID and set-group-ID, which the system
  // itself drops from a file that is written to.
  FileStatus target = status;
  if (status.kind == kFileKindLink && FileSystem::GetFileStatus(path, true, target) != 0) {
    target.kind = kFileKindOther;
  }
  if (target.kind == kFileKindRegular) *mode = target.mode & 01777;

  const WideString kept = m_backupDir + kBackupTreeName + relative;
  // Invariant 2: what stands at path now was written by this run.
  if (exists(kept)) return 0;
  rc = makeBackupDirectoryTree(parent_of(kept));
  if (rc != 0) return failedIn(parent_of(kept), rc);
  rc = FileSystem::RenameFile(path, kept);
  if (rc == 0) return 0;
  if (rc == kErrorFileNotFound) {
    // Gone meanwhile: the new version goes where nothing stands.
    *mode = kModeOfNewFile;
    return recordFile(JournalRecord::kNewFile, index, path);
  }
  if (rc != kErrorNotSameDevice) return kErrorPathNotFound;

  // Another file system: a copy under a name of its own, moved into the tree
  // only once it is complete.
  const WideString partial = m_backupDir + kPartialPrefix + string_uito(static_cast<uint32_t>(index), 10);
  rc = FileSystem::MoveFile(path, partial);
  if (rc == 0) rc = FileSystem::RenameFile(partial, kept);
  if (rc == 0) return 0;
  // While the original still stands at its path, a copy is no backup, and
  // the undo must never put it back over the original.
  failedIn(m_backupDir, kErrorPathNotFound);
  if (exists(path) && exists(partial)) FileSystem::DeleteFile(partial);
  return kErrorPathNotFound;
}

uint32_t Rollback::makeDirectoryTree(const WideString& path) {
  if (path.empty()) return kErrorPathNotFound;
  if (isDiskRoot(path)) return 0;
  WideString dir = without_trailing_slash(path);
  if (isDiskRoot(dir) || dir == m_lastDirectory) return 0;
  FileStatus status;
  if (FileSystem::GetFileStatus(dir, true, status) == 0) {
    if (status.kind != kFileKindDirectory) return kErrorPathNotFound;
    m_lastDirectory = dir;
    return 0;
  }
  WideString parent = parent_of(dir);
  if (!parent.empty()) {
    uint32_t rc = makeDirectoryTree(parent);
    if (rc != 0) return rc;
  }
  const std::string narrow = narrow_lib(dir);
  if (m_plannedDirs.count(narrow) == 0) {
    if (!append(JournalRecord::kDirectory, 0, dir)) return kErrorPathNotFound;
    m_plannedDirs.insert(narrow);
  }
  if (flush() != 0) return kErrorPathNotFound;
  switch (FileSystem::CreateDirectory(dir)) {
    case 0:
      m_lastDirectory = dir;
      return 0;
    case kErrorAlreadyExists:  // made meanwhile by someone else: not ours
      append(JournalRecord::kNotOurs, 0, dir);
      m_lastDirectory = dir;
      return 0;
    default:
      return kErrorPathNotFound;
  }
}

WideString Rollback::tempPathFor(uint64_t index, const WideString& path) const {
  return widen_lib(temp_name_for(narrow_lib(path), m_header.token, index));
}

uint32_t Rollback::rollback(uint32_t code) {
  if (m_backupDir.empty()) {
    m_lock.release();
    return code;
  }
  // Records never written cannot have been acted on: the undo of those that
  // were is all there is, and the same as a recovery would do.
  const uint32_t failures = undo_journal(m_header, m_records, m_backupDir);
  if (failures == 0) {
    finish_journal(m_rootDir, m_backupDir);
  } else {
    m_backupKept = true;  // invariant 6: the journal stays for the next start
  }
  closeJournal();
  m_lock.release();
  return code;
}

uint32_t Rollback::stop() {
  const uint32_t rc = commit(std::vector<WideString>());
  if (rc == 0) finishCommitted();
  return rc;
}

uint32_t Rollback::commit(const std::vector<WideString>& launcherFiles) {
  if (m_backupDir.empty()) return 0;
  // The commit: once the installed files are on the disk, the journal says
  // so. From then on nothing undoes them, whatever is left of the journal.
  FileSystem::FlushVolume(existing_ancestor(m_rootDir));
  const size_t before = m_records.size();
  for (const WideString& file : launcherFiles) {
    // A name the journal cannot hold (a relative home, a ".."): the run
    // still records it; only a crash right then could not redo that. The
    // reader stops at an implausible record, and must never miss the commit.
    if (file.empty() || file[0] != kSlash || has_parent_component(file)) continue;
    append(JournalRecord::kLauncher, 0, file);
  }
  if (!append(JournalRecord::kCommitted, 0, m_rootDir)) {
    m_records.resize(before);
    m_pending.clear();
    return kErrorPathNotFound;
  }
  uint32_t rc = flush();
  if (rc != 0) {
    m_records.resize(before);  // not committed: the caller undoes the run
    return rc;
  }
  return 0;
}

void Rollback::finishCommitted() {
  if (!m_backupDir.empty()) {
    finish_journal(m_rootDir, m_backupDir);
    closeJournal();
  }
  m_lock.release();
}
