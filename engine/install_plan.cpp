// The dry run's plan. It must say what Installer::run would do, so each step
// of the run has its counterpart here, in the same order:
//   1. the directory gets its "/" as the shared state gives it one, "\" turns
//      into "/" in the directory and in every name;
//   2. a name with a ".." component stops the run (123);
//   3. Installer::compareFiles itself decides whether a file is installed;
//   4. the backup step's view of the path (the path itself, not what a link
//      there points to) tells new from replaced, and a directory standing
//      at the path (87), a file standing where a parent directory should be
//      (3) or a path that cannot be examined (3) stop the run.
// Nothing here writes: the plan reads statuses only.
#include "engine/install_plan.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "engine/installer.h"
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

}  // namespace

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

InstallPlan plan_installation(const KitReader& reader, const WideString& templateDir) {
  InstallPlan plan;
  WideString dir = templateDir;
  replace_all(dir, kBadPathSeparator, kPathSeparator);
  if (dir.empty()) {
    plan.m_error = kErrorInvalidName;
    plan.m_firstBlocked = 0;
    return plan;
  }
  if (dir.back() != u'/') dir += kPathSeparator;

  Installer installer;  // only for its comparison, which touches nothing
  plan.m_files.reserve(reader.m_files.size());
  for (const KitFileRecord& record : reader.m_files) {
    WideString name = record.m_name;
    replace_all(name, kBadPathSeparator, kPathSeparator);
    const WideString path = dir + name;
    PlannedFile file;
    if (has_parent_component(name)) {
      file = blocked(path, kErrorInvalidName);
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
  switch (file.m_action) {
    case kPlanInstall:
      return fill_in_text(LoadResString("IDS_DRYRUN_INSTALL"), {file.m_path});
    case kPlanReplace:
      return fill_in_text(LoadResString("IDS_DRYRUN_REPLACE"), {file.m_path});
    case kPlanKeep:
      return fill_in_text(LoadResString("IDS_DRYRUN_KEEP"), {file.m_path});
    case kPlanBlocked:
      break;
  }
  return fill_in_text(LoadResString("IDS_DRYRUN_BLOCKED"),
                      {file.m_path, string_uito(file.m_error, 10)});
}

WideString plan_summary(const InstallPlan& plan, const WideString& templateDir) {
  const auto count = [](uint64_t n) { return widen_lib(std::to_string(n)); };
  return fill_in_text(LoadResString("IDS_DRYRUN_SUMMARY"),
                      {templateDir, count(plan.m_install), count(plan.m_replace),
                       count(plan.m_keep)});
}
