// The per-file decision of an installation (see file_decision.h).
#include "engine/file_decision.h"

#include "platform/paths.h"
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
  return older_than_kit(target.mtime, kitTime);
}

FileDecision decide_file(const WideString& name, const WideString& path, const _FILETIME& kitTime,
                         uint32_t rc, const FileStatus& status) {
  if (has_parent_component(name)) return FileDecision{kPlanBlocked, kErrorInvalidName};
  if (rc == kErrorFileNotFound) return FileDecision{kPlanInstall, 0};
  if (rc == kErrorCantResolveFilename || rc == kErrorInvalidName) {
    return FileDecision{kPlanBlocked, rc};
  }
  if (rc != 0) return FileDecision{kPlanBlocked, kErrorPathNotFound};
  if (!file_needs_installing(path, kitTime, rc, status)) return FileDecision{kPlanKeep, 0};
  // A link, even to a directory, goes to the backup as a link; a directory
  // is never replaced.
  if (status.kind == kFileKindDirectory) return FileDecision{kPlanBlocked, kErrorInvalidParameter};
  return FileDecision{kPlanReplace, 0};
}
