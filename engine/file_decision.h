// What an installation does with one kit file: install it where nothing
// stands, replace an older version, keep one as new as the kit's, or stop
// there. The one rule both the installer and the dry run decide by; it reads
// nothing beneath the template directory itself (the caller hands it the
// path's status), so the two cannot drift apart.
#pragma once

#include <cstdint>

#include "platform/file_system.h"
#include "platform/text_utils.h"

enum PlanAction : int32_t {
  kPlanInstall = 0,  // nothing stands at the path: a new file
  kPlanReplace = 1,  // an older version (or something that is not a file) goes
  kPlanKeep = 2,     // the installed version is as new as the kit's or newer
  kPlanBlocked = 3,  // the installation would stop here and undo itself
};

struct FileDecision {
  PlanAction m_action;
  uint32_t m_error;  // for kPlanBlocked: the code the installation stops with
};

// True when what stands at path must give way to the kit's file: the path's
// status (`rc`, and `status` when rc is 0, links not followed) names nothing,
// something that is not a regular file (a link is followed with one more
// read), or a file strictly older than kitTime.
bool file_needs_installing(const WideString& path, const _FILETIME& kitTime, uint32_t rc,
                           const FileStatus& status);

// The decision for the kit file `name` ("/"-separated, relative) at `path`,
// from the path's status as status_beneath (rollback/rollback.h) reads it:
// a name with a ".." component is blocked (kErrorInvalidName); nothing there
// is installed; a link the walk does not follow blocks with
// kErrorCantResolveFilename, a path not beneath the directory with
// kErrorInvalidName, any other status that could not be read with
// kErrorPathNotFound (nothing is written where it cannot be looked at); a
// directory blocks (kErrorInvalidParameter); anything else is kept or
// replaced by file_needs_installing.
FileDecision decide_file(const WideString& name, const WideString& path, const _FILETIME& kitTime,
                         uint32_t rc, const FileStatus& status);
