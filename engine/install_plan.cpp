// The dry run's plan. Each file is decided by decide_file, the installer's
// own rule, from the status the installer's planning reads (status_beneath
// the directory's root(), the spelling every path of the run is built on).
// One thing is the dry run's: an interrupted installation into the directory
// is undone first by the real run (the flow's recovery, then the
// installer's own), so what its journal says the undo removes counts as
// absent, and what it puts back is judged by the kept version in the backup.
// Nothing here writes: the plan reads statuses (and journals) only.
#include "engine/install_plan.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/display_name.h"
#include "platform/file_finder.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/state_dir.h"
#include "platform/tree_owner.h"
#include "platform/tree_walk.h"
#include "resources/resources.h"
#include "resources/system_reasons.h"
#include "rollback/journal_file.h"
#include "rollback/rollback.h"

namespace {

// The status reads go on this many threads, one directory per thread.
const size_t kStatusThreads = 4;

// Whether `path` is `dir` or lies below it (narrow bytes).
bool within(const std::string& path, const std::string& dir) {
  if (path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/' ||
         (!dir.empty() && dir.back() == '/');
}

// For a file the kit installs at `path`: how the undo of `undo` leaves it. False when the undo does
// not touch it (the disk as it is decides); else `absent` says that nothing will stand there, or
// `kept` names the version that comes back.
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
    JournalRead read = kJournalDamaged;
    if (read_journal_file(journal, bytes) != 0) continue;
    decode_journal(bytes, header, records, &read);
    if (held_by_a_living_run(journal)) continue;
    FileStatus tree;
    const bool backupStands =
        FileSystem::GetFileStatus(backupDir + kBackupTreeDir, false, tree) == 0;
    // Never written, nothing beside it: the real run removes it unsaid.
    if (read == kJournalUnbegun && !backupStands) continue;
    if (read != kJournalRead ||
        overlaps_state_dir(TemplateDir::absolute(widen_lib(header.root)), folder)) {
      PendingRecovery refused;
      refused.m_root =
          read == kJournalRead || read == kJournalRefused ? widen_lib(header.root) : WideString();
      refused.m_backupDir = backupDir;
      refused.m_refused = true;
      found.push_back(refused);
      continue;
    }
    bool committed = false;
    for (const JournalRecord& record : records)
      committed |= record.kind == JournalRecord::kCommitted;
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
            const WideString kept = kept_version_of(header, backupDir, record);
            if (!kept.empty()) recovery.m_restored[record.path] = narrow_lib(kept);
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
  if (recovery.m_root.empty()) return false;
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
  const WideString& root = templateDir.root();
  TreeWalk walk(effective_user());
  // Where the directory cannot be opened, the installation makes it, or
  // stops at the first file when it cannot (it, or a level above it, is not
  // a directory, or cannot be opened).
  uint32_t rootError = 0;
  const uint32_t opened = walk.openBase(root);
  if (opened == kErrorTooManyOpenFiles) {
    // No descriptor to be had: the run would stop there, and for that reason.
    rootError = opened;
  } else if (opened != 0) {
    std::vector<WideString> missing;
    if (missing_levels(root, &missing) != 0 || missing.empty()) rootError = kErrorPathNotFound;
  }

  plan.m_files.reserve(reader.m_files.size());
  // The statuses read beneath the directory, all at once (by directory, on
  // a few threads), for the files that are not decided otherwise.
  std::vector<WideString> names, paths, read;
  std::vector<size_t> readAt(reader.m_files.size(), SIZE_MAX);
  for (const KitFileRecord& record : reader.m_files) {
    WideString name = record.m_name;
    replace_all(name, kBadPathSeparator, kPathSeparator);
    paths.push_back(root + name);
    names.push_back(std::move(name));
  }
  std::vector<bool> undone(reader.m_files.size(), false);
  std::vector<bool> absents(reader.m_files.size(), false);
  std::vector<WideString> keptAt(reader.m_files.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (has_parent_component(names[i]) || rootError != 0) continue;
    bool absent = false;
    if (undo != nullptr && undone_state(*undo, paths[i], &absent, &keptAt[i])) {
      undone[i] = true;
      absents[i] = absent;
      continue;
    }
    readAt[i] = read.size();
    read.push_back(paths[i]);
  }
  std::vector<uint32_t> rcs;
  std::vector<FileStatus> statuses;
  statuses_beneath(walk, root, read, kStatusThreads, &rcs, &statuses);

  for (size_t i = 0; i < paths.size(); ++i) {
    const KitFileRecord& record = reader.m_files[i];
    const WideString& name = names[i];
    const WideString& path = paths[i];
    FileStatus status;
    uint32_t rc = rootError;
    WideString judged = path;
    if (has_parent_component(name) || rc != 0) {
      // Decided by its name, or by the directory, alone.
    } else if (undone[i]) {
      rc = absents[i] ? kErrorFileNotFound : FileSystem::GetFileStatus(keptAt[i], false, status);
      judged = keptAt[i];
    } else {
      rc = rcs[readAt[i]];
      status = statuses[readAt[i]];
    }
    const FileDecision decision = decide_file(name, judged, record.m_lastWriteTime, rc, status);
    const PlannedFile file{path, decision.m_action, decision.m_error};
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
  // A code that is its own reason (no descriptor to be had) is said with it.
  const Failure failure = failure_with(file.m_error, 0, WideString());
  WideString code = string_uito(file.m_error, 10);
  if (failure.m_errno != 0) code += u": " + failure_line(failure);
  return fill_in_text(LoadResString("IDS_DRYRUN_BLOCKED"), {path, code});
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
