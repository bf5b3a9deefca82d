// The rollback journal of one installation, kept on disk and written ahead:
// before a change is made to the template directory, the record that lets it
// be undone is in the journal file and synced. Replaced files are moved into
// the backup tree beside the journal, in the user's state directory; the
// undo runs the journal backwards, in the living run (rollback) exactly as in
// a later start that finds the journal abandoned (recovery.h). Beneath the
// template directory every step is relative to a directory descriptor, by
// the link rule of platform/tree_walk.h, and the undo touches only what the
// run made (the identity rule in rollback.cpp). One thread uses a journal;
// the run holds the template directory's lock throughout.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/template_dir.h"
#include "platform/text_utils.h"
#include "platform/tree_owner.h"
#include "platform/tree_walk.h"
#include "rollback/journal_file.h"

// The lock of the installations into one template directory: a lock file in
// the journal folder named for the directory's identity, however it is
// spelled or reached (a link, a bind mount), held (flock) from before the
// first change until the journal is gone. The identity is that of the
// directory's nearest level that stands (device and inode) with the
// resolved rest of its path: a directory still to be made is named through
// the level above it that stands. Once the run has made the directory, a
// second installer names it by the directory itself, another lock file; it
// is refused all the same, because the run made nothing before its journal
// was on disk and locked, and the second, under its own lock, finds that
// journal of the same directory before it changes anything.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock() { release(); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // 0 taken; kErrorSharingViolation another living process holds it;
  // kErrorPathNotFound no lock file can be made.
  uint32_t acquire(const WideString& folder, const TemplateDir& root);
  // Removes the lock file and lets the lock go. Nothing when not held.
  void release();
  bool held() const { return m_handle != kInvalidHandle; }

  // What names the directory for its lock: the identity of its nearest level
  // that stands now and the rest of its resolved path. Reads the disk.
  static WideString keyOf(const TemplateDir& root);
  // The lock file of the key in folder: "lock-" and 16 hexadecimal digits
  // of the key.
  static WideString pathFor(const WideString& folder, const WideString& key);
  static WideString pathFor(const WideString& folder, const TemplateDir& root) {
    return pathFor(folder, keyOf(root));
  }

 private:
  HANDLE m_handle = kInvalidHandle;
  WideString m_path;
};

// The journal folder's own lock (flock of the folder itself), which tells a
// backup directory being made from one left behind: a run holds it shared
// from before it makes its backup directory until that directory's journal
// is on disk and locked; a start holds it exclusively while it judges and
// removes a backup directory without a journal (or with one never written),
// and leaves such a directory alone while any run holds it. Without it, a
// start could take another run's directory, made a moment before its
// journal, for one left behind, and remove it under that run.
class JournalFolderLock {
 public:
  JournalFolderLock() = default;
  ~JournalFolderLock() { release(); }
  JournalFolderLock(const JournalFolderLock&) = delete;
  JournalFolderLock& operator=(const JournalFolderLock&) = delete;

  // Shared, waiting while a start holds it exclusively (only for the removal
  // of a directory). 0, or the facade's code (nothing held).
  uint32_t share(const WideString& folder);
  // Exclusive, never waiting: true taken; false a run is making a journal.
  bool tryExclusive(const WideString& folder);
  void release();
  bool held() const { return m_handle != kInvalidHandle; }

 private:
  HANDLE m_handle = kInvalidHandle;
};

// What an undo left as it was, and why: entries at recorded paths that the
// run did not make (someone else put them there), and records it did not act
// on (outside the template directory, or reached only through a link the
// walk does not follow). Paths as the journal names them.
struct UndoReport {
  std::vector<WideString> m_left;
  // What the undo itself did: files the run had installed that it removed,
  // and kept versions it put back in their place.
  uint64_t m_removed = 0;
  uint64_t m_putBack = 0;
};

// The device number of the template directory's file system when the
// journal was made (`then`) and at the undo (`now`, of its nearest level that
// stands); known false when either cannot be told.
struct RootDevices {
  bool known = false;
  uint64_t then = 0;
  uint64_t now = 0;
};
// The identity rule's one comparison: whether the entry with `status` is the
// one whose identity `made` (an I or K record) journalled. The inode must be
// the same and, where the journal holds one, the birth time; the device
// number must be too, unless the template directory's file system now has
// another (a reboot numbered the disks anew): then what was on that file
// system must be on it still.
bool same_identity(const JournalRecord& made, const FileStatus& status, const RootDevices& root);
// Where a journal's backup keeps the old version that its R record
// `record` replaced: "files/" and the record's index as eight hexadecimal
// digits (a short name of fixed length, so that no kept version's path is
// ever longer than the template path it belongs at; the journal's R record
// maps the one to the other). An earlier version's journal kept it under
// its path below the directory. Empty when it cannot be named.
WideString kept_version_of(const JournalHeader& header, const WideString& backupDir,
                           const JournalRecord& record);
// RootDevices for undoing the journal with `header` and `records` now.
RootDevices root_devices_of(const JournalHeader& header, const std::vector<JournalRecord>& records);

// Undoes an installation from its journal, last record first; every step is
// tried whatever fails before it, and each step can be made again (an undo
// that was cut short is simply run once more). Only what the run made or
// moved is removed or put back (see the identity rule in rollback.cpp);
// whatever else stands at a recorded path stays and is listed in `report`
// (may be null). Returns how many kept versions could not be put back, and
// entries it could not reach for want of a descriptor (the limit of open
// files); 0 means the template directory is as it was before the
// installation, apart from what the report lists.
uint32_t undo_journal(const JournalHeader& header, const std::vector<JournalRecord>& records,
                      const WideString& backupDir, UndoReport* report = nullptr);

// The end of a journal whose installation is complete or undone: the
// template directory's file system is flushed, the journal removed (and its
// removal flushed), then the backup tree. rootDir may no longer exist.
void finish_journal(const WideString& rootDir, const WideString& backupDir);

// The temporary name under which file `index` of the kit is written before
// it is renamed to `path`: in the same directory, hidden, with the journal's
// token. Narrow (operating-system) bytes in and out.
std::string temp_name_for(const std::string& path, const std::string& token, uint64_t index);
// The name under which directory number `index` of the run (its D record's
// index) is made before it is renamed to `path`: as temp_name_for, with "d"
// before the index.
std::string dir_temp_name_for(const std::string& path, const std::string& token, uint64_t index);
// The name under which the undo copies a kept version back across file
// systems before renaming it to `path`: as temp_name_for, with "u" before
// the index. The journal's token and index name it, so an undo cut short
// finds and removes it.
std::string undo_temp_name_for(const std::string& path, const std::string& token, uint64_t index);

// True when an installed version with modification time `mtime` (whole
// seconds) is strictly older than the kit's file: the newer-or-older rule.
bool older_than_kit(int64_t mtime, const _FILETIME& kitTime);

// The status of path (links not followed at its end) read beneath root
// (absolute, without "." components, ending in "/") through `walk`, open on
// root, or closed where root does not exist yet. Only reads. 0 and status;
// kErrorFileNotFound nothing stands there, or a level of its directory is
// missing (an installation makes it); kErrorCantResolveFilename a link on the
// way that the walk does not follow (walk.refusal() names it);
// kErrorInvalidName path is not beneath root or has a ".." component;
// kErrorPathNotFound a level is not a directory, or cannot be opened;
// kErrorTooManyOpenFiles no descriptor to be had on the way; else
// GetFileStatusAt's code for the entry itself.
uint32_t status_beneath(TreeWalk& walk, const WideString& root, const WideString& path,
                        FileStatus& status);
// status_beneath for each of paths, with the same answers in (*rcs)[i] and
// (*statuses)[i]: the directories are opened here, one after the other, and
// the entries read in them on up to `threads` threads, one directory per
// thread, through a descriptor of its own that is closed once they are read
// (at most 2 * threads at once, however many directories); where none is to
// be had, through the walk's, here. Still one read per entry.
void statuses_beneath(TreeWalk& walk, const WideString& root, const std::vector<WideString>& paths,
                      size_t threads, std::vector<uint32_t>* rcs,
                      std::vector<FileStatus>* statuses);
// The levels of root (absolute) that do not exist yet, deepest first: 0 with
// them in *missing; kErrorPathNotFound when the nearest level that exists
// (links followed) is not a directory, so that root cannot be made, with
// *failure (when given) at that level.
uint32_t missing_levels(const WideString& root, std::vector<WideString>* missing,
                        Failure* failure = nullptr);

class Rollback {
 public:
  Rollback() = default;
  // A journal neither stopped nor rolled back stays on disk for recovery.
  ~Rollback();
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;

  // Takes the lock of root (rootDir() is then root.root(), the spelling
  // every path below it must use), undoes any abandoned journal of
  // root, creates the backup directory (qxstpN, mode 0700, a fresh name) with
  // its journal, and syncs both. 0; kErrorSharingViolation when another
  // living installer holds root or an earlier installation into it could not
  // be undone; kErrorTooManyOpenFiles when the journal folder or a journal
  // in it could not be opened for want of a descriptor (an abandoned journal
  // of root may stand there); kErrorPathNotFound when no backup directory or
  // journal could be made, or root cannot be named in this locale. An empty
  // root journals nothing.
  uint32_t start(const TemplateDir& root);
  // Set before start(): start() takes the lock and undoes what is abandoned,
  // but the backup directory and its journal are made (as start() would)
  // only by the first flush that has records to write. A run that finds
  // every file installed then changes nothing, writes nothing and syncs
  // nothing; commit() of such a run with no launcher file to name is 0 at
  // once. A journal that cannot be made fails that flush with 3.
  void setJournalOnDemand(bool onDemand) { m_journalOnDemand = onDemand; }
  // Whether this run's journal is on disk (made, and not yet removed).
  bool journalMade() const { return !m_backupDir.empty(); }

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

  // status_beneath the root through the run's walk.
  uint32_t lookup(const WideString& path, FileStatus& status);
  // The same for many paths at once (statuses_beneath).
  void lookupAll(const std::vector<WideString>& paths, size_t threads, std::vector<uint32_t>* rcs,
                 std::vector<FileStatus>* statuses);

  // The three steps of file `index` at path (inside the root), in this order
  // for a batch: every new version is written first (create, write, finish),
  // then one flush puts their identities on disk, then each is placed.
  //
  // Opens a new file for the new version at its temporary name, in the
  // directory of path, whose missing levels are made (each journalled
  // before it is made). 0 and *out (the caller writes it, then hands it to
  // finishNewVersion); kErrorPathNotFound no directory; kErrorInvalidParameter a directory stands
  // at path; kErrorTooManyOpenFiles no descriptor to be had on the way (the limit of open
  // files; every step below answers so too); kErrorInvalidName path outside the root or with a
  // ".." component;
  // kErrorCantResolveFilename a link on the way that is not followed; kErrorAlreadyExists the
  // temporary name is taken; else the facade's code. A file that was not planned is journalled here
  // first.
  uint32_t createNewVersion(uint64_t index, const WideString& path, HANDLE* out);
  // Gives the new version the permission bits of the version it replaces,
  // journals its identity (written by the next flush) and closes it. 0, or
  // the failing step's code (the handle is closed either way).
  uint32_t finishNewVersion(uint64_t index, const WideString& path, HANDLE out);
  // createNewVersion without the create, for a caller that makes the file
  // itself (on another thread): the directory made and an unplanned file
  // journalled as there; 0 with *dir (the walk's, valid until this journal's
  // next step), *temp the temporary's name in it, and *mode the permission
  // bits finishNewVersion would give it (kModeOfNewFile: a new file's). The
  // caller writes the file, then hands its identity to noteNewVersion.
  uint32_t prepareNewVersion(uint64_t index, const WideString& path, HANDLE* dir, WideString* temp,
                             uint32_t* mode);
  // Journals the identity of a new version made after prepareNewVersion
  // (written by the next flush).
  void noteNewVersion(uint64_t index, const WideString& path, const FileStatus& made) {
    noteMade(index, path, made);
  }
  // Makes the planned directories that `files` need and that are still
  // missing beneath the root, as the walk would make each (D on disk, made
  // under the run's name, I on disk, renamed into place never over anything),
  // but level by level with one sync for the identities of a whole level.
  // 0; 3 one could not be made (the run stops, as when the walk makes it), 4 for want of a
  // descriptor.
  uint32_t makePlannedDirectories(const std::vector<WideString>& files);
  // The directory of path beneath the root as placeNewVersion reaches it:
  // 0 and *dir (the walk's, valid until the next step); else its code.
  uint32_t openDirectoryOf(const WideString& path, HANDLE* dir);
  enum Placed { kPlacedNew, kPlacedReplacing, kLeftAsItWas };
  // Puts the written new version at path: a version standing there goes to
  // the backup tree first (a rename within one file system, else a copy);
  // the new one never replaces anything that appeared meanwhile: that is an
  // installed version like any other, replaced only when older than
  // kitTime (kLeftAsItWas: it stays, and the new version goes). 0 and
  // *placed; kErrorPathNotFound the version there could not be backed up; kErrorInvalidParameter a
  // directory stands at path; kErrorCantResolveFilename a link on the way; else the facade's code.
  // backedUp: the caller moved the version that stood there into the backup
  // tree already (by one rename to its place there, in openBackupDirectoryOf's
  // directory), and only the new version is left to place.
  uint32_t placeNewVersion(uint64_t index, const WideString& path, const _FILETIME& kitTime,
                           Placed* placed, bool backedUp = false);
  // The directory of the backup that is to keep the old versions of path's
  // directory (one for all of them), made as needed: 0 and *dir (the caller
  // closes it); else its code. The old version of file `index` takes the
  // name keptNameOf(index) there.
  uint32_t openBackupDirectoryOf(const WideString& path, HANDLE* dir);
  WideString keptNameOf(uint64_t index) const;
  // True when the journal says file `index` replaces a kept version (false:
  // it goes where nothing stood).
  bool replaces(uint64_t index) const {
    return index < m_fileKinds.size() && m_fileKinds[index] == JournalRecord::kReplaced;
  }
  // Whether the file standing at file `index`'s path (status `now`) is no
  // longer the one the plan decided to replace: saved anew in place or by a
  // rename over it since. Such a file is the user's, and stays. False where
  // the plan knew of no file there, where a link or a folder stands (the
  // placing's rules decide those), and for a version this run made. Only
  // reads: workers may ask while the installer's thread waits.
  bool changedSincePlan(uint64_t index, const WideString& path, const FileStatus& now) const;
  // Notes the status of the old version of file `index` (at path) just after
  // it was moved into the backup (by openBackupDirectoryOf's directory): the
  // commit puts it back in place of the new version when it has been written
  // to since (an editor that had it open saved in place), so that no save
  // of the user's goes with the backup.
  void noteKept(uint64_t index, const WideString& path, const FileStatus& moved);
  // The files the run left as the user had saved them during the run: at
  // their placing (changed since the plan), or at the commit (saved in place
  // into the version moved into the backup). Paths as placed.
  const std::vector<WideString>& changedMeanwhile() const { return m_changedMeanwhile; }
  // How many of those the commit put back (they were counted as replaced).
  uint64_t keptAtCommit() const { return m_keptAtCommit; }
  // The temporary name of file `index` at path (see temp_name_for).
  WideString tempPathFor(uint64_t index, const WideString& path) const;
  // The link that stopped the last walk.
  const LinkRefusal& linkRefusal() const { return m_walk.refusal(); }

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
  // Where beneath, or on the way to, the template directory the last step
  // stopped, with the errno its call met: a level of the directory that is
  // no directory or could not be made, or the level the walk could not pass
  // or make when that was this thread's last failing call. None after
  // forgetTreeFailure() until a step fails.
  Failure treeFailure() const;
  void forgetTreeFailure();
  const std::vector<JournalRecord>& records() const { return m_records; }
  // What the last undo left as it was (see UndoReport).
  const UndoReport& undoReport() const { return m_undoReport; }
  // After start() refused the directory for an earlier installation's
  // journal that stands (kErrorSharingViolation): its backup directory, and
  // whether it stands because it cannot be acted on (refused) rather than
  // because a kept version could not go back. Empty when a living installer
  // holds the directory, or nothing was refused.
  const WideString& blockedBy() const { return m_blockedBy; }
  bool blockedByRefused() const { return m_blockedByRefused; }
  // After start() refused the directory (kErrorAccessDenied) because it is,
  // holds or lies inside the installer's state directory.
  bool insideStateDir() const { return m_insideStateDir; }

 private:
  class Maker;
  friend class Maker;
  // Appends a record (written at the next flush). False for a path the
  // locale cannot name.
  bool append(JournalRecord::Kind kind, uint64_t index, const WideString& path);
  // Makes sure the file's record says `kind`; a change of mind is written
  // and synced at once.
  uint32_t recordFile(JournalRecord::Kind kind, uint64_t index, const WideString& path);
  uint32_t makeBackupDirectoryTree(const WideString& path);
  // The root and its missing parents, made by their paths (each journalled
  // and its identity noted), then the walk's base opened. 0, kErrorTooManyOpenFiles, or
  // kErrorPathNotFound.
  uint32_t openRoot();
  // Makes directory `name` in parent (kInvalidHandle: name is the path) as
  // the walk's DirectoryMaker does: D journalled, made under its own name,
  // I journalled and synced, renamed into place. 0 with `made`; kErrorAlreadyExists someone
  // else's stood there (X journalled); kErrorPathNotFound.
  uint32_t makeDirectory(HANDLE parent, const WideString& name, const WideString& path,
                         FileStatus& made);
  // The directory of path beneath the root through the walk (levels made
  // when `make`): 0 and *dir, *name the last component; else the walk's code.
  uint32_t openParent(const WideString& path, bool make, HANDLE* dir, WideString* name);
  // Backs up what stands at name in dir (path) into the backup tree. 0; else
  // as placeNewVersion.
  uint32_t backUp(uint64_t index, const WideString& path, HANDLE dir, const WideString& name);
  // Where the backup keeps the old version of file `index`.
  WideString keptPathOf(uint64_t index) const;
  // True when the entry with status `status` at path is one this run made.
  bool madeByThisRun(const WideString& path, const FileStatus& status) const;
  void noteMade(uint64_t index, const WideString& path, const FileStatus& status);
  // The permission bits the new version of a replaced file gets (see
  // finishNewVersion); kModeOfNewFile where nothing is to be kept.
  uint32_t keptMode(uint64_t index, const WideString& path);
  // The way to file index's temporary name (createNewVersion up to its
  // create): 0 with *dir (the walk's) and *temp; else as createNewVersion.
  uint32_t prepareWay(uint64_t index, const WideString& path, HANDLE* dir, WideString* temp);
  void closeJournal();
  // Before the commit record: the old versions written to since they were
  // moved into the backup go back to their paths (see noteKept). 0, or
  // kErrorPathNotFound when one cannot (the run is then undone, and the
  // version stays in the backup).
  uint32_t keepWhatChangedInTheBackup();
  // Makes the backup directory, its journal with the header, and syncs them
  // (see start()). 0, or 3 with the lock released.
  uint32_t makeJournal();

  WideString m_rootDir;
  // The journal folder and whether its journal is still to be made.
  WideString m_folder;
  bool m_journalOnDemand = false;
  bool m_journalPending = false;
  WideString m_backupDir;
  JournalHeader m_header;
  HANDLE m_journal = kInvalidHandle;
  DirectoryLock m_lock;
  std::vector<JournalRecord> m_records;
  std::string m_pending;  // encoded records not yet written
  // The directories journalled (D), by narrow path, with their numbers.
  std::map<std::string, uint32_t> m_plannedDirs;
  uint32_t m_directories = 0;
  // The directory last seen standing (or made) by this run: the kit's files
  // come directory by directory, so its status is read once, not per file.
  WideString m_lastDirectory;
  std::vector<char> m_fileKinds;  // by kit index: the kind last journalled, 0 none
  // The identities of what this run made, by narrow path.
  std::multimap<std::string, JournalRecord> m_made;
  TreeWalk m_walk{effective_user()};
  bool m_backupKept = false;
  UndoReport m_undoReport;
  WideString m_blockedBy;
  bool m_blockedByRefused = false;
  bool m_insideStateDir = false;
  // By kit index: the status the plan decided on (first: known).
  std::vector<std::pair<bool, FileStatus> > m_planned;
  // By kit index: the path and the status of a version just moved into the
  // backup.
  std::map<uint64_t, std::pair<WideString, FileStatus> > m_moved;
  std::vector<WideString> m_changedMeanwhile;
  uint64_t m_keptAtCommit = 0;
  WideString m_failedIn;
  int m_failedErrno = 0;
  Failure m_treeFailure;
  // Notes a failure in the state directory at path; returns code.
  uint32_t failedIn(const WideString& path, uint32_t code);
};
