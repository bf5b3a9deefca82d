// One installation run: copies the kit's files into the template directory
// under a rollback journal, publishing progress and outcome through the
// shared state. Runs on the worker thread; the wizard reaches it through
// run_installation (engine/run_installation.h).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/install_process_data.h"
#include "platform/failure.h"
#include "platform/file_system.h"
#include "platform/template_dir.h"
#include "rollback/rollback.h"

// What one run installs, where, and which launcher files record it.
struct InstallJob {
  KitReader* kit = nullptr;  // not owned; open
  TemplateDir templateDir;
  LauncherUpdate launcher;  // none by default
};

class Installer {
 public:
  // Installs job.kit into job.templateDir; `events` (not owned, may be null)
  // hears of each file and each published triple. 0 on success, the
  // failure's code, or kErrorCancelled after a cancel. The outcome is also
  // published: (0, "IDS_INSTALL_FINISH", 100) after success, (code,
  // "IDS_INSTALL_ERROR", P) before the undo of a failure, (kErrorCancelled,
  // "IDS_CANCEL_FINISH", P) after the undo of a cancel. The tally of the run
  // is handed over before the success, after the undo otherwise. Returns as
  // soon as the success is published: a pause for a window to show the full
  // bar is the wizard's (wizard/wizard_flow.h). The shared state is reset by
  // the caller before the worker starts (a cancel may come before this).
  uint32_t run(const InstallJob& job, InstallProcessData& processData,
               InstallEvents* events = nullptr);
  // True when the file at path must be installed: it is missing, is not a
  // regular file, or is strictly older than kitTime (file_needs_installing
  // of the path's status).
  bool compareFiles(const WideString& path, const _FILETIME& kitTime);
  // Publishes the failure, undoes the run and returns code.
  uint32_t stopOnError(uint32_t code, uint64_t progress);

  // The journal of the run: after it, backupKept() tells whether an undo
  // left the backup (and the journal) for the next start.
  const Rollback& journal() const { return m_rollback; }
  // After a failed run: what stopped it, as the failing call met it (on
  // this thread or a worker's): the run's code, the system's reason and the
  // path it happened at; none after a success or a cancel.
  const Failure& failure() const { return m_failure; }

  // Files journalled ahead together, with one sync.
  static const uint64_t kPlanBatch = 2048;
  // The plan's status reads go on this many threads, one directory per thread.
  static const size_t kStatusThreads = 4;

  // Test seam, reachable from code only (the shipped wizard never sets it):
  // called on the worker for each file of the kit once its progress has been
  // published, before anything is done for the file. The end-to-end tests'
  // build holds the worker here so that they act while it runs.
  typedef void (*FileHook)(const WideString& path);
  static FileHook s_beforeFile;

 private:
  // Journals files first.. (up to kPlanBatch, stopping before a name with a
  // ".." component) that need installing; returns the index after the last
  // one planned (at least first + 1).
  uint64_t planBatch(const KitReader& reader, const WideString& templateDir, uint64_t first);
  struct NewVersionJob;
  class NewVersionMaker;
  // Files first..end of the planned batch: each new version written at its
  // temporary name (engine/installer_copy.cpp), progress published for
  // each. 0 with `written` (the kit's indexes, in order); the code to stop
  // with, `progress` and the tally's file at the file it stopped at; or 0
  // with `cancel` set when a cancel was asked (the written files listed).
  uint32_t writeBatch(KitReader& reader, const WideString& templateDir, uint64_t first,
                      uint64_t end, uint64_t& progress, std::vector<uint64_t>& written,
                      bool& cancel);
  // Puts each written file into place (their identities on disk). 0, or the
  // code to stop with.
  uint32_t placeBatch(KitReader& reader, const WideString& templateDir,
                      const std::vector<uint64_t>& written);
  // Writes the installed directory into each launcher file of `update`,
  // between the commit and the journal's end; a failure is noted in the
  // tally (the run stays a success: the files are installed).
  void recordInLauncher(const LauncherUpdate& update, const TemplateDir& templateDir);
  // Publishes the triple, then tells the events of it.
  // `fileNumber`: the file's number (from 1) when `message` names the file
  // being installed, else 0.
  void publish(uint32_t state, const WideString& message, uint64_t progress,
               uint64_t fileNumber = 0);
  // Counts the file as done and tells the events what the run did with it.
  void noteFile(FileOutcome outcome, const WideString& path);
  // What recordInLauncher writes as the template directories.
  static WideStringList launcherList(const LauncherUpdate& update, const TemplateDir& templateDir);
  // Counts the written files as undone and hands the tally over.
  void tallyUndone();
  // Undoes the run after a cancel, then publishes the cancel; returns kErrorCancelled.
  uint32_t cancelled(uint64_t progress);

  Rollback m_rollback;
  // What planBatch decided for the files of the batch from m_batchFirst on
  // (1: to be installed or stopped at, 0: kept), by decide_file from the one
  // status read each path gets there.
  uint64_t m_batchFirst = 0;
  std::vector<char> m_needed;
  InstallProcessData* m_processData = nullptr;
  InstallEvents* m_events = nullptr;
  InstallTally m_tally;  // handed to the shared state when the run ends
  // Before each step on this thread: the reasons of earlier calls, which
  // failed where a failure was expected (a lookup of a missing entry), are
  // not this step's.
  void freshStep();
  // What a worker met where the run stops (none: the installer's thread met
  // the failure itself), and what failure() says.
  Failure m_workerFailure;
  Failure m_failure;
  WideString m_dirShown;  // the template directory, for a failure at no file
};
