// The file system facade on POSIX: descriptor operations, times, temporary
// names and free space, directory creation with mkdir(2), and the external
// commands for removal, moves and deletes. Commands are started directly with
// posix_spawnp, every path one argument after "--", so that nothing a path
// holds can change what runs. Their standard input is /dev/null (no command
// ever waits for an answer on a terminal). Removal, moves and deletes first
// make the one system call that is all the command would do in the common
// case (rmdir, rename, unlink); where that call refuses, the command runs
// and its answer stands, so no result differs from the command's own. A
// regular file moved to another file system is copied in the process.
//
// Fault injection: every public operation first counts itself; when the
// count reaches the armed number the operation returns the armed code and
// does nothing else (see InjectFault in the header).
#include "platform/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/temp_names.h"

extern char** environ;

static_assert(sizeof(off_t) == 8, "the facade needs 64-bit file offsets");

thread_local uint32_t FileSystem::ms_lastError = 0;

namespace {

const uint32_t kSeekFailed = 0xFFFFFFFFu;
const uint64_t kFileTimeTicksPerSecond = 10000000ull;
const uint64_t kFileTimeEpochSeconds = 11644473600ull;  // 1601-01-01 .. 1970-01-01
const size_t kTempPrefixBytes = 5;

void set_last_error(uint32_t code) { FileSystem::SetLastError(code); }

std::atomic<uint64_t> g_operationCount(0);
std::atomic<uint64_t> g_faultAt(0);  // 0: disarmed
std::atomic<uint64_t> g_crashAt(0);  // 0: disarmed
std::atomic<uint64_t> g_deviceShift(0);
std::atomic<FileSystem::OperationObserver> g_observer(nullptr);

inline void observe(const char* operation, const WideString* path, const WideString* other,
                    HANDLE handle) {
  FileSystem::OperationObserver observer = g_observer.load(std::memory_order_acquire);
  if (__builtin_expect(observer != nullptr, 0)) observer(operation, path, other, handle);
}
// The syncs an operation makes of its own (of a copy, of the directory it
// placed the copy in), told to the observer like the public ones, with the
// descriptor, so that a test can see where they fall among the other
// operations.
std::atomic<bool> g_skipSyncs(false);
inline int observed_fsync(const char* operation, int fd) {
  observe(operation, nullptr, nullptr, static_cast<HANDLE>(fd));
  return g_skipSyncs.load(std::memory_order_relaxed) ? 0 : fsync(fd);
}
std::atomic<uint32_t> g_faultCode(0);
// The errno of this thread's last facade failure (GetLastErrorNumber).
thread_local int t_lastErrno = 0;
inline int keep_errno(int error) {
  t_lastErrno = error;
  return error;
}

// Counts one facade operation; true (with the code) when it is the armed one.
// Unarmed this is one relaxed increment, one relaxed load and a compare.
inline bool fault_injected(uint32_t* code) {
  uint64_t count = g_operationCount.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t crash = g_crashAt.load(std::memory_order_relaxed);
  if (__builtin_expect(crash != 0 && crash == count, 0)) _exit(FileSystem::kCrashExitStatus);
  uint64_t armed = g_faultAt.load(std::memory_order_relaxed);
  if (__builtin_expect(armed == 0 || armed != count, 1)) return false;
  // Fires once: whoever disarms it owns the fault.
  if (!g_faultAt.compare_exchange_strong(armed, 0, std::memory_order_acq_rel)) return false;
  *code = g_faultCode.load(std::memory_order_relaxed);
  t_lastErrno = EIO;
  return true;
}

// For the operations that keep a last error: an injected fault is also
// what GetLastError reports afterwards.
inline bool fault_injected_as_last_error(uint32_t* code) {
  if (!fault_injected(code)) return false;
  set_last_error(*code);
  return true;
}

// The descriptor of a handle; -1 for values that no descriptor can have.
int descriptor(HANDLE handle) {
  if (handle < 0 || handle > INT_MAX) return -1;
  return static_cast<int>(handle);
}

bool exited_with_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

enum ErrorOutput { kDiscardErrors, kPassErrors };

// Starts argv[0] from the search path and waits for it. Standard input comes
// from /dev/null, standard output goes there, error output too unless passed
// through. False when the command could not be started; otherwise *status
// holds its wait status (-1 when it could not be collected).
bool run_command(const char* const argv[], ErrorOutput errors, int* status) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (errors == kDiscardErrors) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The command starts with default dispositions, whatever this process
  // ignores, but with the terminating signals blocked: it shares the
  // installer's process group, and a Ctrl-C at the terminal, `timeout` or a
  // service manager stopping its unit must not kill a move or a removal half
  // way (during an undo that would strand an old file in the backup). The
  // installer itself turns those signals into a cancel.
  sigset_t blocked, defaults;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGQUIT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGXFSZ);  // ignored only by the installer itself
  posix_spawnattr_setsigmask(&attributes, &blocked);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  int started =
      posix_spawnp(&pid, argv[0], &actions, &attributes, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;

  int waited;
  pid_t result;
  do {
    result = waitpid(pid, &waited, 0);
  } while (result < 0 && errno == EINTR);
  *status = result == pid ? waited : -1;
  return true;
}

// On one file system "mv -T" is one rename(2); this does that rename where
// mv would, and false (nothing done) everywhere else, so that mv runs and
// gives its own answer: rename refuses what mv -T refuses (a file onto a
// directory: EISDIR, a directory onto a file or a full directory, another
// file system: EXDEV), and both names for one file are left to mv, which
// calls them the same file (rename would do nothing and succeed).
bool rename_as_mv_would(const std::string& from, const struct stat& source, const std::string& to) {
  struct stat target;
  if (lstat(to.c_str(), &target) == 0 && target.st_dev == source.st_dev &&
      target.st_ino == source.st_ino) {
    errno = 0;
    return false;
  }
  return rename(from.c_str(), to.c_str()) == 0;
}

// What mkdir(2), level by level, made of a path.
enum MakeOutcome {
  kMade,        // the last level was created by this call
  kStoodThere,  // a directory (or a link to one) stood at the path before
  kRefused,     // mkdir -p would fail as well: a file in the way, no right,
                // a read-only or full volume, or a path too long to examine
  kUnanswered,  // an error the call cannot explain: the command decides
};

bool is_directory_at(const std::string& name) {
  struct stat info;
  return stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

MakeOutcome refusal_or_unanswered(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EEXIST:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOSPC:
    case EDQUOT:
    case ELOOP:
    case EMLINK:
    // A path of PATH_MAX bytes or more cannot be examined by a system call;
    // "mkdir -p" would walk it level by level and answer 0 even for a
    // directory that stood there, which a journal would then undo as its own.
    case ENAMETOOLONG:
      return kRefused;
    default:
      return kUnanswered;
  }
}

// One mkdir(2) of `name`; kUnanswered with *missingAbove set when a level
// above is missing. A level made on the way (`parent`) gets what mkdir -p
// gives it: the umask's mode with write and search for the owner added, so
// that the next level can go in. Only EEXIST of this very call counts as
// "stood there": a directory someone makes a moment later is not ours.
MakeOutcome make_one_level(const std::string& name, bool parent, bool* missingAbove) {
  *missingAbove = false;
  while (mkdir(name.c_str(), 0777) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EEXIST) return is_directory_at(name) ? kStoodThere : kRefused;
    if (error == ENOENT) *missingAbove = true;
    return refusal_or_unanswered(error);
  }
  struct stat info;
  if (parent && stat(name.c_str(), &info) == 0 &&
      (info.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) {
    chmod(name.c_str(), (info.st_mode & 07777) | S_IWUSR | S_IXUSR);
  }
  return kMade;
}

// Makes `name` as "mkdir -p" does, one mkdir(2) per missing level and a
// single call where the parent exists; the last level takes the umask's mode.
MakeOutcome make_directory_levels(const std::string& name, bool parent) {
  bool missingAbove;
  MakeOutcome outcome = make_one_level(name, parent, &missingAbove);
  if (!missingAbove) return outcome;
  // Trailing and doubled separators belong to the level they follow.
  size_t end = name.find_last_not_of('/');
  size_t slash = end == std::string::npos ? end : name.rfind('/', end);
  if (slash == std::string::npos) return kRefused;  // "x" in a working directory gone
  size_t parentEnd = name.find_last_not_of('/', slash);
  if (parentEnd == std::string::npos) return kRefused;  // below "/", which stands
  MakeOutcome above = make_directory_levels(name.substr(0, parentEnd + 1), true);
  if (above == kRefused || above == kUnanswered) return above;
  return make_one_level(name, parent, &missingAbove);
}

// What moving a regular file to another file system in the process made of it.
enum CrossMove {
  kCrossMoved,
  kCrossFailed,   // as mv would fail: nothing changed, or (as mv leaves it)
                  // the copy in place and the old name still there
  kCrossNotMine,  // not a regular file onto a non-directory: mv decides
};

// Copies the rest of `in` to `out` from their positions: copy_file_range,
// which lets the kernel move the data, and sendfile where the two file
// systems do not share it. False with errno on failure.
bool copy_data(int in, int out) {
  bool shared = true;
  for (;;) {
    ssize_t n = shared ? copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0)
                       : sendfile(out, in, nullptr, 1 << 30);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (shared && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      shared = false;  // nothing was copied by the refused call
      continue;
    }
    return false;
  }
}

void sync_directory_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  observed_fsync("SyncDirectory", fd);  // some file systems refuse it: nothing to do then
  close(fd);
}

// Copies every extended attribute of descriptor `in` onto `out`; the names
// `out` refused go to `lost`. False (errno set) when `in`'s cannot be listed;
// a file system without them lists none.
bool copy_extended_attributes(int in, int out, std::vector<std::string>* lost) {
  std::vector<char> names;
  for (;;) {
    ssize_t size = flistxattr(in, nullptr, 0);
    if (size < 0) return errno == ENOTSUP || errno == ENOSYS;
    if (size == 0) return true;
    names.resize(static_cast<size_t>(size));
    size = flistxattr(in, names.data(), names.size());
    if (size >= 0) {
      names.resize(static_cast<size_t>(size));
      break;
    }
    if (errno != ERANGE) return false;  // grew meanwhile: ask again
  }
  std::vector<char> value;
  for (size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (name.empty()) continue;
    bool carried = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
      ssize_t size = fgetxattr(in, name.c_str(), nullptr, 0);
      if (size < 0) break;
      value.resize(static_cast<size_t>(size));
      size = fgetxattr(in, name.c_str(), value.data(), value.size());
      if (size < 0 && errno == ERANGE) continue;
      if (size < 0) break;
      carried = fsetxattr(out, name.c_str(), value.data(), static_cast<size_t>(size), 0) == 0;
      break;
    }
    if (!carried && lost != nullptr) lost->push_back(name);
  }
  return true;
}

std::mutex g_lostMutex;
std::vector<std::string> g_lostAttributes;

void note_lost_attributes(const std::string& path, const std::vector<std::string>& lost) {
  if (lost.empty()) return;
  std::lock_guard<std::mutex> hold(g_lostMutex);
  for (const std::string& name : lost) g_lostAttributes.push_back(path + ": " + name);
}

// The data of `in` into the new file `out` with what a move keeps of the file
// `source` describes: the owner where this process may give it, the permission
// bits, the extended attributes the file system takes (those it refuses are
// noted for TakeLostAttributes under `lostAs`) and the times to the
// nanosecond. Not synced. False with errno.
bool copy_with_metadata(int in, int out, const struct stat& source, const std::string& lostAs) {
  // The owner first: a change of owner clears the set-user and set-group bits.
  if (fchown(out, source.st_uid, source.st_gid) != 0 && fchown(out, -1, source.st_gid) != 0) {
    errno = 0;  // an owner this process may not give is no failure, as for mv
  }
  if (!copy_data(in, out) || fchmod(out, source.st_mode & 07777) != 0) return false;
  // After the mode: an ACL's mask would otherwise be reset by the chmod.
  std::vector<std::string> lost;
  copy_extended_attributes(in, out, &lost);
  note_lost_attributes(lostAs, lost);
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  return futimens(out, times) == 0;
}

// Writes a copy of `in` (status `source`) beside `to` under a temporary
// name, synced, and renames it over `to`: a crash leaves the old file at
// `to` or the whole copy. False with errno; no temporary is left.
bool place_copy(int in, const struct stat& source, const std::string& to) {
  if (lseek(in, 0, SEEK_SET) != 0) return false;
  size_t slash = to.find_last_of('/');
  std::string temp;
  int out = create_unique_file(
      (slash == std::string::npos ? std::string() : to.substr(0, slash + 1)) + ".vornmv-", 0600,
      temp);
  if (out < 0) return false;
  bool copied = copy_with_metadata(in, out, source, to) && observed_fsync("SyncCopy", out) == 0;
  int error = errno;
  if (close(out) != 0 && copied) {
    copied = false;
    error = errno;
  }
  if (copied && rename(temp.c_str(), to.c_str()) == 0) return true;
  if (copied) error = errno;
  unlink(temp.c_str());
  errno = error;
  return false;
}

// "mv -T" of a regular file onto another file system, without the process:
// the data, the permission bits, the times (to the nanosecond) and, where
// this process may set it, the owner go with it, and the extended attributes
// that the new file system takes (TakeLostAttributes names the others).
// The old name goes only once the copy and its directory are on disk, so
// that a crash never loses the file. Where the new path's volume has no room
// for a second copy, the file standing at the new path makes room first, as
// it does for mv, which removes it before it copies.
CrossMove move_across_file_systems(const std::string& from, const struct stat& source,
                                   const std::string& to) {
  if (!S_ISREG(source.st_mode)) return kCrossNotMine;
  struct stat target;
  const bool targetStands = lstat(to.c_str(), &target) == 0;
  if (targetStands && S_ISDIR(target.st_mode)) return kCrossNotMine;
  if (targetStands && S_ISLNK(target.st_mode) && stat(to.c_str(), &target) == 0 &&
      S_ISDIR(target.st_mode)) {
    return kCrossNotMine;
  }

  int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return kCrossFailed;
  bool placed = place_copy(in, source, to);
  if (!placed && (errno == ENOSPC || errno == EDQUOT) && targetStands && unlink(to.c_str()) == 0) {
    placed = place_copy(in, source, to);
  }
  close(in);
  if (!placed) return kCrossFailed;
  sync_directory_of(to);
  return unlink(from.c_str()) == 0 ? kCrossMoved : kCrossFailed;
}

// TMPDIR when it names a directory whose name this locale can convert,
// else /tmp; always with a trailing "/".
WideString temp_path() {
  const char* env = getenv("TMPDIR");
  if (env != nullptr && *env != '\0') {
    struct stat status;
    if (stat(env, &status) == 0 && S_ISDIR(status.st_mode)) {
      WideString path = widen_lib(env);
      if (!path.empty()) return with_trailing_slash(path);
    }
  }
  return WideString(u"/tmp/");
}

// At most `limit` bytes from the start of the text, never half a character.
std::string leading_bytes(const std::string& text, size_t limit) {
  mbstate_t state;
  memset(&state, 0, sizeof state);
  size_t end = 0;
  while (end < text.size()) {
    size_t len = mbrlen(text.data() + end, text.size() - end, &state);
    if (len == 0 || len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2)) break;
    if (end + len > limit) break;
    end += len;
  }
  return text.substr(0, end);
}

}  // namespace

uint32_t code_for_errno(int errnoValue, uint32_t otherwise) {
  keep_errno(errnoValue);
  if (errnoValue == ENOENT) return kErrorFileNotFound;
  if (errnoValue == EMFILE || errnoValue == ENFILE) return kErrorTooManyOpenFiles;
  return otherwise;
}

int reason_of_code(uint32_t code, int errnoValue) {
  if (code != kErrorTooManyOpenFiles) return 0;
  return errnoValue == ENFILE ? ENFILE : EMFILE;
}

uint32_t setLastErrorByErrNo(int errnoValue) {
  const uint32_t code = code_for_errno(errnoValue);
  set_last_error(code);
  return code;
}

int64_t FileTimeToEpoch(const _FILETIME& time) {
  uint64_t ticks = static_cast<uint64_t>(time.dwLowDateTime) |
                   (static_cast<uint64_t>(time.dwHighDateTime) << 32);
  return static_cast<int64_t>(ticks / kFileTimeTicksPerSecond) -
         static_cast<int64_t>(kFileTimeEpochSeconds);
}

_FILETIME EpochToFileTime(const long& seconds) {
  uint64_t ticks =
      (static_cast<uint64_t>(seconds) + kFileTimeEpochSeconds) * kFileTimeTicksPerSecond;
  _FILETIME time;
  time.dwLowDateTime = static_cast<uint32_t>(ticks);
  time.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
  return time;
}

uint32_t FileSystem::CreateFile(const WideString& path, uint32_t access, uint32_t,
                                uint32_t disposition, HANDLE& handle) {
  uint32_t fault;
  if (fault_injected_as_last_error(&fault)) return fault;
  set_last_error(0);
  std::string name = narrow_lib(path);
  int flags = O_RDONLY;
  if (access & kGenericWrite) flags = (access & kGenericRead) ? O_RDWR : O_WRONLY;
  if (disposition == kTruncateExisting) {
    flags |= O_TRUNC;
  } else if (disposition == kCreateAlways) {
    flags |= O_CREAT;
  }
  // The commands this facade starts must not inherit kit or target files.
  flags |= O_CLOEXEC;
  int fd = open(name.c_str(), flags, 0660);
  if (fd < 0) return setLastErrorByErrNo(errno);
  handle = static_cast<HANDLE>(fd);
  return 0;
}

uint32_t FileSystem::OpenRegularFile(const WideString& path, HANDLE& handle) {
  uint32_t fault;
  if (fault_injected_as_last_error(&fault)) return fault;
  set_last_error(0);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer
  // for ever; the type is then read from what was opened, so nothing can be
  // swapped in between. A regular file reads the same either way.
  int fd = open(narrow_lib(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return setLastErrorByErrNo(errno);
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    set_last_error(kErrorInvalidData);
    return kErrorInvalidData;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  handle = static_cast<HANDLE>(fd);
  return 0;
}

namespace {

// ReadFile's and ReadFileAt's body once the fault seam has passed: until
// `count` bytes or the end of the file, from the handle's position or, with
// `offset`, from there without moving it.
uint32_t read_until(HANDLE handle, const uint64_t* offset, void* buffer, uint32_t count,
                    uint32_t* bytesRead, bool nullCountIsDone) {
  set_last_error(0);
  if (bytesRead == nullptr) {
    if (nullCountIsDone) return 0;
    set_last_error(kErrorInvalidParameter);
    return kErrorInvalidParameter;
  }
  *bytesRead = 0;
  char* out = static_cast<char*>(buffer);
  const int fd = descriptor(handle);
  while (*bytesRead < count) {
    ssize_t got = offset == nullptr ? read(fd, out + *bytesRead, count - *bytesRead)
                                    : pread(fd, out + *bytesRead, count - *bytesRead,
                                            static_cast<off_t>(*offset + *bytesRead));
    if (got < 0) {
      if (errno == EINTR) continue;
      return setLastErrorByErrNo(errno);
    }
    if (got == 0) break;
    *bytesRead += static_cast<uint32_t>(got);
  }
  return 0;
}

// The fault seam of the reads: the armed code, no bytes.
bool read_fault(uint32_t* bytesRead, uint32_t* code) {
  if (!fault_injected_as_last_error(code)) return false;
  if (bytesRead != nullptr) *bytesRead = 0;
  return true;
}

}  // namespace

uint32_t FileSystem::ReadFile(HANDLE handle, void* buffer, uint32_t count, uint32_t* bytesRead,
                              _OVERLAPPED* overlapped) {
  uint32_t fault;
  if (read_fault(bytesRead, &fault)) return fault;
  return read_until(handle, nullptr, buffer, count, bytesRead, overlapped != nullptr);
}

uint32_t FileSystem::ReadFileAt(HANDLE handle, uint64_t offset, void* buffer, uint32_t count,
                                uint32_t* bytesRead) {
  uint32_t fault;
  if (read_fault(bytesRead, &fault)) return fault;
  return read_until(handle, &offset, buffer, count, bytesRead, false);
}

uint32_t FileSystem::WriteFile(HANDLE handle, const void* data, uint32_t count,
                               uint32_t* bytesWritten, _OVERLAPPED* overlapped) {
  uint32_t fault;
  if (fault_injected(&fault)) {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    set_last_error(fault);
    return fault;
  }
  observe("WriteFile", nullptr, nullptr, handle);

  set_last_error(0);
  if (bytesWritten == nullptr && overlapped == nullptr) {
    set_last_error(kErrorInvalidParameter);
    return kErrorInvalidParameter;
  }
  if (handle == kInvalidHandle) {
    set_last_error(kErrorInvalidHandle);
    return kErrorInvalidHandle;
  }
  if (bytesWritten == nullptr) return 0;
  // A single write may legally stop short (Linux writes at most about 2 GiB
  // at once, a signal can interrupt it); go on until all is written or the
  // system reports a real failure.
  const char* in = static_cast<const char*>(data);
  const int fd = descriptor(handle);
  uint32_t written = 0;
  bool failed = false;
  do {
    ssize_t put = write(fd, in + written, count - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 || (put == 0 && count > 0)) {
      keep_errno(put < 0 ? errno : ENOSPC);
      failed = true;
      break;
    }
    written += static_cast<uint32_t>(put);
  } while (written < count);
  *bytesWritten = written;
  if (!failed) return 0;
  set_last_error(kErrorInvalidParameter);
  return kErrorInvalidParameter;
}

uint32_t FileSystem::SetFilePointer(HANDLE handle, int64_t distance, int64_t* high,
                                    uint32_t moveMethod) {
  uint32_t fault;
  if (fault_injected(&fault)) {
    set_last_error(fault);
    return kSeekFailed;
  }
  set_last_error(0);
  if (handle == kInvalidHandle) {
    set_last_error(kErrorInvalidHandle);
    return kSeekFailed;
  }
  int whence = SEEK_SET;
  if (moveMethod == kFileCurrent) {
    whence = SEEK_CUR;
  } else if (moveMethod == kFileEnd) {
    whence = SEEK_END;
  }
  uint64_t offset = static_cast<uint64_t>(distance);
  if (high != nullptr) offset += static_cast<uint64_t>(*high) << 32;
  const int fd = descriptor(handle);
  off_t position = lseek(fd, static_cast<off_t>(offset), whence);
  if (position < 0) {
    setLastErrorByErrNo(errno);
    return kSeekFailed;
  }
  if (high != nullptr) *high = static_cast<int64_t>(static_cast<uint64_t>(position) >> 32);
  return static_cast<uint32_t>(position);
}

uint32_t FileSystem::SetEndOfFile(HANDLE handle) {
  uint32_t fault;
  if (fault_injected_as_last_error(&fault)) return fault;
  set_last_error(0);
  if (handle == kInvalidHandle) {
    set_last_error(kErrorInvalidHandle);
    return kErrorInvalidHandle;
  }
  const int fd = descriptor(handle);
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) return setLastErrorByErrNo(errno);
  // A file that already ends here needs no cut, and on some file systems the
  // cut costs a journal transaction even then. Skipped only where ftruncate
  // would succeed: a regular file open for writing, and not for appending
  // (a file that only takes appends refuses every cut).
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == position) {
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_ACCMODE) != O_RDONLY && (flags & O_APPEND) == 0) return 0;
  }
  if (ftruncate(fd, position) != 0) return setLastErrorByErrNo(errno);
  return 0;
}

uint32_t FileSystem::GetFileTime(HANDLE handle, _FILETIME* creation, _FILETIME* lastAccess,
                                 _FILETIME* lastWrite) {
  uint32_t fault;
  if (fault_injected_as_last_error(&fault)) return fault;
  set_last_error(0);
  struct stat status;
  const int fd = descriptor(handle);
  if (handle == kInvalidHandle || fstat(fd, &status) != 0) {
    set_last_error(kErrorInvalidHandle);
    return kErrorInvalidHandle;
  }
  if (creation != nullptr) *creation = EpochToFileTime(status.st_ctime);
  if (lastAccess != nullptr) *lastAccess = EpochToFileTime(status.st_atime);
  if (lastWrite != nullptr) *lastWrite = EpochToFileTime(status.st_mtime);
  return 0;
}

uint32_t FileSystem::SetFileTime(HANDLE handle, const _FILETIME*, const _FILETIME*,
                                 const _FILETIME* lastWrite) {
  uint32_t fault;
  if (fault_injected_as_last_error(&fault)) return fault;
  set_last_error(0);
  if (handle == kInvalidHandle) {
    set_last_error(kErrorInvalidHandle);
    return kErrorInvalidHandle;
  }
  if (lastWrite == nullptr) {
    set_last_error(kErrorInvalidParameter);
    return kErrorInvalidParameter;
  }
  struct timeval times[2];
  times[0].tv_sec = static_cast<time_t>(FileTimeToEpoch(*lastWrite));
  times[0].tv_usec = 0;
  times[1] = times[0];
  // A failure to apply the time is reported like any other; callers that do
  // not care about it ignore the result.
  if (futimes(descriptor(handle), times) != 0) return setLastErrorByErrNo(errno);
  return 0;
}

uint32_t FileSystem::CloseHandle(HANDLE handle) {
  uint32_t fault;
  if (fault_injected_as_last_error(&fault)) return fault;
  const int fd = descriptor(handle);
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried.
  if (close(fd) != 0) return setLastErrorByErrNo(errno);
  return 0;
}

uint32_t FileSystem::GetFileSize(const WideString& path, uint32_t* size) {
  uint32_t fault;
  if (fault_injected(&fault)) return kErrorInvalidFunction;
  if (size == nullptr) return kErrorInvalidFunction;
  struct stat status;
  if (stat(narrow_lib(path).c_str(), &status) != 0) return kErrorInvalidFunction;
  *size = static_cast<uint32_t>(status.st_size);
  return 0;
}

uint32_t FileSystem::GetTempPath(WideString& path) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  path = temp_path();
  return 0;
}

uint32_t FileSystem::GetTempFileName(const WideString& dir, const WideString& prefix,
                                     WideString& fileName) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  const std::string directory = narrow_lib(dir);
  if (directory.empty()) {
    // No directory (or one this locale cannot name): never fall back to
    // another place, the caller asked for this one.
    fileName.clear();
    return kErrorCantWrite;
  }
  std::string base = with_trailing_slash(directory);
  base += leading_bytes(narrow_lib(prefix), kTempPrefixBytes);

  std::string name;
  // Created here or not at all (see platform/temp_names.h).
  const int fd = create_unique_file(base, 0600, name);
  if (fd >= 0) {
    close(fd);
    fileName = widen_lib(name);
    return 0;
  }
  fileName = widen_lib(name);
  return kErrorCantWrite;
}

uint32_t FileSystem::GetFreeSpaceTmpDir(uint32_t* freeBytes) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  if (freeBytes == nullptr) return kErrorInvalidParameter;
  *freeBytes = 0;
  struct statvfs volume;
  if (statvfs(narrow_lib(temp_path()).c_str(), &volume) == 0) {
    uint64_t bytes;
    if (__builtin_mul_overflow(static_cast<uint64_t>(volume.f_frsize),
                               static_cast<uint64_t>(volume.f_bfree), &bytes) ||
        bytes > 0xFFFFFFFFull) {
      bytes = 0xFFFFFFFFull;
    }
    *freeBytes = static_cast<uint32_t>(bytes);
  }
  return 0;
}

uint32_t FileSystem::CreateDirectory(const WideString& path) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe("CreateDirectory", &path, nullptr, kInvalidHandle);
  const std::string name = narrow_lib(path);
  if (name.empty()) return kErrorFileNotFound;  // mkdir -p refuses "" too
  switch (make_directory_levels(name, false)) {
    case kMade:
      return 0;
    case kStoodThere:
      return kErrorAlreadyExists;
    case kRefused:
      return kErrorFileNotFound;
    case kUnanswered:
      break;
  }
  const char* argv[] = {"mkdir", "-p", "--", name.c_str(), nullptr};
  int status;
  if (!run_command(argv, kDiscardErrors, &status)) return kErrorInvalidParameter;
  return exited_with_zero(status) ? kErrorSuccess : kErrorFileNotFound;
}

uint32_t FileSystem::RemoveDirectory(const WideString& path) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe("RemoveDirectory", &path, nullptr, kInvalidHandle);
  std::string name = narrow_lib(path);
  // A trailing "/" would make rm resolve a link standing at the path and
  // empty the directory it points to; without it the link itself goes, and
  // nothing is ever removed through it. The root stays "/" (rm refuses it).
  name = without_trailing_slash(name);
  // An empty directory is one rmdir(2), which never follows a link standing
  // at the path (ENOTDIR). Whatever it refuses (content, a link, a file, a
  // missing path, ".") goes to rm, which decides as it always did.
  if (rmdir(name.c_str()) == 0) return 0;
  const char* argv[] = {"rm", "-r", "-f", "--", name.c_str(), nullptr};
  int status;
  run_command(argv, kDiscardErrors, &status);
  return 0;
}

uint32_t FileSystem::MoveFile(const WideString& existing, const WideString& newPath) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe("MoveFile", &existing, &newPath, kInvalidHandle);
  const std::string from = narrow_lib(existing);
  const std::string to = narrow_lib(newPath);
  // Nothing to move: mv would only say so with status 1. An installation
  // asks this for every new file, so no process is started for it.
  struct stat info;
  if (lstat(from.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return kErrorFileNotFound;
  } else if (rename_as_mv_would(from, info, to)) {
    return 0;
  } else if (errno == EXDEV) {
    switch (move_across_file_systems(from, info, to)) {
      case kCrossMoved:
        return 0;
      case kCrossFailed:
        keep_errno(errno);  // why: a full volume, say
        return kErrorFileNotFound;
      case kCrossNotMine:
        break;
    }
  }
  // -T: the new path is the name the file gets, never a directory to move
  // it into.
  const char* argv[] = {"mv", "-T", "--", from.c_str(), to.c_str(), nullptr};
  int status;
  if (!run_command(argv, kDiscardErrors, &status)) return kErrorInvalidParameter;
  return exited_with_zero(status) ? kErrorSuccess : kErrorFileNotFound;
}

uint32_t FileSystem::DeleteFile(const WideString& path) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe("DeleteFile", &path, nullptr, kInvalidHandle);
  const std::string name = narrow_lib(path);
  // rm -f would unlink(2) and be silent on a missing path; any other refusal
  // (a directory, a component that is a file, no permission) goes to rm,
  // which reports it on the error output as it always did.
  if (unlink(name.c_str()) == 0 || errno == ENOENT) return 0;
  const char* argv[] = {"rm", "-f", "--", name.c_str(), nullptr};
  int status;
  run_command(argv, kPassErrors, &status);
  return 0;
}

uint32_t FileSystem::GetLastError() { return ms_lastError; }

void FileSystem::SetLastError(uint32_t code) { ms_lastError = code; }

namespace {

// The errno mapping of the crash-safety operations (code_for_errno's, the
// last error untouched), where a component that is no directory also means
// that nothing is there.
uint32_t code_of(int error) {
  const uint32_t code = code_for_errno(error);
  return error == ENOTDIR ? kErrorFileNotFound : code;
}

void fill_status(const struct stat& info, FileStatus& status) {
  if (S_ISREG(info.st_mode)) {
    status.kind = kFileKindRegular;
  } else if (S_ISDIR(info.st_mode)) {
    status.kind = kFileKindDirectory;
  } else if (S_ISLNK(info.st_mode)) {
    status.kind = kFileKindLink;
  } else {
    status.kind = kFileKindOther;
  }
  status.mode = info.st_mode & 07777;
  status.mtime = info.st_mtime;
  status.size = static_cast<uint64_t>(info.st_size);
  status.device = info.st_dev + g_deviceShift.load(std::memory_order_relaxed);
  status.inode = info.st_ino;
  status.owner = info.st_uid;
  status.group = info.st_gid;
  status.links = static_cast<uint32_t>(info.st_nlink);
  status.hasBirth = false;
  status.birthSec = 0;
  status.birthNsec = 0;
  status.changeSec = info.st_ctim.tv_sec;
  status.changeNsec = static_cast<uint32_t>(info.st_ctim.tv_nsec);
}

// fstatat with the birth time where the file system keeps one (statx);
// where the kernel has no statx, the status without it. 0, or -1 with errno.
int status_at(int dir, const char* name, int flags, FileStatus& status) {
#ifdef STATX_BTIME
  struct statx x;
  if (statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &x) == 0) {
    struct stat info;
    memset(&info, 0, sizeof info);
    info.st_mode = x.stx_mode;
    info.st_mtime = static_cast<time_t>(x.stx_mtime.tv_sec);
    info.st_ctim.tv_sec = static_cast<time_t>(x.stx_ctime.tv_sec);
    info.st_ctim.tv_nsec = x.stx_ctime.tv_nsec;
    info.st_size = static_cast<off_t>(x.stx_size);
    info.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    info.st_ino = x.stx_ino;
    info.st_uid = x.stx_uid;
    info.st_gid = x.stx_gid;
    info.st_nlink = x.stx_nlink;
    fill_status(info, status);
    if ((x.stx_mask & STATX_BTIME) != 0) {
      status.hasBirth = true;
      status.birthSec = x.stx_btime.tv_sec;
      status.birthNsec = x.stx_btime.tv_nsec;
    }
    return 0;
  }
  if (errno != ENOSYS) return -1;
#endif
  struct stat info;
  if (fstatat(dir, name, &info, flags) != 0) return -1;
  fill_status(info, status);
  return 0;
}

}  // namespace

uint32_t FileSystem::CreateNewFile(const WideString& path, uint32_t access, uint32_t mode,
                                   HANDLE& handle) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe("CreateNewFile", &path, nullptr, kInvalidHandle);
  const std::string name = narrow_lib(path);
  if (name.empty()) return kErrorInvalidParameter;
  int flags = (access & kGenericRead) ? O_RDWR : O_WRONLY;
  int fd = open(name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (fd < 0) return errno == EEXIST ? kErrorAlreadyExists : code_of(errno);
  handle = static_cast<HANDLE>(fd);
  return 0;
}

uint32_t FileSystem::CreateUnnamedFile(const WideString& dir, HANDLE& handle) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  const std::string directory = narrow_lib(dir);
  if (directory.empty()) return kErrorCantWrite;
  int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a fresh name (see platform/temp_names.h), gone
    // again before anything is in it.
    const std::string base = with_trailing_slash(directory);
    std::string name;
    const int made = create_unique_file(base + "edf", 0600, name);
    if (made >= 0) {
      fd = open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      unlink(name.c_str());
      close(made);
    }
  }
  // No descriptor to be had is said as such; anything else is no file here.
  if (fd < 0 && code_for_errno(errno) == kErrorTooManyOpenFiles) return kErrorTooManyOpenFiles;
  if (fd < 0) return kErrorCantWrite;
  handle = static_cast<HANDLE>(fd);
  return 0;
}

uint32_t FileSystem::CreatePrivateDirectory(const WideString& path) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe("CreatePrivateDirectory", &path, nullptr, kInvalidHandle);
  const std::string name = narrow_lib(path);
  if (name.empty()) return kErrorInvalidParameter;
  if (mkdir(name.c_str(), 0700) == 0) return 0;
  return errno == EEXIST ? kErrorAlreadyExists : code_of(errno);
}

uint32_t FileSystem::RenameFile(const WideString& existing, const WideString& newPath) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe("RenameFile", &existing, &newPath, kInvalidHandle);
  const std::string from = narrow_lib(existing);
  const std::string to = narrow_lib(newPath);
  if (from.empty() || to.empty()) return kErrorInvalidParameter;
  if (rename(from.c_str(), to.c_str()) == 0) return 0;
  const uint32_t code = code_for_errno(errno);
  return errno == EXDEV ? kErrorNotSameDevice : code;
}

uint32_t FileSystem::GetFileStatus(const WideString& path, bool followLinks, FileStatus& status) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  const std::string name = narrow_lib(path);
  if (name.empty()) return kErrorInvalidParameter;
  if (status_at(AT_FDCWD, name.c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW, status) != 0) {
    return code_of(errno);
  }
  return 0;
}

uint32_t FileSystem::GetHandleStatus(HANDLE handle, FileStatus& status) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  if (descriptor(handle) < 0 || status_at(descriptor(handle), "", AT_EMPTY_PATH, status) != 0) {
    return kErrorInvalidHandle;
  }
  return 0;
}

uint32_t FileSystem::SetFileMode(HANDLE handle, uint32_t mode) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  if (descriptor(handle) < 0) return kErrorInvalidHandle;
  if (fchmod(descriptor(handle), mode & 07777) != 0) {
    keep_errno(errno);
    return errno == EBADF ? kErrorInvalidHandle : kErrorInvalidParameter;
  }
  return 0;
}

uint32_t FileSystem::FlushFileBuffers(HANDLE handle) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe("FlushFileBuffers", nullptr, nullptr, handle);
  const int fd = descriptor(handle);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) return kErrorInvalidHandle;
  if (g_skipSyncs.load(std::memory_order_relaxed)) return 0;
  int rc;
  do {
    rc = S_ISDIR(info.st_mode) ? fsync(fd) : fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return keep_errno(errno) == EBADF ? kErrorInvalidHandle : kErrorInvalidParameter;
  return 0;
}

uint32_t FileSystem::OpenDirectory(const WideString& path, HANDLE& handle) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  const std::string name = narrow_lib(path);
  if (name.empty()) return kErrorInvalidParameter;
  int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return code_of(errno);
  handle = static_cast<HANDLE>(fd);
  return 0;
}

uint32_t FileSystem::FlushVolume(const WideString& path) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  const std::string name = narrow_lib(path);
  if (name.empty()) return kErrorInvalidParameter;
  observe("FlushVolume", &path, nullptr, kInvalidHandle);
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return code_of(errno);
  int rc = g_skipSyncs.load(std::memory_order_relaxed) ? 0 : syncfs(fd);
  int error = errno;
  close(fd);
  return rc == 0 ? 0 : code_of(error);
}

namespace {

// flock(2) of a handle with `operation`, again after a signal: 0;
// kErrorSharingViolation another open file holds it (LOCK_NB);
// kErrorInvalidHandle or kErrorInvalidParameter otherwise.
uint32_t flock_handle(int fd, int operation) {
  if (fd < 0) return kErrorInvalidHandle;
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  if (errno == EWOULDBLOCK) return kErrorSharingViolation;
  return errno == EBADF ? kErrorInvalidHandle : kErrorInvalidParameter;
}

}  // namespace

uint32_t FileSystem::LockFile(HANDLE handle) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  return flock_handle(descriptor(handle), LOCK_EX | LOCK_NB);
}

uint32_t FileSystem::LockFileShared(HANDLE handle) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  return flock_handle(descriptor(handle), LOCK_SH);
}

uint32_t FileSystem::UnlockFile(HANDLE handle) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  return flock_handle(descriptor(handle), LOCK_UN);
}

uint32_t FileSystem::GetCanonicalPath(const WideString& path, WideString& canonical) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  const std::string name = narrow_lib(path);
  if (name.empty()) return kErrorInvalidParameter;
  char* resolved = realpath(name.c_str(), nullptr);
  if (resolved == nullptr) return code_of(errno);
  WideString wide = widen_lib(resolved);
  free(resolved);
  if (wide.empty()) return kErrorInvalidParameter;
  canonical = wide;
  return 0;
}

WideString FileSystem::GetHandlePath(HANDLE handle) {
  return widen_lib("/proc/self/fd/" + std::to_string(descriptor(handle)));
}

WideString FileSystem::RandomName(size_t length) {
  const std::string name = random_name(length);
  return WideString(name.begin(), name.end());
}

void FileSystem::InjectFault(uint64_t nth, uint32_t code) {
  g_faultAt.store(0, std::memory_order_relaxed);
  g_faultCode.store(code, std::memory_order_relaxed);
  g_operationCount.store(0, std::memory_order_relaxed);
  g_faultAt.store(nth, std::memory_order_release);
}

void FileSystem::SetOperationObserver(OperationObserver observer) {
  g_observer.store(observer, std::memory_order_release);
}

void FileSystem::SkipSyncs(bool skip) { g_skipSyncs.store(skip, std::memory_order_relaxed); }

void FileSystem::ShiftDeviceNumbers(uint64_t shift) {
  g_deviceShift.store(shift, std::memory_order_relaxed);
}

void FileSystem::InjectCrash(uint64_t nth) {
  g_crashAt.store(nth == 0 ? 0 : g_operationCount.load(std::memory_order_relaxed) + nth,
                  std::memory_order_release);
}

bool FileSystem::SeamsArmed() {
  return g_faultAt.load(std::memory_order_acquire) != 0 ||
         g_crashAt.load(std::memory_order_acquire) != 0 ||
         g_observer.load(std::memory_order_acquire) != nullptr;
}

uint64_t FileSystem::OperationCount() { return g_operationCount.load(std::memory_order_relaxed); }

void FileSystem::ResetOperationCount() { g_operationCount.store(0, std::memory_order_relaxed); }

void FileSystem::SetTempSuffixSource(TempSuffixSource source) { set_temp_suffix_source(source); }

// ---- Operations relative to an open directory ----

namespace {

int dir_descriptor(HANDLE dir) { return dir == kInvalidHandle ? AT_FDCWD : descriptor(dir); }

// The path an observer is told of: the directory's (read back from its
// descriptor) and the name. Only built while an observer listens.
WideString observed_path(HANDLE dir, const WideString& name) {
  if (dir == kInvalidHandle) return name;
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(descriptor(dir));
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  if (n <= 0) return name;
  return widen_lib(with_trailing_slash(std::string(target, static_cast<size_t>(n)))) + name;
}

inline void observe_at(const char* operation, HANDLE dir, const WideString& name,
                       HANDLE otherDir = kInvalidHandle, const WideString* other = nullptr) {
  if (__builtin_expect(g_observer.load(std::memory_order_acquire) == nullptr, 1)) return;
  const WideString path = observed_path(dir, name);
  if (other == nullptr) {
    observe(operation, &path, nullptr, kInvalidHandle);
    return;
  }
  const WideString second = observed_path(otherDir, *other);
  observe(operation, &path, &second, kInvalidHandle);
}

// renameat2 with RENAME_NOREPLACE where the kernel and the file system have
// it; else a hard link (which never replaces) and the old name's unlink.
int rename_no_replace(int fromFd, const char* from, int toFd, const char* to) {
#ifdef SYS_renameat2
  if (syscall(SYS_renameat2, fromFd, from, toFd, to, 1u /* RENAME_NOREPLACE */) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
#endif
  if (linkat(fromFd, from, toFd, to, 0) != 0) {
    if (errno != EPERM) return -1;
    // A directory has no second name: looked for, then renamed. Only where
    // the kernel cannot do it in one step is there a moment in between.
    struct stat info;
    if (fstatat(toFd, to, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
    return renameat(fromFd, from, toFd, to);
  }
  if (unlinkat(fromFd, from, 0) != 0) {
    const int error = errno;
    unlinkat(toFd, to, 0);
    errno = error;
    return -1;
  }
  return 0;
}

uint32_t rename_code(int error) {
  const uint32_t code = code_for_errno(error);
  if (error == EXDEV) return kErrorNotSameDevice;
  return error == EEXIST ? kErrorAlreadyExists : code;
}

// The copy of a regular file or a link at fromFd/from (status `source`) to
// toFd/temp, synced. False with nothing left at temp.
bool copy_entry_at(int fromFd, const char* from, const struct stat& source, int toFd,
                   const char* temp, const std::string& lostAs) {
  if (S_ISLNK(source.st_mode)) {
    std::string target(static_cast<size_t>(source.st_size) + 1, '\0');
    const ssize_t n = readlinkat(fromFd, from, &target[0], target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
    target.resize(static_cast<size_t>(n));
    return symlinkat(target.c_str(), toFd, temp) == 0;
  }
  int in = openat(fromFd, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  int out = openat(toFd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  bool copied = copy_with_metadata(in, out, source, lostAs) && observed_fsync("SyncCopy", out) == 0;
  if (close(out) != 0) copied = false;
  close(in);
  if (!copied) unlinkat(toFd, temp, 0);
  return copied;
}

}  // namespace

uint32_t FileSystem::OpenDirectoryAt(HANDLE dir, const WideString& name, bool followLink,
                                     HANDLE& handle) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  const std::string component = narrow_lib(name);
  if (component.empty()) return kErrorInvalidParameter;
  const int at = dir_descriptor(dir);
  int fd = openat(at, component.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd >= 0) {
    handle = static_cast<HANDLE>(fd);
    return 0;
  }
  if (errno != ELOOP && errno != ENOTDIR) return code_for_errno(errno);
  struct stat info;
  if (fstatat(at, component.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return code_of(errno);
  if (S_ISLNK(info.st_mode) && !followLink) return kErrorCantResolveFilename;
  // Something that is no directory (or a link to one) stands there.
  keep_errno(ENOTDIR);
  return kErrorDirectory;
}

uint32_t FileSystem::GetFileStatusAt(HANDLE dir, const WideString& name, bool followLink,
                                     FileStatus& status) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  const std::string component = narrow_lib(name);
  if (component.empty()) return kErrorInvalidParameter;
  if (status_at(dir_descriptor(dir), component.c_str(), followLink ? 0 : AT_SYMLINK_NOFOLLOW,
                status) != 0) {
    return code_of(errno);
  }
  return 0;
}

uint32_t FileSystem::CreateDirectoryAt(HANDLE dir, const WideString& name, uint32_t mode) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe_at("CreateDirectoryAt", dir, name);
  const std::string component = narrow_lib(name);
  if (component.empty()) return kErrorInvalidParameter;
  if (mkdirat(dir_descriptor(dir), component.c_str(), mode & 07777) == 0) return 0;
  return errno == EEXIST ? kErrorAlreadyExists : code_of(errno);
}

uint32_t FileSystem::CreateNewFileAt(HANDLE dir, const WideString& name, uint32_t access,
                                     uint32_t mode, HANDLE& handle) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe_at("CreateNewFileAt", dir, name);
  const std::string component = narrow_lib(name);
  if (component.empty()) return kErrorInvalidParameter;
  const int flags = (access & kGenericRead) ? O_RDWR : O_WRONLY;
  int fd = openat(dir_descriptor(dir), component.c_str(),
                  flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (fd < 0) return errno == EEXIST ? kErrorAlreadyExists : code_of(errno);
  handle = static_cast<HANDLE>(fd);
  return 0;
}

uint32_t FileSystem::RenameFileAt(HANDLE fromDir, const WideString& from, HANDLE toDir,
                                  const WideString& to, bool noReplace) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe_at("RenameFileAt", fromDir, from, toDir, &to);
  const std::string a = narrow_lib(from);
  const std::string b = narrow_lib(to);
  if (a.empty() || b.empty()) return kErrorInvalidParameter;
  const int fromFd = dir_descriptor(fromDir);
  const int toFd = dir_descriptor(toDir);
  const int rc = noReplace ? rename_no_replace(fromFd, a.c_str(), toFd, b.c_str())
                           : renameat(fromFd, a.c_str(), toFd, b.c_str());
  return rc == 0 ? 0 : rename_code(errno);
}

uint32_t FileSystem::MoveFileAt(HANDLE fromDir, const WideString& from, HANDLE toDir,
                                const WideString& to, const WideString& temp, bool noReplace) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe_at("MoveFileAt", fromDir, from, toDir, &to);
  const std::string a = narrow_lib(from);
  const std::string b = narrow_lib(to);
  const std::string t = narrow_lib(temp);
  if (a.empty() || b.empty() || t.empty()) return kErrorInvalidParameter;
  const int fromFd = dir_descriptor(fromDir);
  const int toFd = dir_descriptor(toDir);
  int rc = noReplace ? rename_no_replace(fromFd, a.c_str(), toFd, b.c_str())
                     : renameat(fromFd, a.c_str(), toFd, b.c_str());
  if (rc == 0) return 0;
  if (errno != EXDEV) return rename_code(errno);
  struct stat source;
  if (fstatat(fromFd, a.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) return code_of(errno);
  if (!S_ISREG(source.st_mode) && !S_ISLNK(source.st_mode)) return kErrorInvalidParameter;
  if (g_observer.load(std::memory_order_acquire) != nullptr) {
    const WideString tempPath = observed_path(toDir, temp);
    observe("MoveFileAt", &tempPath, nullptr, kInvalidHandle);
  }
  if (!copy_entry_at(fromFd, a.c_str(), source, toFd, t.c_str(),
                     narrow_lib(observed_path(toDir, to)))) {
    keep_errno(errno);  // why: a full volume, say
    return kErrorFileNotFound;
  }
  if (t != b) {
    rc = noReplace ? rename_no_replace(toFd, t.c_str(), toFd, b.c_str())
                   : renameat(toFd, t.c_str(), toFd, b.c_str());
    if (rc != 0) {
      const uint32_t code = errno == EEXIST ? kErrorAlreadyExists : kErrorFileNotFound;
      unlinkat(toFd, t.c_str(), 0);
      return code;
    }
  }
  if (toDir == kInvalidHandle) {
    sync_directory_of(b);
  } else {
    observed_fsync("SyncDirectory", toFd);
  }
  return unlinkat(fromFd, a.c_str(), 0) == 0 ? kErrorSuccess : kErrorFileNotFound;
}

uint32_t FileSystem::CopyFileAt(HANDLE fromDir, const WideString& from, HANDLE toDir,
                                const WideString& temp) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe_at("CopyFileAt", toDir, temp);
  const std::string a = narrow_lib(from);
  const std::string t = narrow_lib(temp);
  if (a.empty() || t.empty()) return kErrorInvalidParameter;
  const int fromFd = dir_descriptor(fromDir);
  struct stat source;
  if (fstatat(fromFd, a.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) return code_of(errno);
  if (!S_ISREG(source.st_mode) && !S_ISLNK(source.st_mode)) return kErrorInvalidParameter;
  if (!copy_entry_at(fromFd, a.c_str(), source, dir_descriptor(toDir), t.c_str(),
                     narrow_lib(observed_path(toDir, temp)))) {
    keep_errno(errno);  // why: a full volume, say
    return kErrorFileNotFound;
  }
  return 0;
}

uint32_t FileSystem::DeleteFileAt(HANDLE dir, const WideString& name) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe_at("DeleteFileAt", dir, name);
  const std::string component = narrow_lib(name);
  if (component.empty()) return kErrorInvalidParameter;
  if (unlinkat(dir_descriptor(dir), component.c_str(), 0) == 0) return 0;
  return code_of(errno);
}

uint32_t FileSystem::RemoveDirectoryAt(HANDLE dir, const WideString& name) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe_at("RemoveDirectoryAt", dir, name);
  const std::string component = narrow_lib(name);
  if (component.empty()) return kErrorInvalidParameter;
  if (unlinkat(dir_descriptor(dir), component.c_str(), AT_REMOVEDIR) == 0) return 0;
  if (errno == ENOTEMPTY || errno == EEXIST) return kErrorDirNotEmpty;
  if (errno == ENOTDIR) return kErrorDirectory;
  return code_of(errno);
}

uint32_t FileSystem::ListDirectoryAt(HANDLE dir, std::vector<DirectoryEntry>& entries) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  entries.clear();
  if (dir == kInvalidHandle) return kErrorInvalidHandle;
  // A descriptor of its own: closedir closes it, and the caller's stays.
  const int fd = fcntl(dir_descriptor(dir), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno == EBADF ? kErrorInvalidHandle : code_for_errno(errno);
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    const uint32_t code = code_for_errno(errno);
    close(fd);
    return code;
  }
  rewinddir(stream);
  uint32_t rc = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) rc = kErrorInvalidParameter;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const WideString wide = widen_lib(name);
    if (wide.empty() || narrow_lib(wide) != name) continue;
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      directory =
          fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back(DirectoryEntry{wide, directory});
  }
  closedir(stream);
  return rc;
}

// ---- The launcher's file and the run log ----

uint32_t FileSystem::ReadLink(const WideString& path, WideString& target) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  const std::string name = narrow_lib(path);
  if (name.empty()) return kErrorInvalidParameter;
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t length = readlink(name.c_str(), buffer.data(), buffer.size());
    if (length < 0) return code_of(errno);
    if (static_cast<size_t>(length) < buffer.size()) {
      WideString wide = widen_lib(std::string(buffer.data(), static_cast<size_t>(length)));
      if (wide.empty()) return kErrorInvalidParameter;
      target = wide;
      return 0;
    }
    if (buffer.size() >= (1u << 20)) return kErrorInvalidParameter;
    buffer.resize(buffer.size() * 2);
  }
}

uint32_t FileSystem::CheckAccess(const WideString& path, bool write, bool search) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  const std::string name = narrow_lib(path);
  if (name.empty()) return kErrorInvalidParameter;
  const int mode = (write ? W_OK : 0) | (search ? X_OK : 0) | (write || search ? 0 : F_OK);
  if (faccessat(AT_FDCWD, name.c_str(), mode, AT_EACCESS) == 0) return 0;
  keep_errno(errno);
  return errno == ENOENT || errno == ENOTDIR ? kErrorFileNotFound : kErrorAccessDenied;
}

uint32_t FileSystem::SetFileOwner(HANDLE handle, uint32_t owner, uint32_t group) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  if (descriptor(handle) < 0) return kErrorInvalidHandle;
  if (fchown(descriptor(handle), owner, group) == 0) return 0;
  return keep_errno(errno) == EBADF ? kErrorInvalidHandle : kErrorInvalidParameter;
}

uint32_t FileSystem::ReserveSpace(HANDLE handle, uint64_t offset, uint64_t length) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  if (descriptor(handle) < 0) return kErrorInvalidHandle;
  if (length == 0) return 0;
  int rc;
  do {
    rc = fallocate(descriptor(handle), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                   static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return 0;
  keep_errno(errno);
  return errno == ENOSPC || errno == EDQUOT ? kErrorDiskFull : kErrorInvalidParameter;
}

uint32_t FileSystem::WriteFileAt(HANDLE handle, uint64_t offset, const void* data, uint32_t count) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe("WriteFileAt", nullptr, nullptr, handle);
  const int fd = descriptor(handle);
  if (fd < 0) return kErrorInvalidHandle;
  const char* in = static_cast<const char*>(data);
  uint32_t done = 0;
  while (done < count) {
    ssize_t put = pwrite(fd, in + done, count - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      keep_errno(put < 0 ? errno : ENOSPC);
      return errno == EBADF ? kErrorInvalidHandle : kErrorInvalidParameter;
    }
    done += static_cast<uint32_t>(put);
  }
  return 0;
}

uint32_t FileSystem::CopyExtendedAttributes(HANDLE from, HANDLE to,
                                            std::vector<std::string>* lost) {
  uint32_t fault;
  if (fault_injected(&fault)) return fault;
  observe("CopyExtendedAttributes", nullptr, nullptr, to);
  if (descriptor(from) < 0 || descriptor(to) < 0) return kErrorInvalidHandle;
  if (copy_extended_attributes(descriptor(from), descriptor(to), lost)) return 0;
  keep_errno(errno);
  return kErrorInvalidParameter;
}

int FileSystem::GetLastErrorNumber() { return t_lastErrno; }

void FileSystem::ClearLastErrorNumber() { t_lastErrno = 0; }

std::vector<std::string> FileSystem::TakeLostAttributes() {
  std::lock_guard<std::mutex> hold(g_lostMutex);
  std::vector<std::string> lost;
  lost.swap(g_lostAttributes);
  return lost;
}
