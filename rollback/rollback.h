// The rollback journal of one installation, kept on disk and written ahead:
// before a change is made to the template directory, the record that lets it
// be undone is in the journal file and synced. Replaced files are moved into
// the backup tree beside the journal, in the user's state directory; the
// undo runs the journal backwards, in the living run (rollback) exactly as in
// a later start that finds the journal abandoned (recovery.h). One thread
// uses a journal; the run holds the template directory's lock throughout.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/text_utils.h"
#include "rollback/journal_file.h"

// The lock of the installations into one template directory: a lock file in
// the journal folder named for the directory's canonical path, held (flock)
// from before the first change until the journal is gone.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock() { release(); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // 0 taken; 32 another living process holds it; 3 no lock file can be made.
  uint32_t acquire(const WideString& folder, const WideString& root);
  // Removes the lock file and lets the lock go. Nothing when not held.
  void release();
  bool held() const { return m_handle != kInvalidHandle; }

  // The lock file of root in folder: "lock-" and 16 hexadecimal digits.
  static WideString pathFor(const WideString& folder, const WideString& root);

 private:
  HANDLE m_handle = kInvalidHandle;
  WideString m_path;
};

// Undoes an installation from its journal, last record first; every step is
// tried whatever fails before it, and each step can be made again (an undo
// that was cut short is simply run once more). Returns how many kept
// versions could not be put back; 0 means the template directory is as it
// was before the installation.
uint32_t undo_journal(const JournalHeader& header, const std::vector<JournalRecord>& records,
                      const WideString& backupDir);

// The end of a journal whose installation is complete or undone: the
// template directory's file system is flushed, the journal removed (and its
// removal flushed), then the backup tree. rootDir may no longer exist.
void finish_journal(const WideString& rootDir, const WideString& backupDir);

// The temporary name under which file `index` of the kit is written before
// it is renamed to `path`: in the same directory, hidden, with the journal's
// token. Narrow (operating-system) bytes in and out.
std::string temp_name_for(const std::string& path, const std::string& token, uint64_t index);

class Rollback {
 public:
  Rollback() = default;
  // A journal neither stopped nor rolled back stays on disk for recovery.
  ~Rollback();
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;

  // Takes the lock of root (ending in "/"), undoes any abandoned journal of
  // root, creates the backup directory (qxstpN, mode 0700, a fresh name) with
  // its journal, and syncs both. 0; 32 when another living installer holds
  // root or an earlier installation into it could not be undone; 3 when no
  // backup directory or journal could be made. An empty root journals nothing.
  uint32_t start(const WideString& root);

  // Journals ahead that file `index` of the kit is to be installed at path,
  // with the directories it needs; nothing changes on disk but the journal,
  // and the records are written only by the next flush or change. Records of
  // changes that are never made undo nothing, so planning is always safe.
  void planFile(uint64_t index, const WideString& path);
  // The same with the path's status (links not followed) read by the caller:
  // `rc` is what GetFileStatus answered, `status` valid when it is 0.
  void planFile(uint64_t index, const WideString& path, uint32_t rc, const FileStatus& status);
  // Writes and syncs the records not yet on disk. 0 or the facade's code.
  uint32_t flush();

  // Makes way for the new version of file `index` at path (inside the root):
  // the version standing there goes into the backup tree (a rename within
  // one file system). 0 when the way is made; *mode is then the permission
  // bits the new version keeps, or kModeOfNewFile where nothing stood. Else:
  //   3   the file is there but could not be backed up (or examined);
  //   87  a directory stands at path;
  //   123 path is outside the root or has a ".." component.
  // The journal names the change (and the temporary name) before it happens.
  uint32_t storeRBFile(uint64_t index, const WideString& path, uint32_t* mode);
  // Creates path with its missing parents, one level at a time, each
  // journalled before it is made. A level that stood already, or that
  // someone else made meanwhile, is not ours. 0, or 3.
  uint32_t makeDirectoryTree(const WideString& path);
  // True when the journal says file `index` replaces a kept version (false:
  // it goes where nothing stood).
  bool replaces(uint64_t index) const {
    return index < m_fileKinds.size() && m_fileKinds[index] == JournalRecord::kReplaced;
  }
  // The temporary name of file `index` at path (see temp_name_for).
  WideString tempPathFor(uint64_t index, const WideString& path) const;

  // Undoes the installation, removes the journal and returns code. When a
  // kept version cannot go back, the journal and the backup stay where they
  // are (backupKept()), for the next start to try again.
  uint32_t rollback(uint32_t code);
  // Keeps the installation: flushes it, writes the journal's commit record,
  // then removes the journal and the backup. 0; otherwise the commit could
  // not be written and the run must be rolled back.
  uint32_t stop();
  // stop() in two steps, for a run that records the template directory in
  // the launcher's files: commit() writes one launcher record per file
  // together with the commit record (one write, one sync) and keeps the
  // journal and the lock; the caller then writes the launcher files and
  // calls finishCommitted(), which removes the journal and the backup. A
  // crash in between is finished by the next start (recovery.h). 0, or as
  // stop() when the commit could not be written.
  uint32_t commit(const std::vector<WideString>& launcherFiles);
  void finishCommitted();

  const WideString& rootDir() const { return m_rootDir; }
  // The journal's token: the run's temporary names carry it.
  const std::string& token() const { return m_header.token; }
  // <state>/vornsetup/qxstpN/; empty before start or without a root.
  const WideString& backupDir() const { return m_backupDir; }
  bool backupKept() const { return m_backupKept; }
  // Where in the state directory the run failed (the journal folder, the
  // backup directory, the journal) and the system's reason (0 when none is
  // known); empty when no failure of the journal's own stopped it.
  const WideString& failedIn() const { return m_failedIn; }
  int failedErrno() const { return m_failedErrno; }
  const std::vector<JournalRecord>& records() const { return m_records; }

 private:
  // Appends a record (written at the next flush). False for a path the
  // locale cannot name.
  bool append(JournalRecord::Kind kind, uint64_t index, const WideString& path);
  // Makes sure the file's record says `kind`; a change of mind is written
  // and synced at once.
  uint32_t recordFile(JournalRecord::Kind kind, uint64_t index, const WideString& path);
  uint32_t makeBackupDirectoryTree(const WideString& path);
  void closeJournal();

  WideString m_rootDir;
  WideString m_backupDir;
  JournalHeader m_header;
  HANDLE m_journal = kInvalidHandle;
  DirectoryLock m_lock;
  std::vector<JournalRecord> m_records;
  std::string m_pending;  // encoded records not yet written
  std::set<std::string> m_plannedDirs;
  // The directory last seen standing (or made) by this run: the kit's files
  // come directory by directory, so its status is read once, not per file.
  WideString m_lastDirectory;
  std::vector<char> m_fileKinds;  // by kit index: the kind last journalled, 0 none
  bool m_backupKept = false;
  WideString m_failedIn;
  int m_failedErrno = 0;
  // Notes a failure in the state directory at path; returns code.
  uint32_t failedIn(const WideString& path, uint32_t code);
};
