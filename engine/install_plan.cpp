// The dry run's plan. It must say what Installer::run would do, so each step
// of the run has its counterpart here, in the same order:
//   1. every path is built on the directory's root() as the installer's are,
//      and "\" turns into "/" in every name;
//   2. a name with a ".." component stops the run (123);
//   3. Installer::compareFiles itself decides whether a file is installed;
//   4. the backup step's view of the path (the path itself, not what a link
//      there points to) tells new from replaced, and a directory standing
//      at the path (87), a file standing where a parent directory should be
//      (3) or a path that cannot be examined (3) stop the run.
//   5. an interrupted installation into the directory is undone first by the
//      real run (the flow's recovery, then the installer's own): what its
//      journal says the undo removes counts as absent, what it puts back as
//      the kept version in the backup.
// Nothing here writes: the plan reads statuses (and journals) only.
#include "engine/install_plan.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "engine/installer.h"
#include "platform/file_finder.h"
#include "platform/file_system.h"
#include "platform/state_dir.h"
#include "rollback/journal_file.h"
#include "rollback/rollback.h"
#include "platform/display_name.h"
#include "platform/paths.h"
#include "resources/resources.h"

namespace {

PlannedFile blocked(const WideString& path, uint32_t code) {
  return PlannedFile{path, kPlanBlocked, code};
}

// Step 4 for a file that is to be installed.
PlannedFile classify_target(const WideString& path) {
  const std::string narrow = narrow_lib(path);
  struct stat status;
  if (narrow.empty()) return blocked(path, kErrorPathNotFound);
  if (lstat(narrow.c_str(), &status) != 0) {
    if (errno == ENOENT) return PlannedFile{path, kPlanInstall, 0};
    // ENOTDIR: a file stands where a directory of the path should be made.
    return blocked(path, kErrorPathNotFound);
  }
  if (S_ISDIR(status.st_mode)) return blocked(path, kErrorInvalidParameter);
  return PlannedFile{path, kPlanReplace, 0};
}

// Whether `path` is `dir` or lies below it (narrow bytes).
bool within(const std::string& path, const std::string& dir) {
  if (path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/' || (!dir.empty() && dir.back() == '/');
}

// Step 5 for a file the kit installs at `path`: how the undo of `undo` leaves
// it. False when the undo does not touch it (the disk as it is decides);
// else `absent` says that nothing will stand there, or `kept` names the
// version that comes back.
bool undone_state(const PendingRecovery& undo, const WideString& path, bool* absent,
                  WideString* kept) {
  const std::string narrow = narrow_lib(path);
  for (const std::string& dir : undo.m_removedDirs) {
    if (within(narrow, dir)) {
      *absent = true;
      return true;
    }
  }
  for (const std::string& file : undo.m_removedFiles) {
    if (file == narrow) {
      *absent = true;
      return true;
    }
  }
  const auto restored = undo.m_restored.find(narrow);
  if (restored == undo.m_restored.end()) return false;
  FileStatus status;
  const WideString version = widen_lib(restored->second);
  // Already back (or lost): the path holds what the undo will leave there.
  if (FileSystem::GetFileStatus(version, false, status) != 0) return false;
  *absent = false;
  *kept = version;
  return true;
}

// Whether a living process holds the journal's lock: taken and let go at
// once, which changes nothing on disk.
bool held_by_a_living_run(const WideString& journal) {
  HANDLE handle = kInvalidHandle;
  if (FileSystem::CreateFile(journal, kGenericRead, 0, kOpenExisting, handle) != 0) return true;
  const bool held = FileSystem::LockFile(handle) != 0;
  FileSystem::CloseHandle(handle);  // the lock goes with the descriptor
  return held;
}

}  // namespace

PendingRecoveries find_pending_recoveries() {
  PendingRecoveries found;
  const WideString folder = user_state_dir();
  FileStatus status;
  if (folder.empty() || FileSystem::GetFileStatus(folder, false, status) != 0 ||
      status.kind != kFileKindDirectory) {
    return found;
  }
  std::vector<WideString> names;
  FileFinder finder;
  for (bool more = finder.reset(folder + kBackupPrefix + u"*"); more; more = finder.next()) {
    names.push_back(finder.name());
  }
  for (const WideString& name : names) {
    const WideString backupDir = folder + name + u"/";
    const WideString journal = backupDir + kJournalName;
    std::string bytes;
    JournalHeader header;
    std::vector<JournalRecord> records;
    if (read_journal_file(journal, bytes) != 0 || !decode_journal(bytes, header, records)) continue;
    if (held_by_a_living_run(journal)) continue;
    bool committed = false;
    for (const JournalRecord& record : records) committed |= record.kind == JournalRecord::kCommitted;
    if (committed) continue;  // complete: its leftovers go, nothing is undone
    PendingRecovery recovery;
    recovery.m_root = widen_lib(header.root);
    recovery.m_backupDir = backupDir;
    std::vector<std::string> notOurs;
    for (const JournalRecord& record : records) {
      if (record.kind == JournalRecord::kNotOurs) notOurs.push_back(record.path);
    }
    for (const JournalRecord& record : records) {
      switch (record.kind) {
        case JournalRecord::kDirectory: {
          bool ours = true;
          for (const std::string& other : notOurs) ours &= other != record.path;
          if (ours) recovery.m_removedDirs.push_back(record.path);
          break;
        }
        case JournalRecord::kNewFile:
          recovery.m_removedFiles.push_back(record.path);
          break;
        case JournalRecord::kReplaced:
          if (record.path.compare(0, header.root.size(), header.root) == 0) {
            recovery.m_restored[record.path] = narrow_lib(backupDir + kBackupTreeName) +
                                               record.path.substr(header.root.size());
          }
          break;
        default:
          break;
      }
    }
    found.push_back(recovery);
  }
  return found;
}

bool recovery_is_into(const PendingRecovery& recovery, const TemplateDir& templateDir) {
  // The lock's name is made from the directory's real path: the same name,
  // the same directory, however it is spelt.
  return DirectoryLock::pathFor(WideString(), TemplateDir::absolute(recovery.m_root)) ==
         DirectoryLock::pathFor(WideString(), templateDir);
}

const char* plan_action_name(PlanAction action) {
  switch (action) {
    case kPlanInstall:
      return "install";
    case kPlanReplace:
      return "replace";
    case kPlanKeep:
      return "keep";
    case kPlanBlocked:
      break;
  }
  return "blocked";
}

InstallPlan plan_installation(const KitReader& reader, const TemplateDir& templateDir,
                              const PendingRecovery* undo) {
  InstallPlan plan;
  if (templateDir.empty()) {
    plan.m_error = kErrorInvalidName;
    plan.m_firstBlocked = 0;
    return plan;
  }
  const WideString& dir = templateDir.root();

  Installer installer;  // only for its comparison, which touches nothing
  plan.m_files.reserve(reader.m_files.size());
  for (const KitFileRecord& record : reader.m_files) {
    WideString name = record.m_name;
    replace_all(name, kBadPathSeparator, kPathSeparator);
    const WideString path = dir + name;
    PlannedFile file;
    bool absent = false;
    WideString kept;
    if (has_parent_component(name)) {
      file = blocked(path, kErrorInvalidName);
    } else if (undo != nullptr && undone_state(*undo, path, &absent, &kept)) {
      if (absent) {
        file = PlannedFile{path, kPlanInstall, 0};
      } else if (!installer.compareFiles(kept, record.m_lastWriteTime)) {
        file = PlannedFile{path, kPlanKeep, 0};
      } else {
        file = PlannedFile{path, kPlanReplace, 0};
      }
    } else if (!installer.compareFiles(path, record.m_lastWriteTime)) {
      file = PlannedFile{path, kPlanKeep, 0};
    } else {
      file = classify_target(path);
    }
    switch (file.m_action) {
      case kPlanInstall:
        ++plan.m_install;
        break;
      case kPlanReplace:
        ++plan.m_replace;
        break;
      case kPlanKeep:
        ++plan.m_keep;
        break;
      case kPlanBlocked:
        if (plan.m_error == 0) {
          plan.m_error = file.m_error;
          plan.m_firstBlocked = plan.m_files.size();
        }
        break;
    }
    plan.m_files.push_back(file);
  }
  if (plan.m_error == 0) plan.m_firstBlocked = plan.m_files.size();
  return plan;
}

WideString plan_line(const PlannedFile& file) {
  // One line per file, whatever its name holds: a tool reads them line by line.
  const WideString path = display_name(file.m_path);
  switch (file.m_action) {
    case kPlanInstall:
      return fill_in_text(LoadResString("IDS_DRYRUN_INSTALL"), {path});
    case kPlanReplace:
      return fill_in_text(LoadResString("IDS_DRYRUN_REPLACE"), {path});
    case kPlanKeep:
      return fill_in_text(LoadResString("IDS_DRYRUN_KEEP"), {path});
    case kPlanBlocked:
      break;
  }
  return fill_in_text(LoadResString("IDS_DRYRUN_BLOCKED"),
                      {path, string_uito(file.m_error, 10)});
}

WideString plan_summary(const InstallPlan& plan, const WideString& templateDir) {
  const auto count = [](uint64_t n) { return widen_lib(std::to_string(n)); };
  return fill_in_text(LoadResString("IDS_DRYRUN_SUMMARY"),
                      {display_name(templateDir), count(plan.m_install), count(plan.m_replace),
                       count(plan.m_keep)});
}

WideString pending_recovery_line(const PendingRecovery& recovery) {
  return fill_in_text(LoadResString("IDS_DRYRUN_RECOVERY"),
                      {display_name(without_trailing_slash(recovery.m_root))});
}
