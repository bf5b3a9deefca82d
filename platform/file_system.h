// File operations with Win32 names, argument orders, flag values and error
// numbering, implemented on POSIX. Handle operations work on a descriptor;
// directories are made with mkdir(2); removal, moves and deletes are the
// external commands' (started directly, never through a shell, each path one
// argument after "--"), which first try the one system call that does the
// command's work, and start the command whenever that call refuses. The
// only state is each thread's last error (and the test seam's counter).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error_codes.h"
#include "platform/text_utils.h"

struct _FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

struct _OVERLAPPED {
  uint64_t reserved;
};

typedef intptr_t HANDLE;

// The mode argument that asks for the permission bits a new file gets
// (CreateFile's 0660 less the umask) rather than given ones.
const uint32_t kModeOfNewFile = 0xFFFFFFFFu;

// What GetFileStatus tells about a path. Permission bits are mode & 07777.
enum FileKind : uint32_t {
  kFileKindRegular = 1,
  kFileKindDirectory = 2,
  kFileKindLink = 3,   // only when links are not followed
  kFileKindOther = 4,  // devices, pipes, sockets
};
struct FileStatus {
  FileKind kind;
  uint32_t mode;
  int64_t mtime;  // whole seconds
  uint64_t size;
  uint64_t device;
  uint64_t inode;
  uint32_t owner;      // user id
  uint32_t group = 0;  // group id
  uint32_t links = 1;  // names the file has
  // When the inode was made (statx's birth time), where the file system
  // keeps it (hasBirth): unlike the device number it is the file system's
  // own, kept across a reboot, and no process can set it.
  bool hasBirth = false;
  int64_t birthSec = 0;
  uint32_t birthNsec = 0;
  // The inode's last change (ctime, to the nanosecond): every write, mode
  // change, rename or new link moves it, and no process can set it back.
  int64_t changeSec = 0;
  uint32_t changeNsec = 0;
};
const HANDLE kInvalidHandle = static_cast<HANDLE>(-1);

const uint32_t kGenericRead = 0x80000000u;
const uint32_t kGenericWrite = 0x40000000u;
const uint32_t kCreateNew = 1;
const uint32_t kCreateAlways = 2;
const uint32_t kOpenExisting = 3;
const uint32_t kOpenAlways = 4;
const uint32_t kTruncateExisting = 5;
const uint32_t kFileBegin = 0;
const uint32_t kFileCurrent = 1;
const uint32_t kFileEnd = 2;

// Operations that "keep the last error" reset it to 0 on entry and store
// their failure's code in it: CreateFile, OpenRegularFile, ReadFile,
// ReadFileAt, WriteFile, SetFilePointer, SetEndOfFile, GetFileTime,
// SetFileTime, CloseHandle (which does not reset it). The others leave it
// alone. Failures never throw. An operation that would open a descriptor
// where none is to be had (the process's or the system's limit reached)
// answers kErrorTooManyOpenFiles instead of the code it names for other
// failures (code_for_errno).
class FileSystem {
 public:
  // Write access opens write-only (read-write with read access too), else
  // read-only. Disposition 2 adds O_CREAT (existing content is kept: callers
  // cut with SetEndOfFile), 5 adds O_TRUNC, 1, 3 and 4 add nothing. Mode 0660
  // less the umask. The handle is set only on success. Descriptors are
  // close-on-exec. kErrorFileNotFound for a missing path, kErrorInvalidParameter for every other
  // failure.
  static uint32_t CreateFile(const WideString& path, uint32_t access, uint32_t shareMode,
                             uint32_t disposition, HANDLE& handle);
  // Opens an existing file read-only, and only a regular file: the open never
  // waits (a FIFO without a writer, a device), the status is read from the
  // descriptor, and anything but a regular file is closed again and refused
  // with kErrorInvalidData. kErrorFileNotFound for a missing path, kErrorInvalidParameter for every
  // other failure; the handle is set only on success and reads as any other.
  static uint32_t OpenRegularFile(const WideString& path, HANDLE& handle);
  // Reads until `count` bytes or end of file; a short count with 0 is end of
  // file. No bytesRead: 0 with an overlapped pointer (nothing read), else kErrorInvalidParameter.
  static uint32_t ReadFile(HANDLE handle, void* buffer, uint32_t count, uint32_t* bytesRead,
                           _OVERLAPPED* overlapped);
  // ReadFile from `offset` (pread): the handle's position is neither used nor
  // moved, so one call does what a seek and a read did. Keeps the last error.
  static uint32_t ReadFileAt(HANDLE handle, uint64_t offset, void* buffer, uint32_t count,
                             uint32_t* bytesRead);
  // kErrorInvalidParameter without both pointers, kErrorInvalidHandle for the invalid handle, 0
  // without writing when only overlapped is given; writes everything or gives
  // kErrorInvalidParameter.
  static uint32_t WriteFile(HANDLE handle, const void* data, uint32_t count, uint32_t* bytesWritten,
                            _OVERLAPPED* overlapped);
  // New position (low 32 bits), 0xFFFFFFFF on failure (see GetLastError).
  // `high`, when given, adds its value << 32 and receives position >> 32.
  static uint32_t SetFilePointer(HANDLE handle, int64_t distance, int64_t* high,
                                 uint32_t moveMethod);
  // Cuts or extends the file to the current position. A regular file open
  // for writing that already ends there is left alone (its modification time
  // too; the cut would stamp it with the present).
  static uint32_t SetEndOfFile(HANDLE handle);
  // Whole seconds: creation from the status-change time. kErrorInvalidHandle when the handle is
  // invalid or its status cannot be read.
  static uint32_t GetFileTime(HANDLE handle, _FILETIME* creation, _FILETIME* lastAccess,
                              _FILETIME* lastWrite);
  // Sets access and modification time to the whole second of lastWrite (the
  // other two are unused). No lastWrite: kErrorInvalidParameter. A failure to apply is reported
  // through the errno mapping.
  static uint32_t SetFileTime(HANDLE handle, const _FILETIME* creation, const _FILETIME* lastAccess,
                              const _FILETIME* lastWrite);
  static uint32_t CloseHandle(HANDLE handle);
  // 0 on success, kErrorInvalidFunction on failure; links followed.
  static uint32_t GetFileSize(const WideString& path, uint32_t* size);
  // TMPDIR when it is a directory, else /tmp; always ends in "/". Always 0.
  static uint32_t GetTempPath(WideString& path);
  // Creates a new empty file (exclusively, mode 0600, links never followed)
  // named dir + "/" (not doubled) + at most 5 bytes of prefix (whole
  // characters) + 6 random letters and digits, trying new suffixes while the
  // name is taken. 0 when this call created it, kErrorCantWrite otherwise; the name (the
  // last one tried) is stored either way, empty for an empty directory.
  static uint32_t GetTempFileName(const WideString& dir, const WideString& prefix,
                                  WideString& fileName);
  // Free bytes of the temporary directory's volume (all blocks free, root's
  // reserve included), saturated at 4294967295; 0 when unknown. kErrorInvalidParameter for null.
  static uint32_t GetFreeSpaceTmpDir(uint32_t* freeBytes);
  // Makes the directory and its missing parents as "mkdir -p" would, with
  // mkdir(2), one call per missing level. 0 created by this call; kErrorAlreadyExists a
  // directory (or a link to one) stood there before; kErrorFileNotFound failed, which includes
  // a path too long to examine (PATH_MAX or more). Only where mkdir(2) gives
  // an error it cannot explain does "mkdir -p" run and its answer stand (kErrorInvalidParameter
  // when it cannot be started).
  static uint32_t CreateDirectory(const WideString& path);
  // "rm -r -f" of the path (an empty directory by rmdir(2) alone); always
  // 0, callers check what they must. Never through a link at the path, with
  // or without a trailing "/": the link itself is removed, not its target.
  static uint32_t RemoveDirectory(const WideString& path);
  // "mv -T": the new path is the name it gets, an existing file there is
  // replaced. 0 moved; kErrorFileNotFound nothing to move (no process started) or the move
  // failed; kErrorInvalidParameter not started. Within one file system rename(2) does the move
  // without a process; a regular file goes to another file system by a copy
  // in the process (synced, then renamed over the new path; the old name
  // goes once the copy is on disk); mv runs wherever else rename refuses.
  static uint32_t MoveFile(const WideString& existing, const WideString& newPath);
  // "rm -f" of the path, its error output passed through; always 0. Files
  // go by unlink(2) and a missing path is no error, both without a process.
  static uint32_t DeleteFile(const WideString& path);
  // The last error: one value per thread, so that the worker's operations
  // never change what the window's thread reads; read it right after the
  // operation. SetLastError stores a value as the operations do (tests use it
  // to see whether an operation touched it).
  static uint32_t GetLastError();
  static void SetLastError(uint32_t code);

  // ---- Operations of the launcher's file and the run log: links, access,
  // owners, space, positioned writes and extended attributes. ----
  // None of them touches the last error; each failure leaves the system's
  // error number for GetLastErrorNumber.

  // The target of the symbolic link at path, as stored. 0; kErrorFileNotFound nothing there;
  // kErrorInvalidParameter not a link or unreadable.
  static uint32_t ReadLink(const WideString& path, WideString& target);
  // Whether this process may write (and, with `search`, enter) path, by its
  // effective ids (faccessat with AT_EACCESS); links followed. 0 allowed; kErrorFileNotFound
  // missing; kErrorAccessDenied refused.
  static uint32_t CheckAccess(const WideString& path, bool write, bool search);
  // fchown of an open file. 0, kErrorInvalidHandle, or kErrorInvalidParameter (also when this
  // process may not give that owner).
  static uint32_t SetFileOwner(HANDLE handle, uint32_t owner, uint32_t group);
  // Reserves `length` bytes from `offset` without changing the file's size,
  // so that writes there cannot run out of room. 0 also where the file
  // system cannot reserve (the writes then meet a full disk themselves);
  // kErrorDiskFull when the room is not there; kErrorInvalidParameter otherwise.
  static uint32_t ReserveSpace(HANDLE handle, uint64_t offset, uint64_t length);
  // pwrite of all `count` bytes at `offset`; the position does not move.
  // 0, kErrorInvalidHandle, or kErrorInvalidParameter.
  static uint32_t WriteFileAt(HANDLE handle, uint64_t offset, const void* data, uint32_t count);
  // Copies every extended attribute of `from` onto `to` (ACLs, security
  // labels and user attributes are all extended attributes). The names of
  // those that `to` refused are appended to `lost` when it is given. 0 also
  // when `from`'s file system has none; kErrorInvalidParameter when they cannot be listed.
  static uint32_t CopyExtendedAttributes(HANDLE from, HANDLE to, std::vector<std::string>* lost);
  // The system's error number (errno) of the last facade operation of this
  // thread that failed for a system reason (EIO for an injected fault); 0
  // when none did. The facade's codes say "path not found" or "invalid
  // parameter"; this says why, for the user.
  static int GetLastErrorNumber();
  // Forgets this thread's error number, so that a failure after it that has
  // no system reason is not given the reason of an earlier one.
  static void ClearLastErrorNumber();
  // Names of the extended attributes that MoveFile's copies across file
  // systems could not carry since the last call (the target's file system
  // refused them), as "path: name"; the list is emptied.
  static std::vector<std::string> TakeLostAttributes();

  // ---- Operations for crash safety: the journal, its lock, atomic replace. ----
  // None of them touches the last error; each path is converted with narrow_lib.

  // Creates a file that did not exist (O_EXCL, a link at path is never
  // followed), with permission bits `mode` less the umask, open write-only
  // (read-write with read access). 0; kErrorAlreadyExists when any name stands there already;
  // kErrorFileNotFound for a missing directory; kErrorInvalidParameter otherwise. The handle is set
  // only on success.
  static uint32_t CreateNewFile(const WideString& path, uint32_t access, uint32_t mode,
                                HANDLE& handle);
  // Creates a file without a name in directory `dir` (read-write, mode 0600),
  // so that no crash can leave it behind: it is gone with its last handle.
  // Where the file system has no unnamed files, a fresh name is created and
  // unlinked at once. 0, or kErrorCantWrite when no file could be made there.
  static uint32_t CreateUnnamedFile(const WideString& dir, HANDLE& handle);
  // Makes one directory with mode 0700, never one that existed: 0 created;
  // kErrorAlreadyExists when any name stands at path (a dangling link included); kErrorFileNotFound
  // when the parent is missing; kErrorInvalidParameter otherwise.
  static uint32_t CreatePrivateDirectory(const WideString& path);
  // rename(2): path `existing` takes the name `newPath`, replacing a file
  // there, atomically. 0; kErrorFileNotFound nothing at `existing`; kErrorNotSameDevice the names
  // lie on different file systems (nothing done); kErrorInvalidParameter any other refusal.
  static uint32_t RenameFile(const WideString& existing, const WideString& newPath);
  // The status of path, links followed or not: 0 and `status` filled; kErrorFileNotFound when
  // nothing stands there (a missing component or one that is a file); kErrorInvalidParameter when
  // it cannot be examined.
  static uint32_t GetFileStatus(const WideString& path, bool followLinks, FileStatus& status);
  // The status of an open handle: 0, or kErrorInvalidHandle.
  static uint32_t GetHandleStatus(HANDLE handle, FileStatus& status);
  // Sets the permission bits of an open file (mode & 07777). 0, kErrorInvalidHandle, or
  // kErrorInvalidParameter.
  static uint32_t SetFileMode(HANDLE handle, uint32_t mode);
  // Puts what was written through the handle on the disk: the data and what
  // reading it back needs (fdatasync); for a directory, its entries (fsync).
  // 0, kErrorInvalidHandle for the invalid handle, kErrorInvalidParameter when the disk refused.
  static uint32_t FlushFileBuffers(HANDLE handle);
  // Opens the directory (read-only) so that its entries can be flushed or its
  // lock taken. 0; kErrorFileNotFound when no directory stands there (nothing, or a file);
  // kErrorInvalidParameter otherwise.
  static uint32_t OpenDirectory(const WideString& path, HANDLE& handle);
  // Puts everything written to the file system that holds path on the disk
  // (syncfs). 0, kErrorFileNotFound missing, kErrorInvalidParameter otherwise.
  static uint32_t FlushVolume(const WideString& path);
  // Takes the exclusive advisory lock of an open file (flock), never waiting:
  // 0 taken (held until the handle is closed); kErrorSharingViolation another open file holds it;
  // kErrorInvalidHandle or kErrorInvalidParameter otherwise. Locks are per open file, so a second
  // open in the same process is refused as well.
  static uint32_t LockFile(HANDLE handle);
  // Takes the shared advisory lock of an open file (flock), waiting while
  // another open file holds the exclusive one: 0 taken (held until the handle
  // is closed, beside any other shared one); kErrorInvalidHandle or
  // kErrorInvalidParameter otherwise.
  static uint32_t LockFileShared(HANDLE handle);
  // Lets the lock of an open file go (flock), before the handle is closed.
  // 0; kErrorInvalidHandle or kErrorInvalidParameter otherwise.
  static uint32_t UnlockFile(HANDLE handle);
  // The absolute path with every link, "." and ".." resolved (realpath(3)).
  // 0; kErrorFileNotFound when a component is missing; kErrorInvalidParameter otherwise.
  static uint32_t GetCanonicalPath(const WideString& path, WideString& canonical);
  // A name under which an open handle can be opened again (also one whose
  // file has no name, from CreateUnnamedFile): /proc/self/fd/N.
  static WideString GetHandlePath(HANDLE handle);
  // `length` letters and digits from the kernel's random source (the test
  // source when one is set), for names nobody else can guess.
  static WideString RandomName(size_t length);

  // ---- Operations relative to an open directory: walking beneath the template directory. ----
  // `dir` is a handle from OpenDirectory or OpenDirectoryAt, or kInvalidHandle, which takes
  // `name` as a path (from the working directory). With a handle, `name` is one component;
  // nothing in it is resolved through another directory, so a directory swapped for a link
  // after it was opened cannot redirect the operation. None touches the last error, none
  // follows a link at `name` unless it says so; each is observed with the path of its
  // directory (read from the handle) and its name.

  // Opens directory `name` in dir (read-only). followLink false: a link standing there is not
  // followed: kErrorCantResolveFilename. 0; kErrorFileNotFound nothing there; kErrorDirectory there
  // is something else; kErrorInvalidParameter otherwise.
  static uint32_t OpenDirectoryAt(HANDLE dir, const WideString& name, bool followLink,
                                  HANDLE& handle);
  // fstatat: as GetFileStatus.
  static uint32_t GetFileStatusAt(HANDLE dir, const WideString& name, bool followLink,
                                  FileStatus& status);
  // mkdirat with permission bits `mode` less the umask: 0 made by this call; kErrorAlreadyExists
  // any name stood there (a link included); kErrorFileNotFound dir is gone; kErrorInvalidParameter
  // otherwise.
  static uint32_t CreateDirectoryAt(HANDLE dir, const WideString& name, uint32_t mode);
  // CreateNewFile in dir: O_EXCL, a link at name never followed. 0; kErrorAlreadyExists;
  // kErrorFileNotFound; kErrorInvalidParameter.
  static uint32_t CreateNewFileAt(HANDLE dir, const WideString& name, uint32_t access,
                                  uint32_t mode, HANDLE& handle);
  // renameat. noReplace: never over an entry that stands at `to` (renameat2 with
  // RENAME_NOREPLACE; where the file system lacks it, a hard link then the old name's unlink,
  // and for a directory a look at `to` just before the rename). 0; kErrorFileNotFound nothing at
  // `from`; kErrorNotSameDevice different file systems; kErrorAlreadyExists an entry stands at `to`
  // (noReplace); kErrorInvalidParameter otherwise.
  static uint32_t RenameFileAt(HANDLE fromDir, const WideString& from, HANDLE toDir,
                               const WideString& to, bool noReplace);
  // rename, or across file systems a copy: a regular file's data, permission bits, times and
  // (where allowed) owner, or a link as a link, is written at `temp` in toDir (a name that
  // must not exist; it may be `to` itself), synced, renamed to `to` (never over an entry
  // there with noReplace), and only then is `from` unlinked. 0; kErrorFileNotFound nothing at from
  // or the copy failed (temp is gone again); kErrorAlreadyExists as RenameFileAt;
  // kErrorInvalidParameter a kind that cannot be copied.
  static uint32_t MoveFileAt(HANDLE fromDir, const WideString& from, HANDLE toDir,
                             const WideString& to, const WideString& temp, bool noReplace);
  // The copy of a regular file (its data, permission bits, times, extended
  // attributes and, where allowed, owner) or of a link as a link at `from`
  // in fromDir, written at `temp` in toDir (a name that must not exist),
  // synced; `from` stays as it is. 0; kErrorFileNotFound nothing at from, or
  // the copy failed (temp is gone again); kErrorInvalidParameter a kind that
  // cannot be copied.
  static uint32_t CopyFileAt(HANDLE fromDir, const WideString& from, HANDLE toDir,
                             const WideString& temp);
  // unlinkat of anything but a directory (a link itself). 0; kErrorFileNotFound nothing there;
  // kErrorInvalidParameter otherwise.
  static uint32_t DeleteFileAt(HANDLE dir, const WideString& name);
  // unlinkat of an empty directory only. 0; kErrorFileNotFound nothing there; kErrorDirNotEmpty it
  // holds entries; kErrorDirectory not a directory; kErrorInvalidParameter otherwise.
  static uint32_t RemoveDirectoryAt(HANDLE dir, const WideString& name);
  // The entries of open directory `dir` ("." and ".." left out), each with whether it is a
  // directory (a link never counts as one), read without following any link. A name that does
  // not convert to a wide string and back to the same bytes is left out. 0; kErrorInvalidHandle;
  // kErrorInvalidParameter (entries then holds what was read).
  struct DirectoryEntry {
    WideString name;
    bool directory;
  };
  static uint32_t ListDirectoryAt(HANDLE dir, std::vector<DirectoryEntry>& entries);

  // Test seam, reachable from code only (no switch, no environment): the nth
  // facade operation from now on (1 = the next one) fails with `code` and
  // touches nothing: no file, no process, no out-argument (ReadFile and
  // WriteFile set their byte count to 0; CloseHandle leaves the descriptor
  // open). It returns `code` (SetFilePointer 0xFFFFFFFF, GetFileSize kErrorInvalidFunction) and
  // stores it as the last error where the operation keeps one. RemoveDirectory
  // and DeleteFile then return `code` although they otherwise always succeed:
  // callers ignore it, and that is what a test of them shows. The fault fires
  // once and disarms; 0 disarms. Every public operation but GetLastError
  // counts; unarmed, counting costs one relaxed atomic increment and compare.
  static void InjectFault(uint64_t nth, uint32_t code);
  // Test seam, from code only: the process ends with _exit(kCrashExitStatus)
  // at the nth facade operation counted from this call (the operation itself
  // does not happen), as if it had been killed there. 0 disarms. Counted on
  // the same count as InjectFault; arm a fault first, then the crash.
  static void InjectCrash(uint64_t nth);
  // Test seam, from code only: with true, FlushFileBuffers and FlushVolume
  // still count and can fail by injection but do not wait for the disk, nor
  // do the syncs an operation makes of its own.
  // For suites that run thousands of installations; a process crash (not a
  // power cut) loses nothing that was written, synced or not.
  static void SkipSyncs(bool skip);
  // Test seam, from code only: every device number a status reports is this
  // much larger (0, the default, reports them as they are), as a reboot that
  // numbers the disks anew would make them.
  static void ShiftDeviceNumbers(uint64_t shift);
  // Test seam, from code only: told of each operation that writes (its name,
  // the paths it is given, its handle) just before it does anything, after
  // the fault injection let it through, and of every sync: FlushFileBuffers
  // (its handle), FlushVolume (its path), and those an operation makes of
  // its own, "SyncCopy" (a copy's data, before its rename) and
  // "SyncDirectory" (the entries of the directory a copy was placed in),
  // each with the descriptor it syncs, open while the observer runs. Syncs
  // are told also while SkipSyncs skips them: their order is the code's.
  // Null (the default) tells nobody.
  typedef void (*OperationObserver)(const char* operation, const WideString* path,
                                    const WideString* other, HANDLE handle);
  static void SetOperationObserver(OperationObserver observer);
  static const int kCrashExitStatus = 86;
  // True while a fault or crash is armed or an observer is set: a caller
  // that could spread its operations over threads keeps them on one, in one
  // order, so that the Nth operation is the same one in every run.
  static bool SeamsArmed();
  // Facade operations counted since the last InjectFault/ResetOperationCount.
  static uint64_t OperationCount();
  static void ResetOperationCount();

  // Test seam: where GetTempFileName takes its suffix from (it fills
  // `length` characters, no NUL). Null restores the random source.
  typedef void (*TempSuffixSource)(char* suffix, size_t length);
  static void SetTempSuffixSource(TempSuffixSource source);

 private:
  // Each thread's own: the window's thread and the worker both run facade
  // operations.
  static thread_local uint32_t ms_lastError;
};

// The one mapping of the system's error numbers to the facade's codes: ENOENT gives
// kErrorFileNotFound, EMFILE and ENFILE (no descriptor to be had, whatever the operation)
// kErrorTooManyOpenFiles, every other value `otherwise`. The number is kept for
// GetLastErrorNumber; operations that know more of a number (EEXIST, EXDEV, ...) say so first.
uint32_t code_for_errno(int errnoValue, uint32_t otherwise = kErrorInvalidParameter);
// The system's reason that `code` itself names, for a message: ENFILE or EMFILE
// (`errnoValue` when it is one of them, else EMFILE) for kErrorTooManyOpenFiles, which
// nothing on the disk shows afterwards; 0 for every other code.
int reason_of_code(uint32_t code, int errnoValue);
// code_for_errno, stored as the last error and returned.
uint32_t setLastErrorByErrNo(int errnoValue);
// Whole seconds both ways (fractions dropped); 116444736000000000 is 1970.
int64_t FileTimeToEpoch(const _FILETIME& time);
_FILETIME EpochToFileTime(const long& seconds);
