// Writes a document (the run's report) to the place the user named: into a
// stream, a device, a FIFO or a socket as it is; a regular file replaced as a
// whole through a descriptor of its directory, never reopened by name. What
// stands at the path decides, read without following its final link. Does
// not word anything: the caller turns the result into a message.
#pragma once

#include <cstdint>
#include <string>

#include "platform/text_utils.h"
#include "platform/tree_owner.h"

struct ReportTargetResult {
  uint32_t m_code = 0;  // 0, or the code of the step that failed
  int m_errno = 0;      // the system's reason where there is one, else 0
  // Root was refused: an entry on the way to the target (or the link at
  // it) belongs to another user. `m_foreign` names it and its owner.
  bool m_refused = false;
  ForeignEntry m_foreign;
};

// Writes `data` whole to `target`:
//  - "-", "/dev/stdout", "/dev/stderr", "/dev/fd/N" and "/proc/self/fd/N"
//    name a descriptor of this process, written into at its position (what
//    a caller opened with `3>>log` keeps its offset and its other content);
//    none of them is opened by name;
//  - a character device, a FIFO or a socket at the path is written into (a
//    socket is connected to), never replaced; a block device and a directory
//    are refused (kErrorInvalidData);
//  - anything else (nothing, a regular file, a link to a regular file or a
//    dangling link) is replaced by a new regular file of mode 0600: written
//    under a temporary name made in the target's directory through the
//    directory's descriptor, synced, and renamed over the name. A link there
//    is replaced itself, and what it points to stays as it was.
// A final link is followed only to a device, a FIFO or a socket, and only
// when it belongs to `euid` or to the owner of its directory (the kernel's
// protected_symlinks rule). For `euid` 0 the target's directory, every
// directory above it and, for a link that is followed, the link and the way
// it resolves to must belong to root (platform/tree_owner.h), else nothing is
// written and m_refused is set.
// Codes: kErrorInvalidName (an empty target), kErrorPathNotFound (the
// directory cannot be opened), kErrorAccessDenied (root refused),
// kErrorCantResolveFilename (a link this rule does not follow),
// kErrorInvalidData (not something a report can be written into),
// kErrorInvalidHandle (a descriptor that is not open for writing),
// kErrorCantWrite (writing, syncing or renaming failed, or the temporary
// name was taken over before the rename).
[[nodiscard]] ReportTargetResult write_report_target(const WideString& target,
                                                     const std::string& data, uint32_t euid);

// Whether write_report_target would refuse `target` to `euid` because of
// whose it is (m_refused, with `m_foreign`), told before anything is written
// anywhere, so that root learns it before the run: only the way to the target
// is looked at, nothing is opened or made. A result without m_refused
// otherwise; the write itself may still fail for another reason.
[[nodiscard]] ReportTargetResult report_target_refusal(const WideString& target, uint32_t euid);

// Test seam, from code only: told of the temporary file right after it was
// made (the directory's descriptor and the temporary's name), before
// anything is written into it. Null (the default) tells nobody.
typedef void (*ReportTempObserver)(int dirFd, const char* tempName);
void set_report_temp_observer(ReportTempObserver observer);
