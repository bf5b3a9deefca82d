// The rollback journal: written ahead on disk, so that an installation that
// fails, is cancelled, or dies (killed, logged out, a power cut) can be
// undone exactly, now or at the next start.
//
// Order of writes (each arrow: the left side is synced before the right is done):
//   1. lock of the template directory -> the journal folder's lock, shared
//      -> backup directory qxstpN (0700, a fresh name) -> journal file with
//      its header, locked, synced with both
//      directories' entries (with setJournalOnDemand: at the first flush
//      that has records; until then nothing has changed).
//   2. per batch of files: their records (D for each directory to make, N or
//      R for each file) written with one write, one fdatasync -> the batch's
//      directories, a level at a time, each made under its own name, the
//      level's I records synced, then each renamed into place (one missing
//      still is made so on its own, on the way) -> the new versions written
//      at their temporary names
//      -> the I records of the batch's files, one write, one fdatasync ->
//      the old versions into the backup and the new ones into place. A change the plan did not
//      foresee (a file that appeared or went meanwhile, a directory someone else made) gets its
//      record written and synced on its own first.
//   3. success: the template directory's file system is flushed (syncfs)
//      -> the launcher records (L) and the commit record (C), one write, one
//      sync -> the launcher files are written -> the journal is unlinked and
//      its directory synced -> the backup tree is removed -> the lock goes.
//      A completed undo: syncfs -> the journal goes, as above.
//
// Invariants (R is a path relative to the root, T the file's temporary name):
//   1. Whatever a run may have changed is named by a record on disk: a
//      directory it made (D), a file that stood nowhere (N), a file it
//      replaced (R), and with N and R the temporary name T of the new version
//      and the undo's own copy name (undo_temp_name_for), with D the name the
//      directory is made under (dir_temp_name_for). Every name the run
//      or its undo writes below the root is one of these.
//   2. backup + "files/" + the index of R's record (eight hexadecimal
//      digits: a short name, so no kept version's path is longer than its
//      template path) holds the version of root + R from before the run,
//      complete: it gets there by one rename, or, across file systems, by a
//      copy to "partial-<index>", synced, then a K record synced, then the
//      original removed, then the copy renamed there. A copy without its K
//      record is never taken for the original (the original was not
//      touched); one with it is the old version once the original is gone.
//      A version in the backup is never replaced.
//   3. The new version of a file is written at T and renamed to its path
//      only after the old version is in the backup, and only after its
//      identity (I) is on disk; the rename never replaces anything (an entry
//      that appeared meanwhile is an installed version like any other).
//   4. The identity rule: the undo removes or puts back only what the run
//      made or moved. A file at a recorded path is the run's when its
//      identity is in an I record of that path (same_identity); a temporary name carries
//      the run's token, so what stands there is the run's. A directory is
//      made under the run's own name (dir_temp_name_for, from its D record's
//      number), its I synced, and only then renamed to its path, never over
//      anything: a directory at a D path is the run's only when its identity
//      is journalled, and even then it goes only when empty. Everything else
//      at a recorded path stays, and the undo reports it.
//      The identity outlives a reboot, which every power cut ends in: the
//      inode number and, where the file system keeps one, the inode's birth
//      time (statx) are the file system's own, while the device number is
//      the boot's (disk order, device-mapper minors, btrfs's per-mount
//      numbers). So the device is compared as the template directory's file
//      system numbers it then and now (the header's root device against that
//      of the directory's nearest level standing at the undo); an entry made
//      on another file system below the directory must keep its number. The
//      birth time tells a new inode that was given a removed one's number;
//      no process can set it. statfs's f_fsid is not used: XFS derives it
//      from the device number, tmpfs has none or a new one each mount.
//   5. Undo never follows a symbolic link but by the walk's rule
//      (platform/tree_walk.h): beneath the root every operation is relative
//      to a directory descriptor; links are moved and removed as links. A
//      record outside the root (other than a D of the root or one of its
//      parents) or reached only through a link the rule does not follow is
//      skipped and reported.
//   6. Every undo step can be repeated: an R puts back what the backup holds
//      (once put back it is gone from there), an N or a D removes what the
//      run made. So the undo of an undo that died is the same undo.
//   7. The journal goes only when the template directory is as it was (apart
//      from the entries the undo reported), or holds the whole installation;
//      with it goes the backup. When a kept version cannot go back, both
//      stay.
#include "rollback/rollback.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/file_finder.h"
#include "platform/paths.h"
#include "platform/state_dir.h"
#include "platform/tree_owner.h"
#include "platform/work_groups.h"
#include "rollback/recovery.h"

namespace {

const char16_t kSlash = u'/';
const char16_t kPartialPrefix[] = u"partial-";
const uint32_t kMaxBackupNames = 100000;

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

// What an I or K record keeps of what the run made or copied.
void set_identity(JournalRecord& record, const FileStatus& status) {
  record.device = status.device;
  record.inode = status.inode;
  record.hasBirth = status.hasBirth;
  record.birthSec = status.birthSec;
  record.birthNsec = status.birthNsec;
}

// The entries of a directory made durable: one fsync of the directory.
void flush_directory(const WideString& dir) {
  HANDLE handle = kInvalidHandle;
  if (FileSystem::OpenDirectory(dir, handle) != 0) return;
  FileSystem::FlushFileBuffers(handle);
  FileSystem::CloseHandle(handle);
}

// A committed run's backup tree is emptied on this many threads, at most
// twice as many of its directories open at once.
const size_t kRemovalThreads = 16;

// A directory of a tree being emptied: its parent's number and its name.
struct TreeLevel {
  size_t parent;
  WideString name;
};

// Opens level k of `levels` (0 is `top` itself) from `top`, one component
// at a time, following no link: 0 with *out, which the caller closes; else
// the facade's code. A tree of any depth costs two descriptors meanwhile.
uint32_t open_level(HANDLE top, const std::vector<TreeLevel>& levels, size_t k, HANDLE* out) {
  std::vector<size_t> chain;
  for (size_t j = k; j != 0; j = levels[j].parent) chain.push_back(j);
  if (chain.empty()) return FileSystem::OpenDirectoryAt(top, u".", false, *out);
  HANDLE current = top;
  for (size_t c = chain.size(); c-- > 0;) {
    HANDLE next = kInvalidHandle;
    const uint32_t rc = FileSystem::OpenDirectoryAt(current, levels[chain[c]].name, false, next);
    if (current != top) FileSystem::CloseHandle(current);
    if (rc != 0) return rc;
    current = next;
  }
  *out = current;
  return 0;
}

// Removes what the directory at target holds, its files on several threads,
// one directory per thread: where each freed block is discarded as it goes,
// one unlink waits for the disk, and others can be sent meanwhile. Every step
// is relative to a descriptor opened without following a link, so a link in
// the tree is removed itself. A directory is open only while it is listed
// and its files are removed; it is opened again from the top to remove what
// it holds. Whatever it leaves (a name it cannot list, a directory it cannot
// open, an entry it cannot remove) is for the caller.
void empty_tree_on_threads(const WideString& target) {
  HANDLE top = kInvalidHandle;
  if (FileSystem::OpenDirectoryAt(kInvalidHandle, target, false, top) != 0) return;
  std::vector<TreeLevel> levels(1, TreeLevel{0, WideString()});
  {
    WorkGroups workers(kRemovalThreads, 2 * kRemovalThreads);
    std::vector<FileSystem::DirectoryEntry> entries;
    for (size_t k = 0; k < levels.size(); ++k) {
      HANDLE dir = kInvalidHandle;
      if (open_level(top, levels, k, &dir) != 0) continue;
      FileSystem::ListDirectoryAt(dir, entries);
      std::vector<WideString> files;
      for (const FileSystem::DirectoryEntry& entry : entries) {
        if (entry.directory) {
          levels.push_back(TreeLevel{k, entry.name});
        } else {
          files.push_back(entry.name);
        }
      }
      if (files.empty()) {
        FileSystem::CloseHandle(dir);
        continue;
      }
      workers.add([dir, files = std::move(files)] {
        for (const WideString& name : files) FileSystem::DeleteFileAt(dir, name);
        FileSystem::CloseHandle(dir);
      });
    }
  }
  // The deepest first: a directory found after its parent is removed before
  // it. A parent's directories were found together, so each parent is
  // opened once.
  HANDLE parent = kInvalidHandle;
  size_t parentLevel = 0;
  for (size_t k = levels.size(); k-- > 1;) {
    if (parent == kInvalidHandle || parentLevel != levels[k].parent) {
      if (parent != kInvalidHandle) FileSystem::CloseHandle(parent);
      parent = kInvalidHandle;
      parentLevel = levels[k].parent;
      if (open_level(top, levels, parentLevel, &parent) != 0) continue;
    }
    FileSystem::RemoveDirectoryAt(parent, levels[k].name);
  }
  if (parent != kInvalidHandle) FileSystem::CloseHandle(parent);
  FileSystem::CloseHandle(top);
}

// Removes path and everything below it, never following a link (the facade's
// removal does not). Refuses "/" whatever a damaged journal says.
void remove_tree(const WideString& path) {
  WideString target = without_trailing_slash(path);
  if (target.empty() || isDiskRoot(target)) return;
  FileStatus status;
  if (!exists(target, &status)) return;
  if (status.kind == kFileKindDirectory) empty_tree_on_threads(target);
  // Without a trailing "/": a link standing at target is removed itself.
  FileSystem::RemoveDirectory(target);
}

// The code a run stops with when a step beneath the root failed:
// kErrorPathNotFound, the place cannot be used; but no descriptor to be had
// keeps its code, so that the user learns why (nothing on the disk shows it).
uint32_t stop_code(uint32_t rc) {
  return rc == kErrorTooManyOpenFiles ? kErrorTooManyOpenFiles : kErrorPathNotFound;
}

uint64_t fnv1a(const std::string& bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

namespace {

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

// ---- JournalFolderLock ----

uint32_t JournalFolderLock::share(const WideString& folder) {
  release();
  uint32_t rc = FileSystem::OpenDirectory(without_trailing_slash(folder), m_handle);
  if (rc != 0) {
    m_handle = kInvalidHandle;
    return rc;
  }
  rc = FileSystem::LockFileShared(m_handle);
  if (rc != 0) release();
  return rc;
}

bool JournalFolderLock::tryExclusive(const WideString& folder) {
  release();
  if (FileSystem::OpenDirectory(without_trailing_slash(folder), m_handle) != 0) {
    m_handle = kInvalidHandle;
    return false;
  }
  if (FileSystem::LockFile(m_handle) == 0) return true;
  release();
  return false;
}

void JournalFolderLock::release() {
  if (m_handle == kInvalidHandle) return;
  // Let go before the close: a close that fails must not leave the folder
  // locked for the rest of the process (the removal of a directory without
  // a journal would wait for ever, and a run's journal with it).
  FileSystem::UnlockFile(m_handle);
  FileSystem::CloseHandle(m_handle);
  m_handle = kInvalidHandle;
}

// ---- DirectoryLock ----

namespace {

WideString identity_key(const FileStatus& status, const WideString& rest) {
  char id[40];
  snprintf(id, sizeof id, "%llx:%llx", static_cast<unsigned long long>(status.device),
           static_cast<unsigned long long>(status.inode));
  return widen_lib(id) + rest;
}

}  // namespace

WideString DirectoryLock::keyOf(const TemplateDir& root) {
  const WideString whole = root.resolved().recorded();
  WideString dir = whole;
  WideString rest;
  while (!dir.empty()) {
    FileStatus status;
    if (FileSystem::GetFileStatus(dir, true, status) == 0) return identity_key(status, rest);
    if (dir == u"/") break;
    const size_t slash = dir.rfind(kSlash);
    if (slash == WideString::npos) break;
    rest = dir.substr(slash) + rest;
    dir = slash == 0 ? WideString(u"/") : dir.substr(0, slash);
  }
  return whole;
}

WideString DirectoryLock::pathFor(const WideString& folder, const WideString& key) {
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(narrow_lib(key))));
  return folder + u"lock-" + widen_lib(hex);
}

uint32_t DirectoryLock::acquire(const WideString& folder, const TemplateDir& root) {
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

std::string dir_temp_name_for(const std::string& path, const std::string& token, uint64_t index) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return dir + ".vorn" + token + "-d" + std::to_string(index);
}

std::string undo_temp_name_for(const std::string& path, const std::string& token, uint64_t index) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return dir + ".vorn" + token + "-u" + std::to_string(index);
}

namespace {

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

typedef std::multimap<std::string, JournalRecord> Identities;

bool identity_recorded(const Identities& made, const std::string& path, const FileStatus& status,
                       const RootDevices& root) {
  auto range = made.equal_range(path);
  for (auto it = range.first; it != range.second; ++it) {
    if (same_identity(it->second, status, root)) return true;
  }
  return false;
}

// The undo's way to the entries a journal names: beneath the root by the
// walk (links by the rule), the root and its parents by their paths.
class UndoPlaces {
 public:
  UndoPlaces(const JournalHeader& header, UndoReport* report)
      : m_header(header), m_report(report), m_walk(effective_user()) {
    WideString root;
    if (wide_path(header.root, root)) m_baseRc = m_walk.openBase(root);
  }
  // Where `path` is: 0 with dir and name; kErrorFileNotFound nothing can be there (a level
  // is missing); kErrorTooManyOpenFiles no descriptor to be had on the way: what stands
  // there is unknown, and the undo is not complete; otherwise the record is not acted on
  // (reported).
  uint32_t locate(const std::string& path, bool mayBeAbove, HANDLE* dir, WideString* name) {
    const std::string& root = m_header.root;
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0) {
      const std::string relative = path.substr(root.size());
      size_t slash = relative.rfind('/');
      const std::string parent =
          slash == std::string::npos ? std::string() : relative.substr(0, slash);
      const std::string last = slash == std::string::npos ? relative : relative.substr(slash + 1);
      WideString wideParent, wideName;
      if (last.empty() || last == "." || last == ".." || !wide_path(last, wideName) ||
          (!parent.empty() && !wide_path(parent, wideParent))) {
        return skip(path);
      }
      if (m_baseRc == kErrorTooManyOpenFiles) return m_baseRc;
      if (!m_walk.isOpen()) return kErrorFileNotFound;
      const uint32_t rc = m_walk.open(wideParent, dir);
      if (rc == kErrorFileNotFound || rc == kErrorDirectory) return kErrorFileNotFound;
      if (rc == kErrorTooManyOpenFiles) return rc;
      if (rc != 0) return skip(path);
      *name = wideName;
      return 0;
    }
    // The root itself and its parents: only directories the run made there.
    const std::string rootDir = root.substr(0, root.size() - 1);
    const bool above =
        path == rootDir || (rootDir.compare(0, path.size(), path) == 0 &&
                            rootDir.size() > path.size() && rootDir[path.size()] == '/');
    WideString wide;
    if (!mayBeAbove || !above || !wide_path(path, wide)) return skip(path);
    *dir = kInvalidHandle;
    *name = wide;
    return 0;
  }
  // locate() for a file beneath the root that reports nothing: what it
  // would report is left to a later locate() of the same path.
  uint32_t locateQuietly(const std::string& path, HANDLE* dir, WideString* name) {
    UndoReport* report = m_report;
    m_report = nullptr;
    const uint32_t rc = locate(path, false, dir, name);
    m_report = report;
    return rc;
  }
  void left(const std::string& path) {
    if (m_report != nullptr) m_report->m_left.push_back(widen_lib(path));
  }
  const std::string& root() const { return m_header.root; }

 private:
  uint32_t skip(const std::string& path) {
    left(path);
    return kErrorInvalidName;
  }
  const JournalHeader& m_header;
  UndoReport* m_report;
  TreeWalk m_walk;
  uint32_t m_baseRc = 0;
};

bool exists_at(HANDLE dir, const WideString& name, FileStatus* out = nullptr) {
  FileStatus status;
  if (FileSystem::GetFileStatusAt(dir, name, false, status) != 0) return false;
  if (out != nullptr) *out = status;
  return true;
}

// Puts a kept version back as `name` in dir: one rename, or across file
// systems a copy under the journal's undo name `temp` (removed first, for an
// undo cut short), then the rename. 0 when it is back.
uint32_t put_back(const WideString& kept, HANDLE dir, const WideString& name,
                  const WideString& temp) {
  uint32_t rc = FileSystem::RenameFileAt(kInvalidHandle, kept, dir, name, false);
  if (rc == kErrorNotSameDevice) {
    FileSystem::DeleteFileAt(dir, temp);
    rc = FileSystem::MoveFileAt(kInvalidHandle, kept, dir, name, temp, false);
  }
  return rc;
}

}  // namespace

namespace {

WideString kept_name_of(uint64_t index) {
  char name[16];
  snprintf(name, sizeof name, "%08x", static_cast<unsigned>(index));
  return widen_lib(name);
}

}  // namespace

WideString kept_version_of(const JournalHeader& header, const WideString& backupDir,
                           const JournalRecord& record) {
  if (header.version >= 2) return backupDir + kBackupTreeName + kept_name_of(record.index);
  // An earlier version kept each one under its path below the directory.
  WideString relative;
  if (record.path.size() <= header.root.size() ||
      record.path.compare(0, header.root.size(), header.root) != 0 ||
      !wide_path(record.path.substr(header.root.size()), relative)) {
    return WideString();
  }
  return backupDir + kBackupTreeName + relative;
}

bool same_identity(const JournalRecord& made, const FileStatus& status, const RootDevices& root) {
  if (status.inode != made.inode) return false;
  // Only a new inode that got the old one's number could differ here: no
  // process can give a file a birth time.
  if (made.hasBirth && (!status.hasBirth || status.birthSec != made.birthSec ||
                        status.birthNsec != made.birthNsec)) {
    return false;
  }
  if (!root.known || root.then == root.now) return status.device == made.device;
  // The disks were numbered anew: what was on the template directory's file
  // system then must be on it now; anything else keeps its number or is
  // not what the run made.
  if (made.device == root.then) return status.device == root.now;
  return status.device == made.device && status.device != root.now;
}

// Whether what stands at a replaced file's path is still the original whose
// copy across file systems was completed (its K record): the power went
// after the copy had its name in the backup and before the original's
// removal reached the disk. The original is then the version from before
// the run, and the copy a needless one, never someone else's file.
bool original_still_stands(const std::map<uint32_t, const JournalRecord*>& copied,
                           const JournalRecord& record, const FileStatus& status,
                           const RootDevices& root) {
  const auto it = copied.find(record.index);
  return it != copied.end() && it->second->path == record.path &&
         status.kind != kFileKindDirectory && same_identity(*it->second, status, root);
}

RootDevices root_devices_of(const JournalHeader& header,
                            const std::vector<JournalRecord>& records) {
  RootDevices root;
  if (header.hasRootDevice) {
    root.then = header.rootDevice;
    root.known = true;
  } else {
    // An earlier version's journal names no file system: its first identity
    // (the run's first entry, at or beneath the directory) stands for it.
    for (const JournalRecord& record : records) {
      if (record.kind != JournalRecord::kMade) continue;
      root.then = record.device;
      root.known = true;
      break;
    }
  }
  WideString dir;
  FileStatus status;
  if (!root.known || !wide_path(header.root, dir) ||
      FileSystem::GetFileStatus(existing_ancestor(dir), true, status) != 0) {
    root.known = false;
    return root;
  }
  root.now = status.device;
  return root;
}

namespace {

// The versions a failed undo left in the backup, named by their number
// there: kept.txt beside them says which file each one is ("NAME<TAB>PATH",
// one a line), for the user who puts them back by hand. Written anew by
// every undo that leaves some; best effort, the journal says it all too.
void list_kept_versions(const JournalHeader& header, const std::vector<JournalRecord>& records,
                        const WideString& backupDir) {
  std::string text;
  for (const JournalRecord& record : records) {
    if (record.kind != JournalRecord::kReplaced) continue;
    const WideString kept = kept_version_of(header, backupDir, record);
    if (kept.empty() || !exists(kept)) continue;
    text += narrow_lib(kept.substr(backupDir.size())) + "\t" + record.path + "\n";
  }
  const WideString list = backupDir + u"kept.txt";
  HANDLE handle = kInvalidHandle;
  if (FileSystem::CreateFile(list, kGenericWrite, 0, kCreateAlways, handle) != 0) return;
  uint32_t written = 0;
  if (FileSystem::SetEndOfFile(handle) == 0 && !text.empty()) {
    FileSystem::WriteFile(handle, text.data(), static_cast<uint32_t>(text.size()), &written,
                          nullptr);
  }
  FileSystem::CloseHandle(handle);
}

}  // namespace

namespace {

// The first part of an undo, on several threads, one directory per thread:
// the file records (N, R) whose path no other record of a file or directory
// names (the kit named it once), beneath the root, reached without a
// failure, and, for R, with no copy across file systems under way in the
// backup. Nothing else of the undo acts on those paths: the records of
// their directories (D) come before them in the journal, so the undo, last
// record first, reaches those only afterwards, once this is over. Each is
// undone exactly as the undo's own loop would (the identity rule; a kept
// version goes back only where nothing of someone else's stands, and is
// checked gone from the backup after). Each record acted on is marked in
// *done; any other is left to the loop. Returns the kept versions that did
// not go back.
uint32_t undo_files_on_threads(const JournalHeader& header,
                               const std::vector<JournalRecord>& records,
                               const WideString& backupDir, const Identities& made,
                               const std::map<uint32_t, const JournalRecord*>& copied,
                               const RootDevices& root, bool copiesUnderWay, UndoPlaces& places,
                               std::set<std::string>* reported, UndoReport* local,
                               std::vector<char>* done) {
  std::map<std::string, int> named;
  for (const JournalRecord& record : records) {
    if (record.kind == JournalRecord::kNewFile || record.kind == JournalRecord::kReplaced ||
        record.kind == JournalRecord::kDirectory) {
      ++named[record.path];
    }
  }
  // By directory, each in the journal's order.
  std::map<std::string, std::vector<size_t> > byDirectory;
  for (size_t i = 0; i < records.size(); ++i) {
    const JournalRecord& record = records[i];
    const bool file = record.kind == JournalRecord::kNewFile ||
                      (record.kind == JournalRecord::kReplaced && !copiesUnderWay);
    if (!file || named[record.path] != 1) continue;
    const bool beneath = record.path.size() > header.root.size() &&
                         record.path.compare(0, header.root.size(), header.root) == 0;
    WideString relative;
    if (!beneath || !wide_path(record.path.substr(header.root.size()), relative)) continue;
    const size_t slash = record.path.rfind('/');
    if (slash != std::string::npos) byDirectory[record.path.substr(0, slash)].push_back(i);
  }
  struct Item {
    size_t index;
    WideString name, temp, undoTemp, kept;
  };
  // What stays, reported once the threads are done: the lookups of the
  // next directories go on meanwhile, and they report nothing.
  std::mutex mutex;
  std::vector<std::string> left;
  std::atomic<uint64_t> removed{0}, putBack{0};
  std::atomic<uint32_t> failures{0};
  {
    WorkGroups workers(kRemovalThreads, 2 * kRemovalThreads);
    for (const auto& group : byDirectory) {
      std::vector<Item> items;
      HANDLE dir = kInvalidHandle;
      for (size_t i : group.second) {
        const JournalRecord& record = records[i];
        Item item{i, WideString(), WideString(), WideString(), WideString()};
        // Anything but a place found is the loop's to decide and report.
        if (places.locateQuietly(record.path, &dir, &item.name) != 0) continue;
        wide_path(base_name(temp_name_for(record.path, header.token, record.index)), item.temp);
        wide_path(base_name(undo_temp_name_for(record.path, header.token, record.index)),
                  item.undoTemp);
        if (record.kind == JournalRecord::kReplaced) {
          item.kept = kept_version_of(header, backupDir, record);
          if (item.kept.empty()) continue;
        }
        items.push_back(item);
      }
      if (items.empty()) continue;
      // The walk's descriptor is valid only until its next step: the thread
      // gets one of its own, of the same directory.
      HANDLE own = kInvalidHandle;
      if (FileSystem::OpenDirectoryAt(dir, u".", false, own) != 0) continue;
      workers.add([&, own, items = std::move(items)] {
        for (const Item& item : items) {
          const JournalRecord& record = records[item.index];
          if (!item.temp.empty()) FileSystem::DeleteFileAt(own, item.temp);
          if (!item.undoTemp.empty()) FileSystem::DeleteFileAt(own, item.undoTemp);
          FileStatus status{};
          const bool stands = exists_at(own, item.name, &status);
          if (record.kind == JournalRecord::kNewFile) {
            if (stands && status.kind != kFileKindDirectory &&
                identity_recorded(made, record.path, status, root)) {
              if (FileSystem::DeleteFileAt(own, item.name) == 0) ++removed;
            } else if (stands) {
              std::lock_guard<std::mutex> lock(mutex);
              if (reported->insert(record.path).second) left.push_back(record.path);
            }
          } else if (exists(item.kept)) {
            if (stands && original_still_stands(copied, record, status, root)) {
              // The original never went: the copy is no longer needed.
              FileSystem::DeleteFile(item.kept);
              if (exists(item.kept)) ++failures;
            } else if (stands && !identity_recorded(made, record.path, status, root)) {
              // Someone else's file took the place: it stays, and so does
              // the kept version, in the backup, for the user.
              {
                std::lock_guard<std::mutex> lock(mutex);
                if (reported->insert(record.path).second) left.push_back(record.path);
              }
              ++failures;
            } else {
              put_back(item.kept, own, item.name, item.undoTemp);
              if (exists(item.kept)) {
                ++failures;
              } else {
                ++putBack;
              }
            }
          }
          (*done)[item.index] = 1;
        }
        FileSystem::CloseHandle(own);
      });
    }
  }
  for (const std::string& path : left) places.left(path);
  local->m_removed += removed.load();
  local->m_putBack += putBack.load();
  return failures.load();
}

}  // namespace

uint32_t undo_journal(const JournalHeader& header, const std::vector<JournalRecord>& records,
                      const WideString& backupDir, UndoReport* report) {
  for (const JournalRecord& record : records) {
    if (record.kind == JournalRecord::kCommitted) return 0;
  }
  // The identity rule: what the run made is known by the identity it
  // journalled (kMade), compared by same_identity; the temporary names carry
  // the run's token.
  Identities made;
  for (const JournalRecord& record : records) {
    if (record.kind == JournalRecord::kMade) made.insert(std::make_pair(record.path, record));
  }
  std::map<uint32_t, const JournalRecord*> copied;
  for (const JournalRecord& record : records) {
    if (record.kind == JournalRecord::kCopied && header.version >= 2)
      copied[record.index] = &record;
  }
  const RootDevices root = root_devices_of(header, records);
  uint32_t failures = 0;
  // Whether a record could not be reached for want of a descriptor: what
  // the run put there may still fill a directory it made.
  bool unreached = false;
  std::set<std::string> notOurs;
  std::set<std::string> reported;
  UndoReport local;
  UndoPlaces places(header, &local);
  // Copies across file systems are made only by a run, never during its
  // undo: where the backup holds none, no record needs to look for its own.
  bool copiesUnderWay = true;
  {
    FileFinder finder;
    copiesUnderWay = finder.reset(backupDir + kPartialPrefix + u"*") || finder.openError() != 0 ||
                     !finder.name().empty();
  }
  std::vector<char> done(records.size(), 0);
  failures += undo_files_on_threads(header, records, backupDir, made, copied, root, copiesUnderWay,
                                    places, &reported, &local, &done);
  for (size_t i = records.size(); i-- > 0;) {
    if (done[i]) continue;
    const JournalRecord& record = records[i];
    HANDLE dir = kInvalidHandle;
    WideString name;
    switch (record.kind) {
      case JournalRecord::kCommitted:
      case JournalRecord::kMade:
      case JournalRecord::kCopied:
      case JournalRecord::kLauncher:  // only a committed run acts on it
        break;
      case JournalRecord::kNotOurs:
        notOurs.insert(record.path);
        break;
      case JournalRecord::kDirectory: {
        const uint32_t where = places.locate(record.path, true, &dir, &name);
        // A directory the run may have made and that cannot be reached now:
        // the journal stays for the next start to take it.
        if (where == kErrorTooManyOpenFiles) {
          unreached = true;
          ++failures;
        }
        if (where != 0) break;
        // The run's own name first: a directory made there, not yet renamed.
        const std::string temp = dir_temp_name_for(record.path, header.token, record.index);
        WideString wideTemp;
        if (wide_path(dir == kInvalidHandle ? temp : base_name(temp), wideTemp)) {
          FileSystem::RemoveDirectoryAt(dir, wideTemp);
        }
        FileStatus status;
        if (!exists_at(dir, name, &status)) break;
        // Only the directory this run made, and only empty: never what
        // someone else put in it, never someone else's directory.
        const bool ours = notOurs.count(record.path) == 0 && status.kind == kFileKindDirectory &&
                          identity_recorded(made, record.path, status, root);
        if (!ours || FileSystem::RemoveDirectoryAt(dir, name) != 0) {
          if (ours && unreached) {
            ++failures;  // perhaps still holding what could not be reached
          } else if (reported.insert(record.path).second) {
            places.left(record.path);
          }
        }
        break;
      }
      case JournalRecord::kNewFile:
      case JournalRecord::kReplaced: {
        const uint32_t where = places.locate(record.path, false, &dir, &name);
        const bool beneath = record.path.size() > header.root.size() &&
                             record.path.compare(0, header.root.size(), header.root) == 0;
        WideString relative;
        if (beneath && !wide_path(record.path.substr(header.root.size()), relative)) {
          failures += record.kind == JournalRecord::kReplaced;  // nothing here can name it
          break;
        }
        const WideString kept = beneath ? kept_version_of(header, backupDir, record) : WideString();
        if (where != 0) {
          // A kept version that cannot go back must not be lost with the
          // backup; a record outside the root has none. What cannot be
          // reached for want of a descriptor may stand there still: the
          // journal stays for the next start.
          unreached = unreached || where == kErrorTooManyOpenFiles;
          if (where == kErrorTooManyOpenFiles ||
              (record.kind == JournalRecord::kReplaced && !kept.empty() && exists(kept))) {
            ++failures;
          }
          break;
        }
        WideString temp, undoTemp;
        if (wide_path(base_name(temp_name_for(record.path, header.token, record.index)), temp)) {
          FileSystem::DeleteFileAt(dir, temp);
        }
        wide_path(base_name(undo_temp_name_for(record.path, header.token, record.index)), undoTemp);
        if (!undoTemp.empty()) FileSystem::DeleteFileAt(dir, undoTemp);
        FileStatus status{};
        const bool stands = exists_at(dir, name, &status);
        const bool ours = stands && status.kind != kFileKindDirectory &&
                          identity_recorded(made, record.path, status, root);
        if (record.kind == JournalRecord::kNewFile) {
          if (ours) {
            if (FileSystem::DeleteFileAt(dir, name) == 0) ++local.m_removed;
          } else if (stands && reported.insert(record.path).second) {
            places.left(record.path);
          }
          break;
        }
        // A copy across file systems that was under way.
        const WideString partial = backupDir + kPartialPrefix + string_uito(record.index, 10);
        FileStatus copy;
        if (copiesUnderWay && FileSystem::GetFileStatus(partial, false, copy) == 0) {
          // Whether the copy is needless: the original was never touched.
          // Format 2: the copy is complete only once its K record is on disk,
          // and only then can the original have gone; without K it is a
          // half-made copy, whatever its size. An earlier version's copy was
          // complete once its source was gone (its move removed the source
          // last), and the original was told by its size and time (a copy
          // keeps them). Else the copy is the old version: put back where
          // the place is empty, or, where someone else's file took it, kept
          // in the backup, the only old version left.
          bool needless;
          if (header.version >= 2) {
            const JournalRecord* complete = nullptr;
            for (const JournalRecord& other : records) {
              if (other.kind == JournalRecord::kCopied && other.index == record.index &&
                  other.path == record.path) {
                complete = &other;
              }
            }
            needless = complete == nullptr || (stands && same_identity(*complete, status, root));
          } else {
            needless = stands && status.kind == copy.kind && status.size == copy.size &&
                       status.mtime == copy.mtime;
          }
          if (needless) {
            FileSystem::DeleteFile(partial);
          } else if (!stands) {
            put_back(partial, dir, name, undoTemp);
            if (!exists(partial)) ++local.m_putBack;
          } else if (!exists(kept)) {
            FileSystem::RenameFile(partial, kept);
          }
          if (exists(partial)) ++failures;
        }
        if (!exists(kept)) break;
        if (exists_at(dir, name, &status) && original_still_stands(copied, record, status, root)) {
          // The original never went: the copy is no longer needed.
          FileSystem::DeleteFile(kept);
          if (exists(kept)) ++failures;
          break;
        }
        if (exists_at(dir, name, &status) && !identity_recorded(made, record.path, status, root)) {
          // Someone else's file took the place: it stays, and so does the
          // kept version, in the backup, for the user.
          if (reported.insert(record.path).second) places.left(record.path);
          ++failures;
          break;
        }
        // Whatever the move answered, a kept version still in the tree was
        // not put back: the backup must stay.
        put_back(kept, dir, name, undoTemp);
        if (exists(kept)) {
          ++failures;
        } else {
          ++local.m_putBack;
        }
        break;
      }
    }
  }
  if (report != nullptr) *report = local;
  if (failures != 0 && header.version >= 2) list_kept_versions(header, records, backupDir);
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

uint32_t Rollback::start(const TemplateDir& given) {
  // One spelling of the directory in the journal, in its lock and in every
  // path below it: the resolved one (a caller that resolved it already
  // reads nothing again).
  const TemplateDir root = given.resolved();
  m_rootDir = root.root();
  m_lastDirectory.clear();
  m_made.clear();
  m_walk.close();
  m_undoReport = UndoReport();
  m_blockedBy.clear();
  m_blockedByRefused = false;
  m_insideStateDir = false;
  m_planned.clear();
  m_moved.clear();
  m_changedMeanwhile.clear();
  m_keptAtCommit = 0;
  if (root.empty()) return 0;
  std::string narrowRoot = narrow_lib(m_rootDir);
  if (narrowRoot.empty() || widen_lib(narrowRoot) != m_rootDir) return kErrorPathNotFound;

  const WideString folder = user_state_dir();
  if (folder.empty()) return kErrorPathNotFound;
  // Never among the installer's own journals and kept versions: an undo
  // there would take the user's files for its own.
  if (overlaps_state_dir(root, folder)) {
    m_insideStateDir = true;
    return kErrorAccessDenied;
  }
  if (make_journal_folder(folder) != 0) return failedIn(folder, kErrorPathNotFound);
  uint32_t rc = m_lock.acquire(folder, root);
  if (rc == kErrorPathNotFound) return failedIn(folder, rc);
  if (rc != 0) return rc;
  // A run into this directory that died since this process started (or
  // while another start was recovering) is undone before anything else.
  RecoveredInstallation blocking;
  rc = recover_installations_into(folder, root, &blocking);
  if (rc != 0) {
    if (!blocking.backupDir.empty()) {
      m_blockedBy = blocking.backupDir;
      m_blockedByRefused = blocking.refused;
    }
    m_lock.release();
    return rc;
  }

  m_folder = folder;
  m_header.root = narrowRoot;
  m_header.token = narrow_lib(FileSystem::RandomName(8));
  // The file system the run's entries are made on: the directory's, or,
  // where it is still to be made, that of its nearest level that stands.
  FileStatus rootStatus;
  m_header.hasRootDevice =
      FileSystem::GetFileStatus(existing_ancestor(m_rootDir), true, rootStatus) == 0;
  m_header.rootDevice = m_header.hasRootDevice ? rootStatus.device : 0;
  if (m_journalOnDemand) {
    // Nothing below the root is changed before a record is flushed, and the
    // first flush makes the journal: until then there is nothing to undo.
    m_journalPending = true;
    m_walk.openBase(m_rootDir);
    return 0;
  }
  return makeJournal();
}

uint32_t Rollback::makeJournal() {
  m_journalPending = false;
  const WideString& folder = m_folder;
  // From the directory's making until its journal is on disk and locked, no
  // start may take the directory for one left behind.
  JournalFolderLock making;
  uint32_t rc = making.share(folder);
  if (rc != 0) {
    failedIn(folder, kErrorPathNotFound);
    m_lock.release();
    return kErrorPathNotFound;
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
    const std::string header = encode_header(m_header);
    uint32_t written = 0;
    rc = FileSystem::WriteFile(m_journal, header.data(), static_cast<uint32_t>(header.size()),
                               &written, nullptr);
    if (rc == 0) rc = FileSystem::FlushFileBuffers(m_journal);
    if (rc == 0) {
      flush_directory(m_backupDir);
      flush_directory(folder);
      // Where the directory stands already, the walk starts there; else
      // once the run has made it.
      if (!m_walk.isOpen()) m_walk.openBase(m_rootDir);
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

Failure Rollback::treeFailure() const {
  if (m_treeFailure.failed()) return m_treeFailure;
  // The walk's stop is the cause only when it was this thread's last failing
  // call: a lookup that found a level missing, as it may, is not the reason
  // of a rename that failed after it.
  const Failure& walked = m_walk.failure();
  if (walked.failed() && walked.m_errno != 0 &&
      walked.m_errno == FileSystem::GetLastErrorNumber()) {
    return walked;
  }
  return Failure();
}

void Rollback::forgetTreeFailure() {
  m_treeFailure = Failure();
  m_walk.forgetFailure();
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

void Rollback::noteMade(uint64_t index, const WideString& path, const FileStatus& status) {
  JournalRecord record;
  record.kind = JournalRecord::kMade;
  record.index = static_cast<uint32_t>(index);
  record.path = narrow_lib(without_trailing_slash(path));
  set_identity(record, status);
  m_made.insert(std::make_pair(record.path, record));
  m_records.push_back(record);
  m_pending += encode_record(record);
}

bool Rollback::changedSincePlan(uint64_t index, const WideString& path,
                                const FileStatus& now) const {
  if (index >= m_planned.size() || !m_planned[index].first) return false;
  // A save leaves a file where a file was; a link or a folder in its place
  // is an installed version like any other, replaced or refused by the
  // placing's own rules. The run's own version (the kit names the path
  // twice) is no user's save.
  const FileStatus& planned = m_planned[index].second;
  if (now.kind != kFileKindRegular || planned.kind != kFileKindRegular) return false;
  if (madeByThisRun(path, now)) return false;
  // Nothing of the run touches the old version before it moves it: any
  // other change moved its change time, a save by rename gave another inode.
  return now.inode != planned.inode || now.device != planned.device ||
         now.changeSec != planned.changeSec || now.changeNsec != planned.changeNsec ||
         now.size != planned.size || now.mtime != planned.mtime;
}

void Rollback::noteKept(uint64_t index, const WideString& path, const FileStatus& moved) {
  m_moved[index] = std::make_pair(path, moved);
}

bool Rollback::madeByThisRun(const WideString& path, const FileStatus& status) const {
  // While the run lives its devices keep their numbers.
  RootDevices root;
  root.known = m_header.hasRootDevice;
  root.then = root.now = m_header.rootDevice;
  return identity_recorded(m_made, narrow_lib(without_trailing_slash(path)), status, root);
}

uint32_t Rollback::flush() {
  if (m_pending.empty()) return 0;
  if (m_journalPending && makeJournal() != 0) return kErrorPathNotFound;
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

uint32_t Rollback::makeDirectory(HANDLE parent, const WideString& name, const WideString& path,
                                 FileStatus& made) {
  const std::string narrow = narrow_lib(path);
  auto planned = m_plannedDirs.find(narrow);
  if (planned == m_plannedDirs.end()) {
    if (!append(JournalRecord::kDirectory, m_directories, path)) return kErrorPathNotFound;
    planned = m_plannedDirs.insert(std::make_pair(narrow, m_directories++)).first;
  }
  if (flush() != 0) return kErrorPathNotFound;
  // Made under the run's own name, its identity on disk, and only then
  // renamed to its path, never over what stands there: whatever a crash
  // leaves, the undo knows which directory is the run's.
  const std::string tempNarrow = dir_temp_name_for(narrow, m_header.token, planned->second);
  const WideString temp = widen_lib(parent == kInvalidHandle ? tempNarrow : base_name(tempNarrow));
  if (FileSystem::CreateDirectoryAt(parent, temp, 0777) != 0) return kErrorPathNotFound;
  if (FileSystem::GetFileStatusAt(parent, temp, false, made) != 0) return kErrorPathNotFound;
  noteMade(0, path, made);
  if (flush() != 0) return kErrorPathNotFound;
  const uint32_t rc = FileSystem::RenameFileAt(parent, temp, parent, name, true);
  if (rc == 0) return 0;
  FileSystem::RemoveDirectoryAt(parent, temp);
  if (rc != kErrorAlreadyExists) return kErrorPathNotFound;
  // Made meanwhile by someone else: not ours, whatever it holds.
  append(JournalRecord::kNotOurs, 0, path);
  return flush() == 0 ? kErrorAlreadyExists : kErrorPathNotFound;
}

uint32_t Rollback::makePlannedDirectories(const std::vector<WideString>& files) {
  // The planned directories these files need, by the number of their D
  // record: planned top down, so a parent comes before its children.
  std::map<uint32_t, WideString> wanted;
  const size_t rootSize = m_rootDir.size();
  for (const WideString& file : files) {
    // A name too long for any file is refused at its file, before a level of
    // it is made.
    const std::string narrow = narrow_lib(file);
    if (narrow.empty() || narrow.size() >= PATH_MAX) continue;
    for (WideString dir = parent_of(file); dir.size() >= rootSize; dir = parent_of(dir)) {
      const auto planned = m_plannedDirs.find(narrow_lib(dir));
      if (planned == m_plannedDirs.end()) break;  // it stands, and so do its parents
      if (!wanted.insert(std::make_pair(planned->second, dir)).second) break;
    }
  }
  if (wanted.empty()) return 0;
  // The root and its missing parents first, by their paths.
  const uint32_t root = openRoot();
  if (root != 0) return root;

  struct Made {
    WideString parent, name, temp, path;
  };
  std::vector<Made> level;
  std::set<WideString> inLevel;
  // The identities of a level on disk, then each goes into place.
  auto place = [&]() -> uint32_t {
    if (level.empty()) return 0;
    if (flush() != 0) return kErrorPathNotFound;
    bool notOurs = false;
    for (const Made& entry : level) {
      HANDLE dir = kInvalidHandle;
      const uint32_t opened = m_walk.open(entry.parent, &dir);
      if (opened != 0) return stop_code(opened);
      const uint32_t rc = FileSystem::RenameFileAt(dir, entry.temp, dir, entry.name, true);
      if (rc == 0) continue;
      FileSystem::RemoveDirectoryAt(dir, entry.temp);
      if (rc != kErrorAlreadyExists) return kErrorPathNotFound;
      // Made meanwhile by someone else: not ours, whatever it holds.
      append(JournalRecord::kNotOurs, 0, entry.path);
      notOurs = true;
    }
    level.clear();
    inLevel.clear();
    return notOurs && flush() != 0 ? kErrorPathNotFound : kErrorSuccess;
  };
  for (const auto& number : wanted) {
    const WideString& path = number.second;
    const size_t slash = path.rfind(kSlash);
    Made entry;
    entry.path = path;
    entry.parent = slash >= rootSize ? path.substr(rootSize, slash - rootSize) : WideString();
    entry.name = path.substr(slash + 1);
    // Its parent is made in this level: the level goes into place first.
    if (inLevel.count(parent_of(path)) != 0) {
      const uint32_t placed = place();
      if (placed != 0) return placed;
    }
    HANDLE dir = kInvalidHandle;
    // A level the walk cannot pass, or one missing still, is the walk's to
    // make or refuse, file by file.
    if (m_walk.open(entry.parent, &dir) != 0) continue;
    FileStatus status;
    if (FileSystem::GetFileStatusAt(dir, entry.name, false, status) == 0) continue;
    entry.temp =
        widen_lib(base_name(dir_temp_name_for(narrow_lib(path), m_header.token, number.first)));
    FileStatus made;
    if (FileSystem::CreateDirectoryAt(dir, entry.temp, 0777) != 0) return kErrorPathNotFound;
    if (FileSystem::GetFileStatusAt(dir, entry.temp, false, made) != 0) return kErrorPathNotFound;
    noteMade(0, path, made);
    inLevel.insert(path);
    level.push_back(entry);
  }
  return place();
}

// Makes the missing levels beneath the root for the walk (see makeDirectory).
class Rollback::Maker : public DirectoryMaker {
 public:
  explicit Maker(Rollback& owner) : m_owner(owner) {}
  uint32_t makeDirectory(HANDLE parent, const WideString& name, const WideString& path,
                         FileStatus& made) override {
    return m_owner.makeDirectory(parent, name, path, made);
  }

 private:
  Rollback& m_owner;
};

uint32_t missing_levels(const WideString& root, std::vector<WideString>* missing,
                        Failure* failure) {
  missing->clear();
  for (WideString dir = without_trailing_slash(root); !dir.empty() && !isDiskRoot(dir);
       dir = parent_of(dir)) {
    FileStatus status;
    if (FileSystem::GetFileStatus(dir, true, status) == 0) {
      if (status.kind == kFileKindDirectory) return kErrorSuccess;
      if (failure != nullptr) *failure = failure_with(kErrorPathNotFound, ENOTDIR, dir);
      return kErrorPathNotFound;
    }
    missing->push_back(dir);
  }
  return 0;
}

uint32_t Rollback::openRoot() {
  if (m_walk.isOpen()) return 0;
  // The root and its missing parents lie where the user chose: made by
  // their paths, from the top down.
  std::vector<WideString> missing;
  if (missing_levels(m_rootDir, &missing, &m_treeFailure) != 0) return kErrorPathNotFound;
  for (size_t i = missing.size(); i-- > 0;) {
    FileStatus made;
    const uint32_t rc = makeDirectory(kInvalidHandle, missing[i], missing[i], made);
    if (rc != 0 && rc != kErrorAlreadyExists) {
      m_treeFailure = failure_of_call(kErrorPathNotFound, missing[i]);
      return kErrorPathNotFound;
    }
  }
  const uint32_t rc = m_walk.openBase(m_rootDir);
  return rc == 0 ? kErrorSuccess : stop_code(rc);
}

namespace {

// path beneath root split into its directory relative to root (*parent, ""
// for root itself) and its last component (*name). 0, or kErrorInvalidName
// when path is not beneath root, has a ".." component or names no entry.
uint32_t split_beneath(const WideString& root, const WideString& path, WideString* parent,
                       WideString* name) {
  if (root.empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0) {
    return kErrorInvalidName;
  }
  const WideString relative = path.substr(root.size());
  if (has_parent_component(relative)) return kErrorInvalidName;
  const size_t slash = relative.rfind(kSlash);
  *parent = slash == WideString::npos ? WideString() : relative.substr(0, slash);
  *name = slash == WideString::npos ? relative : relative.substr(slash + 1);
  if (name->empty() || *name == u".") return kErrorInvalidName;
  return 0;
}

}  // namespace

uint32_t status_beneath(TreeWalk& walk, const WideString& root, const WideString& path,
                        FileStatus& status) {
  WideString parent, name;
  uint32_t rc = split_beneath(root, path, &parent, &name);
  if (rc != 0) return rc;
  if (!walk.isOpen()) return kErrorFileNotFound;
  HANDLE dir = kInvalidHandle;
  rc = walk.open(parent, &dir);
  if (rc == kErrorFileNotFound || rc == kErrorCantResolveFilename) return rc;
  if (rc != 0) return stop_code(rc);
  return FileSystem::GetFileStatusAt(dir, name, false, status);
}

void statuses_beneath(TreeWalk& walk, const WideString& root, const std::vector<WideString>& paths,
                      size_t threads, std::vector<uint32_t>* rcs,
                      std::vector<FileStatus>* statuses) {
  rcs->assign(paths.size(), 0);
  statuses->assign(paths.size(), FileStatus());
  // The entries of each directory, in the order of paths.
  struct Group {
    WideString parent;
    std::vector<std::pair<size_t, WideString> > entries;
  };
  std::vector<Group> groups;
  std::map<WideString, size_t> groupOf;
  WideString parent, name;
  for (size_t i = 0; i < paths.size(); ++i) {
    uint32_t rc = split_beneath(root, paths[i], &parent, &name);
    if (rc == 0 && !walk.isOpen()) rc = kErrorFileNotFound;
    if (rc != 0) {
      (*rcs)[i] = rc;
      continue;
    }
    const size_t g = groupOf.insert(std::make_pair(parent, groups.size())).first->second;
    if (g == groups.size()) groups.push_back(Group{parent, {}});
    groups[g].entries.push_back(std::make_pair(i, name));
  }
  // Each directory opened here, through the walk, as its turn comes; its
  // entries read on a thread through a descriptor of its own (the walk's
  // moves on with the next directory), closed there once they are read.
  std::vector<HANDLE> dirs(groups.size(), kInvalidHandle);
  run_in_groups(
      groups.size(), threads,
      [&](size_t g) {
        HANDLE dir = kInvalidHandle;
        uint32_t rc = walk.open(groups[g].parent, &dir);
        if (rc != 0 && rc != kErrorFileNotFound && rc != kErrorCantResolveFilename) {
          rc = stop_code(rc);
        }
        if (rc == 0 && FileSystem::OpenDirectoryAt(dir, u".", false, dirs[g]) == 0) return true;
        // What status_beneath answers for every entry in it; or, with no
        // descriptor to be had, the entries read here, through the walk's.
        for (const auto& entry : groups[g].entries) {
          (*rcs)[entry.first] = rc != 0 ? rc
                                        : FileSystem::GetFileStatusAt(dir, entry.second, false,
                                                                      (*statuses)[entry.first]);
        }
        return false;
      },
      [&](size_t g) {
        for (const auto& entry : groups[g].entries) {
          (*rcs)[entry.first] =
              FileSystem::GetFileStatusAt(dirs[g], entry.second, false, (*statuses)[entry.first]);
        }
        FileSystem::CloseHandle(dirs[g]);
      });
}

uint32_t Rollback::openParent(const WideString& path, bool make, HANDLE* dir, WideString* name) {
  WideString parent;
  const uint32_t split = split_beneath(m_rootDir, path, &parent, name);
  if (split != 0) return split;
  if (make) {
    const uint32_t rc = openRoot();
    if (rc != 0) return rc;
  }
  if (!m_walk.isOpen()) return kErrorFileNotFound;
  Maker maker(*this);
  const uint32_t rc = m_walk.open(parent, dir, make ? &maker : nullptr);
  if (rc == 0 || rc == kErrorCantResolveFilename || !make) return rc;
  return stop_code(rc);
}

uint32_t Rollback::lookup(const WideString& path, FileStatus& status) {
  return status_beneath(m_walk, m_rootDir, path, status);
}

void Rollback::lookupAll(const std::vector<WideString>& paths, size_t threads,
                         std::vector<uint32_t>* rcs, std::vector<FileStatus>* statuses) {
  statuses_beneath(m_walk, m_rootDir, paths, threads, rcs, statuses);
}

void Rollback::planFile(uint64_t index, const WideString& path) {
  FileStatus status;
  const uint32_t rc = lookup(path, status);
  planFile(index, path, rc, status);
}

void Rollback::planFile(uint64_t index, const WideString& path, uint32_t known,
                        const FileStatus& knownStatus) {
  if ((m_journal == kInvalidHandle && !m_journalPending) || path.size() <= m_rootDir.size() ||
      path.compare(0, m_rootDir.size(), m_rootDir) != 0) {
    return;
  }
  // The directories it needs, from the top down, each once. Below the root
  // through the walk: a level the walk cannot pass (a link it does not
  // follow) stops the run when it gets there, and is planned as standing.
  std::vector<WideString> missing;
  const WideString rootDir = without_trailing_slash(m_rootDir);
  for (WideString dir = parent_of(path); !dir.empty() && !isDiskRoot(dir); dir = parent_of(dir)) {
    if (dir == m_lastDirectory) break;
    const std::string narrow = narrow_lib(dir);
    if (m_plannedDirs.count(narrow) != 0) break;
    if (dir.size() > rootDir.size()) {
      HANDLE handle = kInvalidHandle;
      if (m_walk.isOpen()) {
        const uint32_t rc = m_walk.open(dir.substr(m_rootDir.size()), &handle);
        if (rc == 0) m_lastDirectory = dir;
        if (rc != kErrorFileNotFound) break;
      }
    } else {
      FileStatus status;
      if (FileSystem::GetFileStatus(dir, true, status) == 0) {
        if (status.kind == kFileKindDirectory) m_lastDirectory = dir;
        break;
      }
    }
    missing.push_back(dir);
  }
  for (size_t i = missing.size(); i-- > 0;) {
    if (append(JournalRecord::kDirectory, m_directories, missing[i])) {
      m_plannedDirs.insert(std::make_pair(narrow_lib(missing[i]), m_directories++));
    }
  }
  const uint32_t rc = missing.empty() ? known : kErrorFileNotFound;
  if (rc == kErrorFileNotFound) {
    append(JournalRecord::kNewFile, index, path);
  } else if (rc == 0 && knownStatus.kind != kFileKindDirectory) {
    append(JournalRecord::kReplaced, index, path);
    // What the plan decided on: a version that changes after this is the
    // user's, and stays (changedSincePlan).
    if (m_planned.size() <= index) m_planned.resize(index + 1);
    m_planned[index] = std::make_pair(true, knownStatus);
  }
}

uint32_t Rollback::recordFile(JournalRecord::Kind kind, uint64_t index, const WideString& path) {
  if (index >= m_fileKinds.size() || m_fileKinds[index] != kind) {
    if (!append(kind, index, path)) return kErrorInvalidName;
  }
  return flush() == 0 ? kErrorSuccess : kErrorPathNotFound;
}

uint32_t Rollback::makeBackupDirectoryTree(const WideString& path) {
  WideString dir = without_trailing_slash(path);
  if (isDiskRoot(dir) || exists(dir)) return 0;
  uint32_t rc = makeBackupDirectoryTree(parent_of(dir));
  if (rc != 0) return rc;
  rc = FileSystem::CreatePrivateDirectory(dir);
  return rc == 0 || rc == kErrorAlreadyExists ? kErrorSuccess : kErrorPathNotFound;
}

uint32_t Rollback::createNewVersion(uint64_t index, const WideString& path, HANDLE* out) {
  HANDLE dir = kInvalidHandle;
  WideString temp;
  uint32_t rc = prepareWay(index, path, &dir, &temp);
  if (rc != 0) return rc;
  rc = FileSystem::CreateNewFileAt(dir, temp, kGenericWrite, 0660, *out);
  if (rc == kErrorFileNotFound) return kErrorPathNotFound;
  return rc;
}

uint32_t Rollback::prepareNewVersion(uint64_t index, const WideString& path, HANDLE* dir,
                                     WideString* temp, uint32_t* mode) {
  const uint32_t rc = prepareWay(index, path, dir, temp);
  if (rc != 0) return rc;
  *mode = keptMode(index, path);
  // The walk's descriptor again: the look at the old version moved it.
  WideString name;
  const uint32_t reopened = openParent(path, false, dir, &name);
  return reopened == 0 ? kErrorSuccess : stop_code(reopened);
}

uint32_t Rollback::openDirectoryOf(const WideString& path, HANDLE* dir) {
  WideString name;
  return openParent(path, false, dir, &name);
}

uint32_t Rollback::prepareWay(uint64_t index, const WideString& path, HANDLE* dirOut,
                              WideString* tempOut) {
  if (m_journal == kInvalidHandle && !m_journalPending) return kErrorPathNotFound;
  // The walk could go deeper than any name can reach; nothing else could
  // open such a file by its name, so none is made.
  const std::string narrow = narrow_lib(path);
  if (narrow.empty() || narrow.size() >= PATH_MAX) return kErrorPathNotFound;
  HANDLE dir = kInvalidHandle;
  WideString name;
  uint32_t rc = openParent(path, true, &dir, &name);
  if (rc != 0) return rc;
  if (index >= m_fileKinds.size() || m_fileKinds[index] == 0) {
    // Not planned: journalled now, on its own, before its temporary name.
    FileStatus status;
    rc = FileSystem::GetFileStatusAt(dir, name, false, status);
    if (rc != 0 && rc != kErrorFileNotFound) return kErrorPathNotFound;
    if (rc == 0 && status.kind == kFileKindDirectory) return kErrorInvalidParameter;
    rc = recordFile(rc == 0 ? JournalRecord::kReplaced : JournalRecord::kNewFile, index, path);
    if (rc != 0) return rc;
  }
  *dirOut = dir;
  *tempOut = widen_lib(base_name(temp_name_for(narrow_lib(path), m_header.token, index)));
  return 0;
}

uint32_t Rollback::keptMode(uint64_t index, const WideString& path) {
  // The new version keeps the old one's permission bits (those of the file a
  // link points to, where the link rule lets the walk follow it), without
  // set-user-ID and set-group-ID, which the system itself drops from a file
  // that is written to.
  HANDLE dir = kInvalidHandle;
  WideString name;
  if (!replaces(index) || openParent(path, false, &dir, &name) != 0) return kModeOfNewFile;
  FileStatus status, parent;
  if (FileSystem::GetFileStatusAt(dir, name, false, status) != 0) return kModeOfNewFile;
  if (status.kind == kFileKindLink && (FileSystem::GetHandleStatus(dir, parent) != 0 ||
                                       !may_follow_link(status, parent, effective_user()) ||
                                       FileSystem::GetFileStatusAt(dir, name, true, status) != 0)) {
    status.kind = kFileKindOther;
  }
  return status.kind == kFileKindRegular ? status.mode & 01777 : kModeOfNewFile;
}

uint32_t Rollback::finishNewVersion(uint64_t index, const WideString& path, HANDLE out) {
  uint32_t result = 0;
  const uint32_t mode = keptMode(index, path);
  if (mode != kModeOfNewFile) result = FileSystem::SetFileMode(out, mode);
  FileStatus made;
  if (result == 0) result = FileSystem::GetHandleStatus(out, made);
  if (result == 0) noteMade(index, path, made);
  // A close that fails may have lost written data (a network file system
  // reports it only here): that file must not replace anything.
  const uint32_t rc = FileSystem::CloseHandle(out);
  return result != 0 ? result : rc;
}

uint32_t Rollback::backUp(uint64_t index, const WideString& path, HANDLE dir,
                          const WideString& name) {
  FileStatus status;
  uint32_t rc = FileSystem::GetFileStatusAt(dir, name, false, status);
  // Gone meanwhile: the new version goes where nothing stands.
  if (rc == kErrorFileNotFound) return recordFile(JournalRecord::kNewFile, index, path);
  // Something may stand there that cannot be examined: never overwritten
  // without a backup.
  if (rc != 0) return kErrorPathNotFound;
  if (status.kind == kFileKindDirectory) return kErrorInvalidParameter;
  rc = recordFile(JournalRecord::kReplaced, index, path);
  if (rc != 0) return rc;

  const WideString kept = keptPathOf(index);
  // Invariant 2: a version in the backup is never replaced. One is kept for
  // this file already (the version that stood here when the run first
  // placed it): what stands there now must be this run's, and is replaced
  // without a backup.
  if (exists(kept)) return madeByThisRun(path, status) ? kErrorSuccess : kErrorPathNotFound;
  rc = makeBackupDirectoryTree(parent_of(kept));
  if (rc != 0) return failedIn(parent_of(kept), rc);
  rc = FileSystem::RenameFileAt(dir, name, kInvalidHandle, kept, true);
  if (rc == 0) {
    FileStatus moved;
    if (FileSystem::GetFileStatus(kept, false, moved) == 0) noteKept(index, path, moved);
    return 0;
  }
  if (rc == kErrorFileNotFound) return recordFile(JournalRecord::kNewFile, index, path);
  if (rc != kErrorNotSameDevice) return kErrorPathNotFound;

  // Another file system: a copy under a name of its own, synced; then the
  // journal says it is complete (K, with the original's identity), synced;
  // only then does the original go, and then the copy takes its place in the
  // backup. Until K is on disk a copy is no backup: the undo discards it,
  // and the original has not been touched.
  const WideString partial =
      m_backupDir + kPartialPrefix + string_uito(static_cast<uint32_t>(index), 10);
  rc = FileSystem::CopyFileAt(dir, name, kInvalidHandle, partial);
  FileStatus copied;
  if (rc == 0) rc = FileSystem::GetFileStatusAt(dir, name, false, copied);
  // The original replaced or written to while it was copied: the copy may
  // be of another file, or torn. It is no backup; the original stays, and
  // the run is undone.
  if (rc == 0 && (copied.inode != status.inode || copied.device != status.device ||
                  copied.changeSec != status.changeSec || copied.changeNsec != status.changeNsec)) {
    rc = kErrorPathNotFound;
  }
  if (rc == 0) {
    JournalRecord complete;
    complete.kind = JournalRecord::kCopied;
    complete.index = static_cast<uint32_t>(index);
    complete.path = narrow_lib(without_trailing_slash(path));
    set_identity(complete, status);
    m_records.push_back(complete);
    m_pending += encode_record(complete);
    rc = flush();
  }
  if (rc == 0) rc = FileSystem::DeleteFileAt(dir, name);
  if (rc == 0) rc = FileSystem::RenameFile(partial, kept);
  if (rc == 0) return 0;
  failedIn(m_backupDir, kErrorPathNotFound);
  // While the original still stands at its path, a copy is no backup, and
  // the undo must never put it back over the original.
  if (exists_at(dir, name) && exists(partial)) FileSystem::DeleteFile(partial);
  return kErrorPathNotFound;
}

bool older_than_kit(int64_t mtime, const _FILETIME& kitTime) {
  const _FILETIME installed = EpochToFileTime(static_cast<long>(mtime));
  if (installed.dwHighDateTime != kitTime.dwHighDateTime) {
    return installed.dwHighDateTime < kitTime.dwHighDateTime;
  }
  return installed.dwLowDateTime < kitTime.dwLowDateTime;
}

WideString Rollback::keptPathOf(uint64_t index) const {
  return m_backupDir + kBackupTreeName + kept_name_of(index);
}

WideString Rollback::keptNameOf(uint64_t index) const { return kept_name_of(index); }

uint32_t Rollback::openBackupDirectoryOf(const WideString& path, HANDLE* dir) {
  if (path.size() <= m_rootDir.size() || path.compare(0, m_rootDir.size(), m_rootDir) != 0) {
    return kErrorPathNotFound;
  }
  const WideString tree = without_trailing_slash(m_backupDir + kBackupTreeName);
  const uint32_t rc = makeBackupDirectoryTree(tree);
  if (rc != 0) return rc;
  return FileSystem::OpenDirectoryAt(kInvalidHandle, tree, false, *dir);
}

uint32_t Rollback::placeNewVersion(uint64_t index, const WideString& path, const _FILETIME& kitTime,
                                   Placed* placed, bool backedUp) {
  HANDLE dir = kInvalidHandle;
  WideString name;
  uint32_t rc = openParent(path, false, &dir, &name);
  if (rc != 0) return rc == kErrorCantResolveFilename ? rc : stop_code(rc);
  const WideString temp =
      widen_lib(base_name(temp_name_for(narrow_lib(path), m_header.token, index)));
  if (replaces(index) && !backedUp) {
    FileStatus standing;
    if (FileSystem::GetFileStatusAt(dir, name, false, standing) == 0 &&
        changedSincePlan(index, path, standing)) {
      // Saved anew since the plan (in place, or by a rename over it): the
      // user's, as new as can be; it stays, and the new version goes.
      FileSystem::DeleteFileAt(dir, temp);
      m_changedMeanwhile.push_back(path);
      *placed = kLeftAsItWas;
      return 0;
    }
    rc = backUp(index, path, dir, name);
    if (rc != 0) {
      FileSystem::DeleteFileAt(dir, temp);
      return rc;
    }
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Never over what appeared since the way was made.
    rc = FileSystem::RenameFileAt(dir, temp, dir, name, true);
    if (rc == 0) {
      *placed = replaces(index) ? kPlacedReplacing : kPlacedNew;
      return 0;
    }
    if (rc != kErrorAlreadyExists) break;
    FileStatus status;
    if (FileSystem::GetFileStatusAt(dir, name, false, status) != 0) continue;  // gone again
    if (status.kind == kFileKindDirectory) {
      FileSystem::DeleteFileAt(dir, temp);
      return kErrorInvalidParameter;
    }
    if (madeByThisRun(path, status)) {
      // The kit names the path twice: the later file wins, as it always did.
      rc = FileSystem::RenameFileAt(dir, temp, dir, name, false);
      if (rc == 0) *placed = replaces(index) ? kPlacedReplacing : kPlacedNew;
      if (rc == 0) return 0;
      break;
    }
    // Someone else's file: an installed version like any other. As new as
    // the kit's or newer, it stays.
    FileStatus target = status;
    FileStatus parent;
    if (status.kind == kFileKindLink &&
        (FileSystem::GetHandleStatus(dir, parent) != 0 ||
         !may_follow_link(status, parent, effective_user()) ||
         FileSystem::GetFileStatusAt(dir, name, true, target) != 0)) {
      target.kind = kFileKindOther;
    }
    if (target.kind == kFileKindRegular && !older_than_kit(target.mtime, kitTime)) {
      FileSystem::DeleteFileAt(dir, temp);
      *placed = kLeftAsItWas;
      return 0;
    }
    rc = backUp(index, path, dir, name);
    if (rc != 0) {
      FileSystem::DeleteFileAt(dir, temp);
      return rc;
    }
  }
  FileSystem::DeleteFileAt(dir, temp);
  return kErrorPathNotFound;
}

WideString Rollback::tempPathFor(uint64_t index, const WideString& path) const {
  return widen_lib(temp_name_for(narrow_lib(path), m_header.token, index));
}

uint32_t Rollback::rollback(uint32_t code) {
  m_walk.close();
  m_journalPending = false;
  if (m_backupDir.empty()) {
    m_lock.release();
    return code;
  }
  // The living run knows every record, also those not yet on disk: the
  // identities of what it made since its last flush among them.
  const uint32_t failures = undo_journal(m_header, m_records, m_backupDir, &m_undoReport);
  if (failures == 0) {
    finish_journal(m_rootDir, m_backupDir);
  } else {
    m_backupKept = true;  // invariant 7: the journal stays for the next start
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
  m_walk.close();
  if (m_journalPending) {
    // Nothing was changed: there is nothing to flush, and a journal is made
    // only to name the launcher files, so that a crash while they are
    // written is finished by the next start.
    if (launcherFiles.empty()) {
      m_journalPending = false;
      return 0;
    }
  } else if (m_backupDir.empty()) {
    return 0;
  } else {
    const uint32_t kept = keepWhatChangedInTheBackup();
    if (kept != 0) return kept;
    // The commit: once the installed files are on the disk, the journal
    // says so. From then on nothing undoes them, whatever is left of it.
    FileSystem::FlushVolume(existing_ancestor(m_rootDir));
  }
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

uint32_t Rollback::keepWhatChangedInTheBackup() {
  m_keptAtCommit = 0;
  uint32_t result = 0;
  for (const auto& entry : m_moved) {
    const WideString kept = keptPathOf(entry.first);
    const WideString& path = entry.second.first;
    const FileStatus& moved = entry.second.second;
    FileStatus now;
    if (FileSystem::GetFileStatus(kept, false, now) != 0) continue;
    if (now.changeSec == moved.changeSec && now.changeNsec == moved.changeNsec &&
        now.size == moved.size && now.mtime == moved.mtime) {
      continue;
    }
    // Written to since it was moved (an editor that had it open saved in
    // place): the commit would remove the user's save with the backup. It
    // goes back to its path instead of the new version, which is the run's
    // (the undo of a crash meanwhile puts it back all the same).
    HANDLE dir = kInvalidHandle;
    WideString name;
    FileStatus standing;
    if (!m_walk.isOpen()) m_walk.openBase(m_rootDir);
    result = openParent(path, false, &dir, &name) == 0 ? kErrorSuccess : kErrorPathNotFound;
    const uint32_t rc =
        result == 0 ? FileSystem::GetFileStatusAt(dir, name, false, standing) : result;
    if (rc == 0 && !madeByThisRun(path, standing)) result = kErrorPathNotFound;
    if (result == 0 && rc == 0 && FileSystem::DeleteFileAt(dir, name) != 0) {
      result = kErrorPathNotFound;
    }
    if (result == 0 && FileSystem::RenameFileAt(kInvalidHandle, kept, dir, name, true) != 0) {
      result = kErrorPathNotFound;
    }
    if (result != 0) break;
    m_changedMeanwhile.push_back(path);
    ++m_keptAtCommit;
  }
  m_walk.close();
  return result;
}

void Rollback::finishCommitted() {
  if (!m_backupDir.empty()) {
    finish_journal(m_rootDir, m_backupDir);
    closeJournal();
  }
  m_lock.release();
}
