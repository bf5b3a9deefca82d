// Recovery at start: finds the journals of earlier installations that no
// living process holds (each run keeps its journal locked while it lives),
// undoes each as a failed run is undone, and removes it; also whatever a
// completed installation had not yet removed, and stale lock files. Only the
// folder of our own in the user's state directory is looked at.
#pragma once

#include <vector>

#include "launcher_config/config_file.h"
#include "platform/template_dir.h"
#include "platform/text_utils.h"

struct RecoveredInstallation {
  WideString root;       // the template directory (empty when its journal was unreadable)
  WideString backupDir;  // where the kept versions are, ending in "/"
  bool undone;           // true: the directory is as before and the backup is gone;
                         // false: a kept version could not go back, the backup stays
  // What the undo left as it was (someone else's entries at recorded paths,
  // records outside the directory or behind a link), as UndoReport says.
  std::vector<WideString> left;
  // What the undo did: installed files removed, kept versions put back.
  uint64_t removed = 0;
  uint64_t putBack = 0;
  // True: the journal was not acted on at all, because it is not this
  // user's, or lies in a folder (backupDir) that someone else can write to.
  bool untrusted = false;
  // True: the journal was not acted on at all and stays where it is, with
  // its backup: its header cannot be read (root empty: it names no
  // directory), or it names a directory or paths the undo must not act on
  // (root as the journal names it). No installation into that directory
  // starts while it stands; the user is told which journal, and what to do.
  bool refused = false;
  // A run that had committed but not yet recorded the directory in the
  // launcher's files: the recording was finished now (rolled forward), the
  // installation stands (`undone` is false, the journal is gone).
  bool rolledForward = false;
  WideStringList recordedIn;  // the launcher files the recovery made record root
  WideString notRecordedIn;   // a launcher file that could not be written, or empty
  int notRecordedErrno = 0;   // and the system's reason
};

// Every abandoned installation of this user, in the order found: undone, or,
// when it had committed, its recording in the launcher's files finished. Journals of
// living installers, and of directories whose lock a living installer
// holds, are left alone.
std::vector<RecoveredInstallation, nuke::Allocator<RecoveredInstallation> >
recover_abandoned_installations();

// For a run that holds root's lock: undoes the abandoned journals of that
// directory. 0; kErrorSharingViolation when one of them could not be undone
// completely, or cannot be acted on (refused): `blocking`, when given, then
// says which; kErrorTooManyOpenFiles when the folder or a journal in it could
// not even be opened for want of a descriptor (what it holds is unknown).
uint32_t recover_installations_into(const WideString& folder, const TemplateDir& root,
                                    RecoveredInstallation* blocking = nullptr);
