// The report's way to what the user named. The path is resolved once: its
// directory is opened, and every later step (the look at the entry, the
// temporary, the rename, the open of a device) happens relative to that
// descriptor, so a name swapped for a link meanwhile redirects nothing.
// Invariants:
//  1. Nothing is ever opened by name that this writer did not look at first
//     through the directory's descriptor; an open that follows a link is
//     checked against what the look saw (device and inode) before a byte is
//     written.
//  2. A regular file is only ever replaced by a rename of a file this writer
//     made itself (O_CREAT | O_EXCL | O_NOFOLLOW), which is written through
//     its own descriptor and never reopened; its name is checked to still be
//     that file before the rename and after it.
//  3. Only what this writer made is removed: the temporary, while its name
//     still names the file it made.
#include "platform/report_target.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "platform/error_codes.h"
#include "platform/temp_names.h"

namespace {

std::atomic<ReportTempObserver> g_tempObserver(nullptr);

const int kTempAttempts = 100;

ReportTargetResult failure(uint32_t code, int errnum) {
  ReportTargetResult result;
  result.m_code = code;
  result.m_errno = errnum;
  return result;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// All of `data` through `fd`; 0 or the errno of the write that failed. A
// descriptor left non-blocking by whoever opened it is waited for.
int write_all(int fd, const std::string& data, bool socket) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = socket ? send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL)
                             : write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd wait = {fd, POLLOUT, 0};
      if (poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return n < 0 ? errno : EIO;
  }
  return 0;
}

// "-", "/dev/stdout", "/dev/stderr", "/dev/fd/N", "/proc/self/fd/N": the
// descriptor they name, else -1. These are links to the process's own
// descriptors (or, in a private /dev, may be anything): reopening them by
// name would start a file named by them at offset 0, or truncate it.
int named_descriptor(const std::string& target) {
  if (target == "-" || target == "/dev/stdout") return 1;
  if (target == "/dev/stderr") return 2;
  std::string digits;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const std::string p(prefix);
    if (target.compare(0, p.size(), p) == 0) digits = target.substr(p.size());
  }
  if (digits.empty() || digits.size() > 9) return -1;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
  }
  return atoi(digits.c_str());
}

ReportTargetResult write_to_descriptor(int fd, const std::string& data) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return failure(kErrorInvalidHandle, EBADF);
  // What the process's own streams hold goes first.
  if (fd == 1) fflush(stdout);
  if (fd == 2) fflush(stderr);
  struct stat status;
  const bool socket = fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
  const int rc = write_all(fd, data, socket);
  return rc == 0 ? ReportTargetResult() : failure(kErrorCantWrite, rc);
}

// Into the device or FIFO `seen` describes, at `name` in `dir`; `follow`: the
// name is a link to it. Opening a FIFO waits for its reader, as any writer
// into a FIFO does.
ReportTargetResult write_into(int dir, const std::string& name, const struct stat& seen,
                              bool follow, const std::string& data) {
  const int fd =
      openat(dir, name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return failure(kErrorCantWrite, errno);
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !same_file(opened, seen)) {
    close(fd);
    return failure(kErrorCantWrite, 0);  // swapped since it was looked at
  }
  int rc = write_all(fd, data, false);
  if (close(fd) != 0 && rc == 0 && errno != EINTR) rc = errno;
  return rc == 0 ? ReportTargetResult() : failure(kErrorCantWrite, rc);
}

// Connects to the socket `seen` describes, pinned by a path descriptor so the
// connection goes to that very socket, and sends `data` (one datagram for a
// datagram socket).
ReportTargetResult send_to_socket(int dir, const std::string& name, const struct stat& seen,
                                  bool follow, const std::string& data) {
  const int pinned = openat(dir, name.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (pinned < 0) return failure(kErrorCantWrite, errno);
  struct stat opened;
  if (fstat(pinned, &opened) != 0 || !same_file(opened, seen)) {
    close(pinned);
    return failure(kErrorCantWrite, 0);
  }
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d", pinned);
  int rc = 0;
  int sock = -1;
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    sock = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (sock < 0) {
      rc = errno;
      break;
    }
    if (connect(sock, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) == 0) {
      rc = 0;
      if (type == SOCK_STREAM) {
        rc = write_all(sock, data, true);
      } else if (send(sock, data.data(), data.size(), MSG_NOSIGNAL) !=
                 static_cast<ssize_t>(data.size())) {
        rc = errno != 0 ? errno : EMSGSIZE;
      }
      break;
    }
    rc = errno;
    close(sock);
    sock = -1;
    if (rc != EPROTOTYPE) break;  // the other type only for a socket of the other type
  }
  if (sock >= 0) close(sock);
  close(pinned);
  return rc == 0 ? ReportTargetResult() : failure(kErrorCantWrite, rc);
}

// True while `name` in `dir` is the file `mine`.
bool names_file(int dir, const std::string& name, const struct stat& mine) {
  struct stat now;
  return fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, mine);
}

// A new regular file at `name` in `dir`, in one rename (invariants 2, 3).
ReportTargetResult replace_file(int dir, const std::string& name, const std::string& data) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
    temp = "vrep" + random_name(kTempSuffixLength);
    fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return failure(kErrorCantWrite, errno);
  }
  if (fd < 0) return failure(kErrorCantWrite, EEXIST);
  struct stat mine;
  if (fstat(fd, &mine) != 0) {
    // Without its identity the name cannot be told from one swapped in
    // meanwhile (invariant 3): the empty temporary stays.
    const int rc = errno;
    close(fd);
    return failure(kErrorCantWrite, rc);
  }
  const ReportTempObserver observer = g_tempObserver.load(std::memory_order_acquire);
  if (observer != nullptr) observer(dir, temp.c_str());

  int rc = write_all(fd, data, false);
  if (rc == 0 && fsync(fd) != 0) rc = errno;
  ReportTargetResult result;
  if (rc != 0) {
    result = failure(kErrorCantWrite, rc);
  } else if (!names_file(dir, temp, mine)) {
    // Someone took the temporary's name over: what stands there now is not
    // ours to move onto the target, nor to remove.
    close(fd);
    return failure(kErrorCantWrite, 0);
  } else if (renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    result = failure(kErrorCantWrite, errno);
  } else {
    close(fd);
    if (!names_file(dir, name, mine)) return failure(kErrorCantWrite, 0);
    // The rename lasts a crash too; a directory that cannot be synced (opened
    // as a path only) keeps it all the same.
    fsync(dir);
    return result;
  }
  close(fd);
  if (names_file(dir, temp, mine)) unlinkat(dir, temp.c_str(), 0);
  return result;
}

// "a/b" -> ("a", "b"), "b" -> (".", "b"), "/b" -> ("/", "b").
void split(const std::string& path, std::string* dir, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *name = path;
    return;
  }
  *dir = slash == 0 ? "/" : path.substr(0, slash);
  *name = path.substr(slash + 1);
}

ReportTargetResult refused(const ForeignEntry& entry) {
  ReportTargetResult result = failure(kErrorAccessDenied, EACCES);
  result.m_refused = true;
  result.m_foreign = entry;
  return result;
}

ReportTargetResult write_at(int dir, const std::string& target, const std::string& name,
                            const std::string& data, uint32_t euid) {
  struct stat entry;
  if (fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return replace_file(dir, name, data);
    return failure(kErrorPathNotFound, errno);
  }
  const bool link = S_ISLNK(entry.st_mode);
  struct stat seen = entry;
  if (link && fstatat(dir, name.c_str(), &seen, 0) != 0) {
    // A dangling link is replaced like a file; one that cannot be resolved
    // otherwise (a loop, a way that cannot be searched) is not guessed at.
    if (errno == ENOENT) return replace_file(dir, name, data);
    return failure(errno == ELOOP ? kErrorCantResolveFilename : kErrorPathNotFound, errno);
  }
  // A link to a regular file is replaced itself: the file it points to may
  // be anyone's, anywhere.
  if (S_ISREG(seen.st_mode)) return replace_file(dir, name, data);
  if (S_ISDIR(seen.st_mode)) return failure(kErrorInvalidData, EISDIR);
  // A disk is no place for a report, and nothing the user would name by
  // mistake should be overwritten from its first block on.
  if (!S_ISCHR(seen.st_mode) && !S_ISFIFO(seen.st_mode) && !S_ISSOCK(seen.st_mode)) {
    return failure(kErrorInvalidData, 0);
  }
  if (link) {
    ForeignEntry foreign;
    if (euid == 0 && find_foreign_entry(widen_lib(target), euid, &foreign)) {
      return refused(foreign);
    }
    struct stat parent;
    if (fstat(dir, &parent) != 0) return failure(kErrorPathNotFound, errno);
    if (entry.st_uid != euid && entry.st_uid != parent.st_uid) {
      return failure(kErrorCantResolveFilename, EACCES);
    }
  }
  if (S_ISSOCK(seen.st_mode)) return send_to_socket(dir, name, seen, link, data);
  return write_into(dir, name, seen, link, data);
}

}  // namespace

ReportTargetResult write_report_target(const WideString& target, const std::string& data,
                                       uint32_t euid) {
  const std::string path = narrow_lib(target);
  if (path.empty() || target.empty()) return failure(kErrorInvalidName, 0);
  const int descriptor = named_descriptor(path);
  if (descriptor >= 0) return write_to_descriptor(descriptor, data);

  std::string dirPath, name;
  split(path, &dirPath, &name);
  if (name.empty() || name == "." || name == "..") return failure(kErrorInvalidData, EISDIR);
  ForeignEntry foreign;
  if (euid == 0 && find_foreign_entry(widen_lib(dirPath), euid, &foreign)) return refused(foreign);
  int dir = open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory this user may write into but not list: enough to make,
  // rename and look at names (it is then not synced).
  if (dir < 0 && errno == EACCES) dir = open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failure(kErrorPathNotFound, errno);
  const ReportTargetResult result = write_at(dir, path, name, data, euid);
  close(dir);
  return result;
}

ReportTargetResult report_target_refusal(const WideString& target, uint32_t euid) {
  const std::string path = narrow_lib(target);
  if (euid != 0 || path.empty() || named_descriptor(path) >= 0) return ReportTargetResult();
  std::string dirPath, name;
  split(path, &dirPath, &name);
  ForeignEntry foreign;
  // The directory and every one above it, as the write checks them first.
  if (find_foreign_entry(widen_lib(dirPath), euid, &foreign)) return refused(foreign);
  return ReportTargetResult();
}

void set_report_temp_observer(ReportTempObserver observer) {
  g_tempObserver.store(observer, std::memory_order_release);
}
