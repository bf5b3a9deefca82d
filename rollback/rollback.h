// The rollback journal of one installation: replaced files are moved into a
// private backup tree, created directories and added files are recorded, and
// rollback() undoes it all; stop() keeps the installation and drops the backup.
// Used by one thread (the install worker); it takes no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/text_utils.h"

struct RBRecord {
  // The directory installed into, ending in "/"; journalled paths lie below it.
  WideString m_rootDir;
  // TMP/qxstpN/, a directory this journal created itself; empty without a root.
  WideString m_backupDir;
  // Directories created by the installation, parents before children.
  std::vector<WideString, nuke::Allocator<WideString> > m_rbCatalogs;
  // Files created where nothing stood before, in the order of recording.
  std::vector<WideString, nuke::Allocator<WideString> > m_rbFiles;
};

class Rollback {
 public:
  // Opens a new record for root (ending in "/") and creates its backup
  // directory (mode 0700, a fresh name). 0, or the failing step's code
  // (3 when no backup directory could be made). An empty root makes no backup.
  uint32_t start(const WideString& root);
  // Makes way for a new version of the file at path (inside the root):
  //   0   the version that stood there is in the backup tree (or was already);
  //   2   nothing stands at path: there is nothing to keep;
  //   3   the file is there but could not be backed up; it stays in place;
  //   87  a directory stands at path (never moved), or the move could not start;
  //   123 path is outside the root or has a ".." component.
  // Any result but 0 and 2 means the file must not be overwritten.
  uint32_t storeRBFile(const WideString& path);
  // Creates path with its missing parents and journals every directory it
  // created, parents first. 0, or 3 when a directory could not be made.
  uint32_t makeDirectoryTree(const WideString& path);
  // The same inside the backup tree, without journalling.
  uint32_t makeBackupDirectoryTree(const WideString& path);
  void addRBCatalog(const WideString& path);
  void addRBFile(const WideString& path);
  // Drops the first entry of the file list equal to path, if any.
  void removeRBFile(const WideString& path);
  // Moves every file of the backup tree below `backup` back to the same place
  // below `root` (both end in "/"). Returns how many could not be moved back.
  uint32_t rollbackFiles(const WideString& root, const WideString& backup);
  // Removes path and everything below it. Never follows a symbolic link: a
  // link in the tree (or at path) is removed as a link. Refuses "/" (87).
  uint32_t removeDirectoryTree(const WideString& path);
  // Undoes the current record and returns code unchanged.
  uint32_t rollback(uint32_t code);
  // Keeps the installation and removes the backup directory.
  uint32_t stop();

  std::vector<RBRecord, nuke::Allocator<RBRecord> > m_records;

 private:
  RBRecord& current();
};
