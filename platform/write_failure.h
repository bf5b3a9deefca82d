// Why a path cannot be written: the facade reports its failures as Win32
// codes, which say "path not found" or "invalid parameter" for a file where
// a directory should be, a directory that is not writable and a name too
// long alike. This looks at the path on disk afterwards and names the place
// and the system's reason, so that the user can act on it.
#pragma once

#include "platform/text_utils.h"

struct WriteFailure {
  WideString where;  // the path at which it fails (a prefix of the path, or the path)
  int errnum = 0;    // the system's error number; 0 when no reason was found
};

// Walks `path` (absolute) from the root: the first component that is too
// long (ENAMETOOLONG), that is not a directory although more follows
// (ENOTDIR), or that cannot be looked at (its stat error); where the path
// stops existing, a deepest directory that cannot be written into or
// searched (its access error) or a file system without a free block
// (ENOSPC). When all of it exists: a directory where a file was to be
// (EISDIR, unless `isDirectory`), a file where a directory was to be
// (ENOTDIR), or a target that cannot be written (its access error). Read-
// only file systems come out as EROFS. errnum stays 0 when nothing is wrong
// that these checks can see; `where` is then the path itself.
WriteFailure diagnose_write_failure(const WideString& path, bool isDirectory);
