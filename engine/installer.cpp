// The installer run, batch by batch: plan the batch (decide for each file
// whether it needs installing; the journal's records ahead), then for each
// file publish the progress and extract it under a temporary name in its
// directory (made as needed), then put each into place (the installed
// version into the backup first). Any failure, and a cancel, undo the whole
// run.
//
// Invariants of a run:
//   1. Nothing is written into the template directory before the journal is
//      on disk and the directory's lock is held.
//   2. Before a file is touched, its record is on disk: the records of a
//      batch of files are written and synced together, before the first
//      change of the batch (the journal's records undo nothing that was not
//      done, so journalling ahead is safe).
//   3. Before a file's new version takes its path, the version that stood
//      there is in the backup tree, or nothing stood there, and the new
//      version's identity is on disk. A file that exists and could not be
//      backed up stops the run: it is never replaced; nor is anything that
//      appeared at the path since the plan, without the same rule.
//   4. A new version is complete, with its time and mode, before it is
//      renamed to its path: the path holds the old version or the new one.
//      Every step below the template directory goes through the journal's
//      descriptor walk, which follows no link another user could have made.
//   5. No name leaves the template directory: a ".." component stops the run.
//   6. A run ends in exactly one of: success published after the journal was
//      committed, the launcher files written and the journal removed; failure published, then the
//      undo; cancel undone, then published. So the window can trust what it shows about the
//      directory once the worker has ended.
//   7. Progress published for file i of n is 100 * i / n, so below 100 until
//      the run has succeeded.
//   8. While the shared state's pause is set, the run neither starts a file
//      nor stops the journal; a cancel found after the pause undoes the run.
#include "engine/installer.h"

#include <errno.h>

#include <cassert>
#include <new>

#include "engine/file_decision.h"
#include "launcher_config/starter.h"
#include "platform/paths.h"
#include "platform/state_dir.h"
#include "platform/tree_owner.h"
#include "resources/resources.h"

Installer::FileHook Installer::s_beforeFile = nullptr;

uint32_t Installer::run(const InstallJob& job, InstallProcessData& processData,
                        InstallEvents* events) {
  m_processData = &processData;
  m_events = events;
  m_tally = InstallTally();
  m_workerFailure = m_failure = Failure();
  m_dirShown = job.templateDir.shown();
  freshStep();
  KitReader* reader = job.kit;
  // Without a reader there is nothing to install from; without a directory
  // every name would be taken relative to the working directory.
  if (!reader) return stopOnError(kErrorInvalidParameter, 0);
  if (job.templateDir.empty()) return stopOnError(kErrorInvalidName, 0);
  // Resolved before anything is locked or written (the flow resolved it
  // already; then nothing is read again): one directory, one spelling.
  const TemplateDir dir = job.templateDir.resolved();

  // A run that finds every file installed writes no journal.
  m_rollback.setJournalOnDemand(true);
  uint32_t rc = m_rollback.start(dir);
  if (rc != 0) return stopOnError(rc, 0);
  // The journal's one spelling of the directory: every path is built on it.
  const WideString& templateDir = dir.root();

  const uint64_t count = reader->m_files.size();
  uint64_t progress = 0;
  for (uint64_t first = 0; first < count;) {
    // The batch: its records on disk together, with one sync (invariant 2).
    const uint64_t end = planBatch(*reader, templateDir, first);
    freshStep();
    rc = m_rollback.flush();
    if (rc != 0) return stopOnError(rc, progress);

    // Each new version of the batch written at its temporary name.
    std::vector<uint64_t> written;
    bool cancel = false;
    rc = writeBatch(*reader, templateDir, first, end, progress, written, cancel);
    if (rc != 0) return stopOnError(rc, progress);
    if (cancel) return cancelled(progress);

    // Their identities on disk, then each goes into place (invariant 3).
    freshStep();
    rc = m_rollback.flush();
    if (rc != 0) return stopOnError(rc, progress);
    rc = placeBatch(*reader, templateDir, written);
    if (rc != 0) return stopOnError(rc, progress);
    if (m_events != nullptr) m_events->syncPoint();
    first = end;
  }

  // The question may have come while the last file was copied: a Yes still
  // undoes the whole run, which is not final until the journal is stopped.
  if (!m_processData->makeFinal()) return cancelled(progress);
  // Without its commit record the run is not complete: it is undone. The
  // launcher files it is to record the directory in are named with the
  // commit, so a crash before they are written is finished by the next start.
  LauncherUpdate update = job.launcher;
  if (!m_rollback.journalMade()) {
    // Nothing was changed: a launcher file that records the directory
    // already is left alone, and only the others need the journal's record.
    const WideStringList list = launcherList(update, dir);
    std::vector<WideString> files;
    for (const WideString& file : update.files) {
      if (!tmplts_list_recorded(file, list)) files.push_back(file);
    }
    update.files.swap(files);
  }
  freshStep();
  rc = m_rollback.commit(update.files);
  if (rc != 0) return stopOnError(rc, progress);
  recordInLauncher(update, dir);
  m_rollback.finishCommitted();
  if (m_events != nullptr) m_events->syncPoint();
  // What the user saved anew during the run stays as saved; those the commit
  // put back had been counted as replaced.
  m_tally.m_changedDuringRun = m_rollback.changedMeanwhile();
  m_tally.m_replaced -= m_rollback.keptAtCommit();
  m_tally.m_kept += m_rollback.keptAtCommit();
  m_tally.m_file.clear();
  m_processData->setTally(m_tally);
  publish(0, LoadResString("IDS_INSTALL_FINISH"), 100);
  return 0;
}

void Installer::freshStep() {
  FileSystem::ClearLastErrorNumber();
  m_rollback.forgetTreeFailure();
}

void Installer::publish(uint32_t state, const WideString& message, uint64_t progress,
                        uint64_t fileNumber) {
  m_processData->setInstallState(state, message, static_cast<int32_t>(progress), fileNumber);
  if (m_events != nullptr) m_events->stateChanged(state, message, static_cast<int32_t>(progress));
}

void Installer::noteFile(FileOutcome outcome, const WideString& path) {
  m_processData->noteFile();
  if (m_events != nullptr) m_events->fileDone(outcome, path);
}

WideStringList Installer::launcherList(const LauncherUpdate& update,
                                       const TemplateDir& templateDir) {
  // The directory as the journal names it, as the recovery would record it.
  WideStringList list(1, templateDir.recorded());
  list.insert(list.end(), update.list.begin(), update.list.end());
  return list;
}

void Installer::recordInLauncher(const LauncherUpdate& update, const TemplateDir& templateDir) {
  if (update.files.empty()) return;
  const WideStringList list = launcherList(update, templateDir);
  for (const WideString& file : update.files) {
    ConfigWriteFailure why;
    // The temporary beside the file carries the journal's token: a crash
    // leaves nothing there that the recovery's attempt does not remove.
    uint32_t rc;
    try {
      rc = write_tmplts_list(file, list, nullptr, &why, m_rollback.token());
    } catch (const std::bad_alloc&) {
      // Out of memory is a failed write like any other, said as such (the
      // writer removes its temporary on the way out).
      rc = kErrorConfigNotWritten;
      why.path = file;
      why.errnum = ENOMEM;
    }
    for (const std::string& name : why.lostAttributes) {
      m_tally.m_lostAttributes.push_back(narrow_lib(file) + ": " + name);
    }
    // The files stay installed: undoing a good installation because a
    // line could not be written would lose more. The user is told.
    if (rc != 0 && m_tally.m_notRecordedIn.empty()) {
      m_tally.m_notRecordedIn = why.path.empty() ? file : why.path;
      m_tally.m_notRecordedErrno = why.errnum;
    }
  }
}

uint64_t Installer::planBatch(const KitReader& reader, const WideString& templateDir,
                              uint64_t first) {
  const uint64_t count = reader.m_files.size();
  m_batchFirst = first;
  m_needed.clear();
  std::vector<WideString> names, paths;
  uint64_t end = first;
  for (; end < count && end - first < kPlanBatch; ++end) {
    WideString name = reader.m_files[end].m_name;
    replace_all(name, kBadPathSeparator, kPathSeparator);
    // The run stops at such a name; nothing from it on is planned.
    if (has_parent_component(name)) break;
    paths.push_back(templateDir + name);
    names.push_back(std::move(name));
  }
  // One status read decides and plans: the journal's records and the
  // comparison come from the same moment. Read through the walk beneath
  // the directory, as every later step is, the batch's at once, by
  // directory on a few threads.
  // The dry run decides by the same rule from the same read
  // (engine/install_plan.h).
  std::vector<uint32_t> rcs;
  std::vector<FileStatus> statuses;
  m_rollback.lookupAll(paths, kStatusThreads, &rcs, &statuses);
  for (uint64_t i = first; i < end; ++i) {
    const size_t k = static_cast<size_t>(i - first);
    const uint32_t rc = rcs[k];
    const FileDecision decision =
        decide_file(names[k], paths[k], reader.m_files[i].m_lastWriteTime, rc, statuses[k]);
    const bool needed = decision.m_action != kPlanKeep;
    // A level that cannot be passed is journalled as to be made: the way is
    // made, or the run stops there, when the file's turn comes, and placing
    // it never replaces what stands there without the rule.
    if (needed) {
      m_rollback.planFile(i, paths[k], rc == kErrorPathNotFound ? kErrorFileNotFound : rc,
                          statuses[k]);
    }
    m_needed.push_back(needed ? 1 : 0);
  }
  // The file the loop stops at (a ".." name) is decided there.
  if (end == first) m_needed.push_back(1);
  return end > first ? end : first + 1;
}

bool Installer::compareFiles(const WideString& path, const _FILETIME& kitTime) {
  FileStatus status;
  const uint32_t rc = FileSystem::GetFileStatus(path, false, status);
  return file_needs_installing(path, kitTime, rc, status);
}

uint32_t Installer::stopOnError(uint32_t code, uint64_t progress) {
  assert(code != 0);
  // The cause, taken before the undo's own operations can fail: the
  // worker's that met it; the journal's own in the state directory; the
  // level beneath the directory the walk could not pass or make; else this
  // thread's failing call, at the file the run was at.
  const Failure tree = m_rollback.treeFailure();
  if (m_workerFailure.failed()) {
    m_failure = failure_with(code, m_workerFailure.m_errno, m_workerFailure.m_path);
  } else if (!m_rollback.failedIn().empty()) {
    m_failure = failure_with(code, m_rollback.failedErrno(), m_rollback.failedIn());
  } else if (tree.failed()) {
    m_failure = failure_with(code, tree.m_errno, tree.m_path);
  } else {
    m_failure = failure_of_call(code, m_tally.m_file.empty() ? m_dirShown : m_tally.m_file);
  }
  m_tally.m_stateFailure = m_rollback.failedIn();
  m_tally.m_stateErrno = m_rollback.failedErrno();
  WideString message = LoadResString("IDS_INSTALL_ERROR");
  if (m_rollback.insideStateDir()) {
    message = fill_in_text(
        LoadResString("IDS_ERROR_STATE_DIR_TEMPLATE"),
        {without_trailing_slash(m_rollback.rootDir()), without_trailing_slash(user_state_dir())});
  } else if (code == kErrorCantResolveFilename) {
    // The link and its owner are what the user must act on.
    const LinkRefusal& link = m_rollback.linkRefusal();
    message = fill_in_text(LoadResString("IDS_ERROR_FOREIGN_LINK"),
                           {link.m_path, widen_lib(user_name(link.m_owner))});
  }
  publish(code, message, progress);
  m_rollback.rollback(code);
  tallyUndone();
  return code;
}

uint32_t Installer::cancelled(uint64_t progress) {
  m_rollback.rollback(kErrorCancelled);
  tallyUndone();
  publish(kErrorCancelled, LoadResString("IDS_CANCEL_FINISH"), progress);
  return kErrorCancelled;
}

void Installer::tallyUndone() {
  // The undo reverses every file the run wrote: the new ones go, the
  // replaced ones come back (a version that cannot come back stays in the
  // backup, where the undo leaves it for the user).
  m_tally.m_undone = m_tally.m_installed + m_tally.m_replaced;
  m_processData->setTally(m_tally);
}
