// The installer run: for each file of the kit, publish the progress, decide
// whether it needs installing, keep the installed version, make its
// directory, extract it. Any failure, and a cancel, undo the whole run.
//
// Invariants of a run:
//   1. Nothing is written into the template directory before the journal has
//      its backup directory.
//   2. Before a file is opened for writing, the version that stood at its
//      path is in the backup tree, or nothing stood there and the path is in
//      the journal's file list. A file that exists and could not be backed up
//      stops the run: it is never overwritten.
//   3. Every directory the run creates is in the journal before a file is
//      extracted into it.
//   4. No name leaves the template directory: a ".." component stops the run.
//   5. A run ends in exactly one of: success published after the journal was
//      stopped; failure published, then the undo; cancel undone, then
//      published. So the window can trust what it shows about the directory
//      once the worker has ended.
//   6. Progress published for file i of n is 100 * i / n, so below 100 until
//      the run has succeeded.
//   7. While the shared state's pause is set, the run neither starts a file
//      nor stops the journal; a cancel found after the pause undoes the run.
#include "engine/installer.h"

#include <sys/stat.h>

#include <cassert>

#include "platform/paths.h"
#include "resources/resources.h"

Installer::FileHook Installer::s_beforeFile = nullptr;

uint32_t Installer::run(InstallProcessData* processData) {
  m_processData = processData;
  m_tally = InstallTally();
  KitReader* reader = nullptr;
  WideString templateDir;
  m_processData->get(reader, templateDir);
  // Without a reader there is nothing to install from; without a directory
  // every name would be taken relative to the working directory.
  if (!reader) return stopOnError(kErrorInvalidParameter, 0);
  if (templateDir.empty()) return stopOnError(kErrorInvalidName, 0);
  replace_all(templateDir, kBadPathSeparator, kPathSeparator);

  uint32_t rc = m_rollback.start(templateDir);
  if (rc != 0) return stopOnError(rc, 0);

  const uint64_t count = reader->m_files.size();
  uint64_t progress = 0;
  for (uint64_t i = 0; i < count; ++i) {
    WideString name = reader->m_files[i].m_name;
    replace_all(name, kBadPathSeparator, kPathSeparator);
    const WideString path = templateDir + name;

    // While the cancel question is open nothing more is installed; a Yes
    // given meanwhile is taken before the next file.
    if (m_processData->waitWhilePaused()) return cancelled(progress);

    progress = 100 * i / count;
    assert(progress < 100);
    m_processData->setInstallState(0, path, static_cast<int32_t>(progress));
    m_tally.m_file = path;
    if (s_beforeFile != nullptr) s_beforeFile(path);

    if (has_parent_component(name)) return stopOnError(kErrorInvalidName, progress);
    if (!compareFiles(path, reader->m_files[i].m_lastWriteTime)) {
      ++m_tally.m_kept;
      m_processData->noteFile(FileOutcome::kKept, path);
      continue;
    }

    rc = m_rollback.storeRBFile(path);
    const bool isNew = rc == kErrorFileNotFound;
    if (isNew) {
      m_rollback.addRBFile(path);  // new: the undo deletes it
    } else if (rc != 0) {
      return stopOnError(rc, progress);
    }

    size_t slash = path.rfind(u'/');
    const WideString directory = slash == WideString::npos ? path : path.substr(0, slash);
    rc = m_rollback.makeDirectoryTree(directory);
    if (rc != 0) return stopOnError(rc, progress);

    rc = reader->copy(i, path);
    if (rc != 0) return stopOnError(rc, progress);
    ++(isNew ? m_tally.m_installed : m_tally.m_replaced);
    m_processData->noteFile(isNew ? FileOutcome::kInstalled : FileOutcome::kReplaced, path);

    if (m_processData->isCancelled()) return cancelled(progress);
  }

  // The question may have come while the last file was copied: a Yes still
  // undoes the whole run, which is not final until the journal is stopped.
  if (!m_processData->makeFinal()) return cancelled(progress);
  m_rollback.stop();  // a backup left behind is no reason to undo a good run
  m_tally.m_file.clear();
  m_processData->setTally(m_tally);
  m_processData->setInstallState(0, LoadResString("IDS_INSTALL_FINISH"), 100);
  return 0;
}

bool Installer::compareFiles(const WideString& path, const _FILETIME& kitTime) {
  // One status read (links followed) answers the question. Anything but a
  // regular file (a directory, a device, a pipe that an open would block on)
  // is not an installed version: installing decides. The modification time
  // it gives is the one an open handle of the file would report, so opening
  // the file to ask again would only cost three calls more per file.
  std::string narrow = narrow_lib(path);
  struct stat status;
  if (narrow.empty() || stat(narrow.c_str(), &status) != 0) return true;
  if (!S_ISREG(status.st_mode)) return true;

  const _FILETIME installed = EpochToFileTime(static_cast<long>(status.st_mtime));
  if (installed.dwHighDateTime != kitTime.dwHighDateTime) {
    return installed.dwHighDateTime < kitTime.dwHighDateTime;
  }
  return installed.dwLowDateTime < kitTime.dwLowDateTime;
}

uint32_t Installer::stopOnError(uint32_t code, uint64_t progress) {
  assert(code != 0);
  m_processData->setInstallState(code, LoadResString("IDS_INSTALL_ERROR"),
                                 static_cast<int32_t>(progress));
  m_rollback.rollback(code);
  tallyUndone();
  return code;
}

uint32_t Installer::cancelled(uint64_t progress) {
  m_rollback.rollback(kErrorCancelled);
  tallyUndone();
  m_processData->setInstallState(kErrorCancelled, LoadResString("IDS_CANCEL_FINISH"),
                                 static_cast<int32_t>(progress));
  return kErrorCancelled;
}

void Installer::tallyUndone() {
  // The undo reverses every file the run wrote: the new ones go, the
  // replaced ones come back (a version that cannot come back stays in the
  // backup, where the undo leaves it for the user).
  m_tally.m_undone = m_tally.m_installed + m_tally.m_replaced;
  m_processData->setTally(m_tally);
}
