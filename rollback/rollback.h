// The rollback journal of one installation: replaced files are moved into a
// private backup tree, created directories and added files are recorded, and
// rollback() undoes it all; stop() keeps the installation and drops the backup.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/text_utils.h"

struct RBRecord {
  WideString m_rootDir;
  WideString m_backupDir;
  std::vector<WideString, nuke::Allocator<WideString> > m_rbCatalogs;
  std::vector<WideString, nuke::Allocator<WideString> > m_rbFiles;
};

class Rollback {
 public:
  uint32_t start(const WideString& root);
  // 0 moved into the backup, 2 nothing there, 3 backup directory not made.
  uint32_t storeRBFile(const WideString& path);
  uint32_t makeDirectoryTree(const WideString& path);
  uint32_t makeBackupDirectoryTree(const WideString& path);
  void addRBCatalog(const WideString& path);
  void addRBFile(const WideString& path);
  void removeRBFile(const WideString& path);
  void rollbackFiles(const WideString& root, const WideString& backup);
  uint32_t removeDirectoryTree(const WideString& path);
  uint32_t rollback(uint32_t code);
  uint32_t stop();

  std::vector<RBRecord, nuke::Allocator<RBRecord> > m_records;
};
