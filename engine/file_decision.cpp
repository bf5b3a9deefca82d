// The per-file decision of an installation (see file_decision.h).
#include "engine/file_decision.h"

#include "platform/paths.h"
#include "platform/stored_times.h"
#include "rollback/rollback.h"

bool file_needs_installing(const WideString& path, const _FILETIME& kitTime, uint32_t rc,
                           const FileStatus& status) {
  // Anything but a regular file (a directory, a device, a pipe that an open
  // would block on), also behind a link, is not an installed version:
  // installing decides. The modification time is the one an open handle of
  // the file would report.
  if (rc != 0) return true;
  FileStatus target = status;
  if (status.kind == kFileKindLink && FileSystem::GetFileStatus(path, true, target) != 0) {
    return true;
  }
  if (target.kind != kFileKindRegular) return true;
  if (!older_than_kit(target.mtime, kitTime)) return false;
  // No file system's latest time lies before 2038: an earlier time is as the
  // kit gave it, and needs no question to the file system.
  if (target.mtime < kTimeEveryFileSystemKeeps) return true;
  // Asked in the file's own directory, of the file's own device (for a link
  // whose file lies on another file system, no answer: compared unclamped).
  const std::string file = narrow_lib(path);
  const size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : file.substr(0, slash);
  return older_than_kit_as_stored(target.mtime, kitTime, latest_stored_time(dir, target.device));
}

bool older_than_kit_as_stored(int64_t mtime, const _FILETIME& kitTime, int64_t latestStored) {
  // The kit's fraction of a second stays in the comparison below: the
  // installer stores whole seconds, and a kit time within the range is
  // compared as it is.
  if (FileTimeToEpoch(kitTime) <= latestStored) return older_than_kit(mtime, kitTime);
  return mtime < latestStored;
}

FileDecision decide_file(const WideString& name, const WideString& path, const _FILETIME& kitTime,
                         uint32_t rc, const FileStatus& status) {
  if (has_parent_component(name)) return FileDecision{kPlanBlocked, kErrorInvalidName};
  if (rc == kErrorFileNotFound) return FileDecision{kPlanInstall, 0};
  if (rc == kErrorCantResolveFilename || rc == kErrorInvalidName || rc == kErrorTooManyOpenFiles) {
    return FileDecision{kPlanBlocked, rc};
  }
  if (rc != 0) return FileDecision{kPlanBlocked, kErrorPathNotFound};
  if (!file_needs_installing(path, kitTime, rc, status)) return FileDecision{kPlanKeep, 0};
  // A link, even to a directory, goes to the backup as a link; a directory
  // is never replaced.
  if (status.kind == kFileKindDirectory) return FileDecision{kPlanBlocked, kErrorInvalidParameter};
  return FileDecision{kPlanReplace, 0};
}
