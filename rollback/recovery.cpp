// Recovery of abandoned installations. A backup directory qxstpN in the
// journal folder is, by what it holds:
//   - a journal that a living run has locked: left alone;
//   - a journal no process holds (its run died): undone, then removed as a
//     finished run removes it; when a kept version cannot go back, journal
//     and backup stay, and the next start tries again;
//   - no journal: a run that had finished (the journal goes first, then the
//     backup tree) or one that died making it: removed, but only under the
//     journal folder's lock, which every run holds from the making of its
//     backup directory until its journal is locked (JournalFolderLock): a
//     living run's directory is never taken for one of these.
// A journal that was made but never written (empty, all zeros, its header
// cut short) cannot have been acted on: the header is synced before the
// first change; it is removed, unless a backup tree stands beside it, which
// cannot be without a header. Any other journal that cannot be read (a
// damaged header, a format this version does not know) or that names paths
// the undo refuses is never removed: it stays with its backup, the start
// says which it is and what to do, and the directory it names takes no
// installation while it stands. A journal file that is not
// this user's, and a journal folder that someone else could write to, are
// never acted on: what they name could have been put there to steer the
// undo; the start reports them instead. A journal folder or a journal that
// cannot be opened for want of a descriptor counts as not undone: an
// installation into its directory waits for a start with room.
#include "rollback/recovery.h"

#include <unistd.h>

#include <cerrno>

#include "launcher_config/starter.h"
#include "platform/file_finder.h"
#include "platform/file_system.h"
#include "platform/state_dir.h"
#include "rollback/journal_file.h"
#include "rollback/rollback.h"

namespace {

typedef std::vector<RecoveredInstallation, nuke::Allocator<RecoveredInstallation> > Results;

enum Outcome {
  kLeftAlone,
  kRemoved,
  kUndone,
  kKept,
  kBusy,
  kUntrusted,
  kRolledForward,
  kRefused,       // stays, not acted on; blocks its directory
  kNoDescriptor,  // the journal could not be opened for want of a descriptor
};

// The names in folder that start with prefix, read before anything changes.
// *listed (may be null) false when the folder could not even be looked into
// for want of a descriptor: what it holds is unknown.
std::vector<WideString> entries(const WideString& folder, const WideString& prefix,
                                bool* listed = nullptr) {
  std::vector<WideString> names;
  FileFinder finder;
  for (bool found = finder.reset(folder + prefix + u"*"); found; found = finder.next()) {
    names.push_back(finder.name());
  }
  if (listed != nullptr) *listed = finder.openError() != EMFILE && finder.openError() != ENFILE;
  return names;
}

bool read_all(HANDLE handle, std::string& bytes) {
  bytes.clear();
  char buffer[65536];
  for (;;) {
    uint32_t got = 0;
    if (FileSystem::ReadFile(handle, buffer, sizeof buffer, &got, nullptr) != 0) return false;
    bytes.append(buffer, got);
    if (got < sizeof buffer) return true;
  }
}

// Whether a journal's root is the directory `root` (the same lock).
bool same_root(const TemplateDir& root, const std::string& journalRoot) {
  return DirectoryLock::keyOf(root) ==
         DirectoryLock::keyOf(TemplateDir::absolute(widen_lib(journalRoot)));
}

// One backup directory. `onlyRoot`: the caller holds this root's lock and
// wants only its journals; otherwise each journal's root lock is taken here.
Outcome recover_one(const WideString& folder, const WideString& name, const TemplateDir* onlyRoot,
                    RecoveredInstallation& result) {
  // Examined and removed by its name without "/": a link standing there is
  // never followed (with the "/", the status and the removal would be of
  // whatever it points to).
  const WideString dir = folder + name;
  const WideString backupDir = dir + u"/";
  result.backupDir = backupDir;
  result.undone = false;
  FileStatus dirStatus;
  if (FileSystem::GetFileStatus(dir, false, dirStatus) != 0 ||
      dirStatus.kind != kFileKindDirectory || dirStatus.owner != getuid()) {
    return kLeftAlone;
  }
  const WideString journal = backupDir + kJournalName;
  HANDLE handle = kInvalidHandle;
  uint32_t rc = FileSystem::CreateFile(journal, kGenericRead, 0, kOpenExisting, handle);
  if (rc == kErrorFileNotFound) {
    // What a finished run left, or a living run's directory whose journal
    // is still to be made: only the folder's lock tells them apart.
    JournalFolderLock judging;
    FileStatus made;
    if (!judging.tryExclusive(folder) || FileSystem::GetFileStatus(journal, false, made) == 0) {
      return kLeftAlone;
    }
    FileSystem::RemoveDirectory(dir);
    return kRemoved;
  }
  // A journal that cannot be opened for want of a descriptor may be this
  // directory's: not undone, so nothing may be installed over it.
  if (rc == kErrorTooManyOpenFiles) return kNoDescriptor;
  if (rc != 0) return kLeftAlone;
  // The header never changes once written: read without the lock, it tells
  // whose journal this is.
  std::string bytes;
  JournalHeader header;
  std::vector<JournalRecord> records;
  JournalRead read = kJournalDamaged;
  const bool whole = read_all(handle, bytes);
  decode_journal(bytes, header, records, &read);
  // The directory it names, where its header says one (also one refused).
  const bool namesDir = whole && (read == kJournalRead || read == kJournalRefused);
  if (onlyRoot != nullptr && namesDir && !same_root(*onlyRoot, header.root)) {
    FileSystem::CloseHandle(handle);
    return kLeftAlone;
  }
  FileStatus opened, named;
  if (FileSystem::GetHandleStatus(handle, opened) == 0 &&
      (opened.owner != getuid() || opened.kind != kFileKindRegular)) {
    FileSystem::CloseHandle(handle);
    result.root = namesDir ? widen_lib(header.root) : WideString();
    result.untrusted = true;
    return kUntrusted;
  }
  if (FileSystem::LockFile(handle) != 0 || FileSystem::GetHandleStatus(handle, opened) != 0 ||
      FileSystem::GetFileStatus(journal, false, named) != 0 || opened.inode != named.inode ||
      opened.device != named.device) {
    // A living run holds it, or it was finished between the open and the
    // lock. Of a directory whose lock the caller holds, no run can be alive:
    // another start is undoing it, and the caller must not go on meanwhile.
    FileSystem::CloseHandle(handle);
    return onlyRoot != nullptr && namesDir ? kBusy : kLeftAlone;
  }
  // Read again under the lock: only now is it complete.
  if (FileSystem::SetFilePointer(handle, 0, nullptr, kFileBegin) != 0 || !read_all(handle, bytes)) {
    FileSystem::CloseHandle(handle);
    return onlyRoot != nullptr && namesDir ? kBusy : kLeftAlone;
  }
  decode_journal(bytes, header, records, &read);
  const bool backupStands =
      FileSystem::GetFileStatus(backupDir + kBackupTreeDir, false, named) == 0;
  if (read == kJournalUnbegun && !backupStands) {
    // Made, never written: nothing was changed. While a run is making a
    // journal this may be that one, between its making and its lock: it
    // stays for a later start.
    JournalFolderLock judging;
    if (judging.tryExclusive(folder)) {
      FileSystem::DeleteFile(journal);
      FileSystem::RemoveDirectory(dir);
    }
    FileSystem::CloseHandle(handle);
    return judging.held() ? kRemoved : kLeftAlone;
  }
  if (read != kJournalRead) {
    // Nothing is acted on, nothing removed: what it kept may be the only
    // copy of a user's file, and what it would undo cannot be trusted. A
    // journal that names its directory blocks that one; one that names none
    // blocks none (no directory can be told), and is said at every start.
    FileSystem::CloseHandle(handle);
    const bool names = read == kJournalRefused;
    if (onlyRoot != nullptr && !(names && same_root(*onlyRoot, header.root))) {
      return kLeftAlone;
    }
    result.root = names ? widen_lib(header.root) : WideString();
    result.refused = true;
    return kRefused;
  }
  if (onlyRoot != nullptr && !same_root(*onlyRoot, header.root)) {
    FileSystem::CloseHandle(handle);
    return kLeftAlone;
  }
  if (overlaps_state_dir(TemplateDir::absolute(widen_lib(header.root)), folder)) {
    // Its undo would act among the journals and kept versions themselves.
    FileSystem::CloseHandle(handle);
    result.root = widen_lib(header.root);
    result.refused = true;
    return kRefused;
  }
  result.root = widen_lib(header.root);

  DirectoryLock lock;
  if (onlyRoot == nullptr && lock.acquire(folder, TemplateDir::absolute(result.root)) != 0) {
    // A living installer works in that directory; it undoes this journal
    // itself before it changes anything.
    FileSystem::CloseHandle(handle);
    return kLeftAlone;
  }

  // A run that had committed: nothing is undone. Its recording in the
  // launcher's files is finished (each step can be made again: a file that
  // records the directory already is left alone); then what is left of it
  // goes. Only a roll forward is worth telling.
  for (const JournalRecord& record : records) {
    if (record.kind != JournalRecord::kCommitted) continue;
    const WideString dir = TemplateDir::absolute(result.root).recorded();
    for (const JournalRecord& launcher : records) {
      if (launcher.kind != JournalRecord::kLauncher) continue;
      const WideString file = widen_lib(launcher.path);
      if (file.empty()) continue;
      // A file the run had written already changes no more: nothing to tell.
      ConfigWriteFailure why;
      bool changed = false;
      if (record_template_dir(file, dir, &changed, &why, header.token) == 0) {
        if (!changed) continue;
        result.rolledForward = true;
        result.recordedIn.push_back(file);
      } else if (result.notRecordedIn.empty()) {
        result.rolledForward = true;
        result.notRecordedIn = why.path.empty() ? file : why.path;
        result.notRecordedErrno = why.errnum;
      }
    }
    finish_journal(result.root, backupDir);
    FileSystem::CloseHandle(handle);
    return result.rolledForward ? kRolledForward : kRemoved;
  }
  UndoReport report;
  const uint32_t failures = undo_journal(header, records, backupDir, &report);
  result.left = report.m_left;
  result.removed = report.m_removed;
  result.putBack = report.m_putBack;
  Outcome outcome = kKept;
  if (failures == 0) {
    finish_journal(result.root, backupDir);
    result.undone = true;
    outcome = kUndone;
  }
  FileSystem::CloseHandle(handle);
  return outcome;
}

// *left: 0 when every journal of the folder (of onlyRoot, when given) is
// gone, kErrorSharingViolation when one stays, kErrorTooManyOpenFiles when
// the folder or a journal could not be opened for want of a descriptor.
// `blocking`, when given, is the first journal that stays (kept, busy or
// refused).
Results recover(const WideString& folder, const TemplateDir* onlyRoot, uint32_t* left,
                RecoveredInstallation* blocking = nullptr) {
  Results results;
  *left = 0;
  bool blocked = false;
  if (folder.empty()) return results;
  bool listed = true;
  const std::vector<WideString> names = entries(folder, kBackupPrefix, &listed);
  if (!listed) *left = kErrorTooManyOpenFiles;
  for (const WideString& name : names) {
    RecoveredInstallation result;
    Outcome outcome = recover_one(folder, name, onlyRoot, result);
    if (outcome == kNoDescriptor) *left = kErrorTooManyOpenFiles;
    if (outcome == kKept || outcome == kBusy || outcome == kRefused) {
      if (!blocked && blocking != nullptr) *blocking = result;
      blocked = true;
      if (*left == 0) *left = kErrorSharingViolation;
    }
    if (outcome == kUndone || outcome == kKept || outcome == kUntrusted ||
        outcome == kRolledForward || outcome == kRefused) {
      results.push_back(result);
    }
  }
  if (onlyRoot == nullptr) {
    // Lock files of runs that died: taken and removed; held ones stay.
    for (const WideString& name : entries(folder, u"lock-")) {
      HANDLE handle = kInvalidHandle;
      const WideString path = folder + name;
      if (FileSystem::CreateFile(path, kGenericRead, 0, kOpenExisting, handle) != 0) continue;
      FileStatus opened, named;
      if (FileSystem::LockFile(handle) == 0 && FileSystem::GetHandleStatus(handle, opened) == 0 &&
          FileSystem::GetFileStatus(path, false, named) == 0 && opened.inode == named.inode) {
        FileSystem::DeleteFile(path);
      }
      FileSystem::CloseHandle(handle);
    }
  }
  return results;
}

}  // namespace

Results recover_abandoned_installations() {
  const WideString folder = user_state_dir();
  uint32_t left = 0;
  FileStatus status;
  // Nothing was ever installed by this user: nothing to make or look at.
  if (folder.empty() || FileSystem::GetFileStatus(folder, false, status) != 0) return Results();
  if (status.kind != kFileKindDirectory || status.owner != getuid()) return Results();
  if ((status.mode & 022) != 0) {
    // Anyone who can write here could have planted a journal.
    RecoveredInstallation result;
    result.backupDir = folder;
    result.undone = false;
    result.untrusted = true;
    return Results(1, result);
  }
  return recover(folder, nullptr, &left);
}

uint32_t recover_installations_into(const WideString& folder, const TemplateDir& root,
                                    RecoveredInstallation* blocking) {
  uint32_t left = 0;
  recover(folder, &root, &left, blocking);
  return left;
}
