// The dry run's plan: what an installation of an open kit into a template
// directory would do with each file, decided by the installer's own rule
// (engine/file_decision.h), with nothing written, created, moved or removed. Does not look at the
// launcher configuration or at free space: the caller's checks do that.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/file_decision.h"
#include "kit/install_data.h"
#include "platform/template_dir.h"
#include "platform/text_utils.h"

// "install", "replace", "keep" or "blocked": the words of the report.
const char* plan_action_name(PlanAction action);

struct PlannedFile {
  WideString m_path;  // template directory + the kit's name, "/"-separated
  PlanAction m_action;
  uint32_t m_error;  // for kPlanBlocked: the code the installation would stop with
};

struct InstallPlan {
  // 0 when every file can be installed; else the code of the first blocked
  // file (or of the directory itself), which the installation would fail with.
  uint32_t m_error = 0;
  // Index in m_files of the first blocked file; m_files.size() when none.
  size_t m_firstBlocked = 0;
  uint64_t m_install = 0;
  uint64_t m_replace = 0;
  uint64_t m_keep = 0;
  std::vector<PlannedFile, nuke::Allocator<PlannedFile> > m_files;

  // True when the installation would install or replace a file.
  bool changes() const { return m_install + m_replace > 0; }
};

// An installation that was interrupted (its process died) and that the next
// real run undoes before anything else: what the undo will do, read from its
// journal. Paths are the journal's operating-system bytes.
struct PendingRecovery {
  WideString m_root;                       // the template directory, ending in "/"
  WideString m_backupDir;                  // where the kept versions are, ending in "/"
  std::vector<std::string> m_removedDirs;  // directories the run made: they go, with what they hold
  std::vector<std::string> m_removedFiles;        // files the run put where nothing stood: they go
  std::map<std::string, std::string> m_restored;  // path -> its kept version, which comes back
  // The journal stands and the real run does not act on it (it cannot be
  // read, or names paths the undo refuses): nothing of it is undone, and an
  // installation into m_root (empty: it names none) is refused.
  bool m_refused = false;
};
typedef std::vector<PendingRecovery, nuke::Allocator<PendingRecovery> > PendingRecoveries;

// The journals in this user's state directory that no living process holds
// (a running installation keeps its journal locked) and that are not
// committed, in the order found, with those the real run leaves as they are
// (m_refused), as the recovery tells them. Reads only: nothing is undone,
// removed or made, not even the state directory.
PendingRecoveries find_pending_recoveries();

// Whether `recovery` is of the directory `templateDir` (compared as the
// installer's directory lock compares them, by the directory's real path).
bool recovery_is_into(const PendingRecovery& recovery, const TemplateDir& templateDir);

// One entry per kit file, in the kit's order. Reads the status of each path
// as the installer's planning reads it (beneath the directory through the
// walk, links followed for the time comparison) and decides with
// decide_file; touches nothing. An empty directory blocks everything with
// kErrorInvalidName, as the installer refuses it. With `undo`, an interrupted installation
// into the same directory, each path is judged as that undo will leave it:
// what the interrupted run made is gone, what it replaced is back.
InstallPlan plan_installation(const KitReader& reader, const TemplateDir& templateDir,
                              const PendingRecovery* undo = nullptr);

// The dry run's line for one file in the interface language ("Would install
// PATH", ...; a blocked file with its code).
WideString plan_line(const PlannedFile& file);
// The dry run's closing line: the directory, the three counts, and that
// nothing has been changed.
WideString plan_summary(const InstallPlan& plan, const WideString& templateDir);
// The dry run's line for an interrupted installation that the real run will
// undo first.
WideString pending_recovery_line(const PendingRecovery& recovery);
