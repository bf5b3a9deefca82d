// The lock a rewrite of a launcher file holds from its first read to its
// rename, so that installers recording into one file (or a start finishing an
// interrupted recording) take turns, each reading what the other wrote. Not
// on the file itself: the rename puts another file at its name.
#pragma once

#include <string>

#include "platform/file_system.h"

// How long a rewrite waits for the lock, and who is told once when it finds
// the lock held (a test's hook; null tells nobody).
struct LauncherLockWait {
  int milliseconds = 30000;
  void (*waiting)() = nullptr;
};

class LauncherFileLock {
 public:
  LauncherFileLock() = default;
  ~LauncherFileLock() { release(); }
  LauncherFileLock(const LauncherFileLock&) = delete;
  LauncherFileLock& operator=(const LauncherFileLock&) = delete;

  // Takes the exclusive lock (flock) of the directory `directory` that holds
  // the launcher file `name` (narrow paths): the directory stays where it
  // is however often the file is replaced, and nothing is made in it. Where
  // the file system cannot lock a directory (NFS grants locks only to files
  // open for writing), or `directoryLocks` is false, a lock file
  // ".NAME.lock" beside the file is made and locked instead, and removed by
  // release(). Waits while another process holds the lock, at most
  // `wait.milliseconds`. 0 taken; EBUSY still held by another when the time
  // was up; else why no lock could be had (ENOENT no such directory, EACCES,
  // ENOLCK the file system grants no lock, ...).
  int acquire(const std::string& directory, const std::string& name, const LauncherLockWait& wait,
              bool directoryLocks = true);
  // Lets the lock go (a lock file is removed first, while it is still held).
  // Nothing when none is held.
  void release();
  bool held() const { return m_handle != kInvalidHandle; }
  // The lock file, or empty while the directory itself is locked.
  const WideString& lockFile() const { return m_lockFile; }

 private:
  HANDLE m_handle = kInvalidHandle;
  WideString m_lockFile;
};
