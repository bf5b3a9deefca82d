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
// read), or a file strictly older than kitTime as its file system stores
// kitTime (see older_than_kit_as_stored). For a file whose time is past
// 2038 and older than the kit's, the file system is asked once for the latest
// time it keeps (platform/stored_times.h).
bool file_needs_installing(const WideString& path, const _FILETIME& kitTime, uint32_t rc,
                           const FileStatus& status);

// The time comparison of an installation: true when an installed file of
// modification time `mtime` (whole seconds) is older than the kit's file of
// time `kitTime`, compared as the installed file's file system stores the
// kit's time. An installation gives each file the kit's time, and a file
// system keeps a time past its latest one (`latestStored`, whole seconds) as
// that latest one, without an error: a kit file from the year 2500, installed
// on ext4, reads 2446-05-10 22:38:55. Compared unclamped, it would be older
// than the kit's on every later run and be replaced again each time, and the
// dry run would never say that nothing changes. So a kit time past
// `latestStored` counts as `latestStored`: it is the time an installation
// there would leave, and a file at it is as new as the kit's. Nothing is
// recorded anywhere; the file system itself says what it keeps.
bool older_than_kit_as_stored(int64_t mtime, const _FILETIME& kitTime, int64_t latestStored);

// The decision for the kit file `name` ("/"-separated, relative) at `path`,
// from the path's status as status_beneath (rollback/rollback.h) reads it:
// a name with a ".." component is blocked (kErrorInvalidName); nothing there
// is installed; a link the walk does not follow blocks with
// kErrorCantResolveFilename, a path not beneath the directory with
// kErrorInvalidName, no descriptor to be had with kErrorTooManyOpenFiles (the
// reason the run would stop with), any other status that could not be read with
// kErrorPathNotFound (nothing is written where it cannot be looked at); a
// directory blocks (kErrorInvalidParameter); anything else is kept or
// replaced by file_needs_installing.
FileDecision decide_file(const WideString& name, const WideString& path, const _FILETIME& kitTime,
                         uint32_t rc, const FileStatus& status);
