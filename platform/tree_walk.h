// Walks beneath an open directory by descriptors, one component at a time,
// so that a directory swapped for a link between a check and a use cannot
// redirect what is done there. A link on the way is followed only where the
// kernel's protected_symlinks rule would let a sticky directory's reader
// follow it: the link belongs to the user the process runs as, and so does
// the directory it stands in (for root: root's links in root's directories).
// Users link a subfolder of their own to a share on purpose; a link another
// user could have planted stops the walk. Only reads: making missing levels
// is the caller's, through a DirectoryMaker.
#pragma once

#include <cstdint>

#include "platform/failure.h"
#include "platform/file_system.h"
#include "platform/text_utils.h"

// A link the walk did not follow: its path and its owner.
struct LinkRefusal {
  WideString m_path;
  uint32_t m_owner = 0;
};

// Makes one missing level for TreeWalk::open: directory `name` in `parent`
// (`path` is its whole path, for the journal). 0 made by this call, with
// `made` its status (device and inode); kErrorAlreadyExists something else stood there or
// appeared meanwhile (the walk goes on through it by the rule); any other
// code stops the walk with it.
class DirectoryMaker {
 public:
  virtual ~DirectoryMaker() {}
  virtual uint32_t makeDirectory(HANDLE parent, const WideString& name, const WideString& path,
                                 FileStatus& made) = 0;
};

// True when a link with status `link`, standing in a directory with status
// `parent`, may be followed by a process of effective user `euid`.
bool may_follow_link(const FileStatus& link, const FileStatus& parent, uint32_t euid);

class TreeWalk {
 public:
  explicit TreeWalk(uint32_t euid) : m_euid(euid) {}
  ~TreeWalk() { close(); }
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  // Opens the base directory by its path (links in it followed: the user
  // named it). 0, or OpenDirectoryAt's code. `base` ends in "/".
  uint32_t openBase(const WideString& base);
  bool isOpen() const { return m_base != kInvalidHandle; }
  const WideString& base() const { return m_basePath; }
  // Closes every handle; the walk can be opened again.
  void close();

  // The directory `relative` beneath the base ("/"-separated; "" is the
  // base; empty and "." components are skipped, ".." refused with kErrorInvalidName). 0
  // and *dir, owned by the walk and valid until the next open or close; kErrorFileNotFound a
  // level is missing (none made without a maker); kErrorCantResolveFilename a link the rule does
  // not follow (refusal() names it); kErrorDirectory a level is something else;
  // kErrorInvalidParameter otherwise, or what the maker answered.
  uint32_t open(const WideString& relative, HANDLE* dir, DirectoryMaker* maker = nullptr);
  const LinkRefusal& refusal() const { return m_refusal; }
  // Where and why the last open (or openBase) stopped: the level it could
  // not pass, with the errno that step met; none after one that succeeded.
  const Failure& failure() const { return m_failure; }
  void forgetFailure() { m_failure = Failure(); }

 private:
  uint32_t step(HANDLE parent, const WideString& name, const WideString& path,
                DirectoryMaker* maker, HANDLE* next);
  void closeCached();

  uint32_t m_euid;
  HANDLE m_base = kInvalidHandle;
  WideString m_basePath;
  // The last directory opened (kit files come directory by directory).
  WideString m_cachedRelative;
  HANDLE m_cached = kInvalidHandle;
  // The directory the last open without a maker found missing ("" none).
  WideString m_missingRelative;
  LinkRefusal m_refusal;
  Failure m_failure;
};
