// The launcher file's rewrite lock: the directory's flock, or a lock file
// beside the file where directories take no lock, with a bounded wait for
// another holder. Every system call goes through the file system facade.
#include "launcher_config/launcher_lock.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

typedef std::chrono::steady_clock Clock;

// The waits between two tries while another holds the lock: short at
// first (a rewrite of a small file takes milliseconds), never longer than
// kLongestPause, never beyond the deadline.
const std::chrono::milliseconds kFirstPause(1);
const std::chrono::milliseconds kLongestPause(20);

class Waiter {
 public:
  explicit Waiter(const LauncherLockWait& wait)
      : m_deadline(Clock::now() + std::chrono::milliseconds(std::max(0, wait.milliseconds))),
        m_waiting(wait.waiting) {}
  // After a try that found the lock held: false once the time is up, else
  // true after a pause.
  bool again() {
    if (m_waiting != nullptr) {
      m_waiting();
      m_waiting = nullptr;
    }
    const Clock::time_point now = Clock::now();
    if (now >= m_deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(m_pause, m_deadline - now));
    m_pause = std::min(m_pause * 2, kLongestPause);
    return true;
  }
  bool expired() const { return Clock::now() >= m_deadline; }

 private:
  Clock::time_point m_deadline;
  void (*m_waiting)();
  std::chrono::milliseconds m_pause = kFirstPause;
};

// 0 taken; kErrorSharingViolation still held by another when the time was
// up; any other code: this file system grants no lock on it.
uint32_t lock_waiting(HANDLE handle, Waiter& waiter) {
  for (;;) {
    const uint32_t rc = FileSystem::LockFile(handle);
    if (rc != kErrorSharingViolation || !waiter.again()) return rc;
  }
}

int last_errno_or(int fallback) {
  const int errnum = FileSystem::GetLastErrorNumber();
  return errnum != 0 ? errnum : fallback;
}

bool same_file(const FileStatus& a, const FileStatus& b) {
  return a.inode == b.inode && a.device == b.device;
}

// Opens the lock file at `path`, made if it is not there (never through a
// link). 0 and `handle`; -1 when it went away between a look and the open
// (a holder removed it: try again); else why not.
int open_lock_file(const WideString& path, HANDLE& handle) {
  const uint32_t made = FileSystem::CreateNewFile(path, kGenericRead | kGenericWrite, 0600, handle);
  if (made == 0) return 0;
  if (made != kErrorAlreadyExists) return last_errno_or(EACCES);
  FileStatus named;
  const uint32_t found = FileSystem::GetFileStatus(path, false, named);
  if (found == kErrorFileNotFound) return -1;
  if (found != 0) return last_errno_or(EACCES);
  if (named.kind != kFileKindRegular) return named.kind == kFileKindLink ? ELOOP : EINVAL;
  // Open for writing too: a file system that emulates flock by record locks
  // (NFS) grants an exclusive one only on a file open for writing.
  if (FileSystem::CreateFile(path, kGenericRead | kGenericWrite, 0, kOpenExisting, handle) == 0) {
    return 0;
  }
  return FileSystem::GetLastError() == kErrorFileNotFound ? -1 : last_errno_or(EACCES);
}

}  // namespace

int LauncherFileLock::acquire(const std::string& directory, const std::string& name,
                              const LauncherLockWait& wait, bool directoryLocks) {
  release();
  Waiter waiter(wait);
  const WideString dir = widen_lib(directory);
  const WideString lockFile = widen_lib(directory + "/." + name.substr(0, 64) + ".lock");
  // What stands at the name may change between the open and the lock (a
  // holder removes its lock file as it lets go; the directory may be moved
  // away): the lock counts only when it is on what stands there after it,
  // else it is tried again, with what stands there then, while time is left.
  for (;;) {
    HANDLE handle = kInvalidHandle;
    if (directoryLocks) {
      if (FileSystem::OpenDirectory(dir, handle) != 0) {
        const int errnum = last_errno_or(ENOENT);
        if (errnum == ENOENT || errnum == ENOTDIR) return errnum;
        directoryLocks = false;  // a directory we may not read: the lock file
        continue;
      }
    } else {
      const int opened = open_lock_file(lockFile, handle);
      if (opened == -1) {
        if (waiter.expired()) return EBUSY;
        continue;
      }
      if (opened != 0) return opened;
    }
    const uint32_t rc = lock_waiting(handle, waiter);
    if (rc != 0) {
      FileSystem::CloseHandle(handle);
      if (rc == kErrorSharingViolation) return EBUSY;
      if (!directoryLocks) return ENOLCK;
      directoryLocks = false;  // no lock on a directory here: the lock file
      continue;
    }
    const WideString& path = directoryLocks ? dir : lockFile;
    FileStatus opened, named;
    if (FileSystem::GetHandleStatus(handle, opened) == 0 &&
        FileSystem::GetFileStatus(path, directoryLocks, named) == 0 && same_file(opened, named)) {
      m_handle = handle;
      m_lockFile = directoryLocks ? WideString() : lockFile;
      return 0;
    }
    FileSystem::CloseHandle(handle);
    if (waiter.expired()) return EBUSY;
  }
}

void LauncherFileLock::release() {
  if (m_handle == kInvalidHandle) return;
  // Removed while still held: whoever opened it meanwhile finds, once it
  // has the lock, that no file of that name is the one it holds.
  if (!m_lockFile.empty()) FileSystem::DeleteFile(m_lockFile);
  FileSystem::CloseHandle(m_handle);
  m_handle = kInvalidHandle;
  m_lockFile.clear();
}
