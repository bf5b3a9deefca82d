// The wizard flow. Invariants between the main thread and the worker:
//   1. Only the main thread calls the view; the worker runs run_installation
//      over m_processData, m_installData and m_log, and tells the flow only
//      through runEnded(), which sets m_workerDone and, after an undo only,
//      m_undoLeft, m_keptBackup and m_failure first (the main thread
//      waits for m_workerDone after a failure or a cancel before it reads
//      them).
//   2. Once the worker has started, the main thread reads nothing of
//      m_installData but its descriptions, which the worker never changes.
//   3. The worker is joined before run() returns and again in the destructor,
//      so m_processData and m_installData outlive it on every path (after a
//      failure it may still be rolling back while the error page is shown).
//   4. While the polling loop runs (m_pageState == Progress) the view is not
//      closed: mayClose() refuses, and a cancel only requests one, which the
//      engine answers with its own report.
//   5. What the final page says is already true: the launcher configuration
//      is written (by the worker, between the journal's commit and its end)
//      before the success is shown, and a failed write is shown with it.
#include "wizard/wizard_flow.h"

#include <errno.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "engine/installer.h"
#include "engine/root_guard.h"
#include "engine/run_report.h"
#include "launcher_config/config_locations.h"
#include "launcher_config/starter.h"
#include "launcher_config/target_path.h"
#include "platform/display_name.h"
#include "platform/file_system.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/state_dir.h"
#include "platform/tree_owner.h"
#include "platform/utf8_text.h"
#include "resources/resources.h"
#include "resources/system_reasons.h"
#include "rollback/journal_file.h"
#include "rollback/recovery.h"

namespace {

const char kKitFileName[] = "/vornx8.efd";

// Whether anything stands at path (a link counts, also a dangling one): one
// status read, which needs no descriptor, so that a process at its limit of
// open files does not take a kit that is there for a missing one.
bool path_found(const WideString& path) {
  FileStatus status;
  return FileSystem::GetFileStatus(path, false, status) == 0;
}

}  // namespace

WideString choose_description_document(
    const std::vector<KitDescription, nuke::Allocator<KitDescription> >& descriptions,
    const WideString& language) {
  for (const KitDescription& d : descriptions) {
    if (compare_nocase(d.m_language, language) == 0) {
      if (!d.m_document.empty()) return d.m_document;
      break;
    }
  }
  for (const KitDescription& d : descriptions) {
    if (compare_nocase(d.m_language, u"en") == 0) return d.m_document;
  }
  return WideString();
}

bool has_enough_space(uint64_t kitSize, uint64_t freeBytes) {
  return freeBytes >= static_cast<uint64_t>(kSpaceReg) * kitSize;
}

WideString kit_path(bool useCwd) {
  std::string dir;
  if (useCwd) {
    dir = current_directory();
    if (dir.empty()) return WideString();
  } else {
    const std::string exe = executable_path();
    if (exe.empty()) return WideString();
    const size_t slash = exe.rfind('/');
    dir = slash == std::string::npos ? std::string() : exe.substr(0, slash);
  }
  return widen_lib(dir + kKitFileName);
}

// ---------------------------------------------------------------- lifetime

WizardFlow::WizardFlow(WizardView& view, const FlowSettings& settings)
    : m_view(view),
      m_settings(settings),
      m_pageState(Start),
      m_initOutcome(kInitOk),
      m_listFromBase(false),
      m_baseConfigExists(false),
      m_cancelRequested(false),
      m_interrupted(false),
      m_openError(0),
      m_planned(false) {
  // The worker may not ask the view (invariant 1): whether it pauses after a
  // success is settled here.
  if (!m_settings.policy.pauseAfterSuccess)
    m_settings.pause = nullptr;
  else if (m_settings.pause == nullptr)
    m_settings.pause = Sleep;
  m_view.setInput(this);
  m_processData.setInstallState(0, LoadResString("IDS_PREPARECOPY"), 0);
}

WizardFlow::~WizardFlow() { m_installThread.join(); }

RunResult WizardFlow::result() const {
  RunResult r;
  r.m_init = m_initOutcome;
  r.m_page = m_pageState;
  if (m_initOutcome == kInitOk) {
    uint32_t state = 0;
    WideString message;
    int32_t progress = 0;
    m_processData.getInstallState(state, message, progress);
    r.m_code = state;
    r.m_file = m_processData.tally().m_file;
  } else {
    r.m_code = m_openError;
  }
  r.m_planned = m_planned;
  r.m_planBlocked = m_planned && m_plan.m_error != 0;
  r.m_planChanges = m_planned && m_plan.changes();
  r.m_notRecorded = !m_notRecorded.empty();
  r.m_interrupted = m_interrupted;
  // A script that asked for -S trusts the status, display or not.
  r.m_watchedRun = m_settings.policy.watchedRunExitsZero && !m_settings.silent && !m_interrupted;
  return r;
}

int WizardFlow::exitStatus() const { return verdict_of(result()).m_exitStatus; }

void WizardFlow::run() {
  // A report root may not write (into another user's folder) would be
  // refused only after the run: it is said first, nothing is done, and no
  // report is written.
  if (!m_settings.report.empty()) {
    const ReportWrite refusal = run_report_refusal(m_settings.report, effective_user());
    if (refusal.m_code != 0) {
      m_initOutcome = kInitRefused;
      m_failure = failure_with(refusal.m_code, 0, m_settings.report);
      showError(refusal.m_message);
      return;
    }
  }
  // Before anything else, before the kit is even looked for: installations
  // of earlier runs that died are undone, and the user learns of it. A dry
  // run promises to touch nothing: it leaves them to the next real run.
  if (!m_settings.dryRun) recoverEarlierInstallations();
  // A signal taken while a box of the recovery was up is the cancel: nothing
  // more is looked at, no other box waits for an answer, the wizard does not
  // appear and nothing is installed.
  if (!m_interrupted && initialChecks()) {
    if (m_settings.dryRun) {
      dryRun();
    } else {
      m_view.open();
      showWelcome();
      if (m_settings.silent) {
        install();
      } else {
        m_view.runUntilClosed();
      }
      m_installThread.join();
    }
  }
  writeReport();  // the worker has ended: the tally is final
}

namespace {

// One path a line, for the list in a message; escaped, no path makes a
// line of its own.
WideString joined_lines(const std::vector<WideString>& lines) {
  WideString text;
  for (const WideString& line : lines) text += (text.empty() ? u"" : u"\n") + display_name(line);
  return text;
}

}  // namespace

void WizardFlow::writeRecoveryLog(
    const std::vector<RecoveredInstallation, nuke::Allocator<RecoveredInstallation> >& found) {
  const WideString stateDir = user_state_dir();
  // Never into a folder that someone else could have prepared.
  if (stateDir.empty() || journal_folder_problem(stateDir, nullptr) != kJournalFolderUsable) return;
  RunLog log;
  if (!log.open(stateDir + u"logs/", kLogsKept, "recovery")) return;
  size_t undone = 0, completed = 0, kept = 0, untouched = 0;
  for (const RecoveredInstallation& recovered : found) {
    const WideString root = without_trailing_slash(recovered.root);
    if (recovered.untrusted && root.empty()) {
      log.note("journals in", recovered.backupDir);
    } else {
      log.note("journal", recovered.backupDir + kJournalName);
    }
    log.note("template directory", root.empty() ? WideString(u"none named") : root);
    const WideString counts =
        widen_lib(std::to_string(recovered.removed) + " installed files removed, " +
                  std::to_string(recovered.putBack) + " kept versions put back");
    if (recovered.refused || recovered.untrusted) {
      ++untouched;
      const char* why = recovered.untrusted ? "not this user's, or in a folder others can write to"
                        : root.empty()      ? "the journal cannot be read"
                                            : "the journal names what the undo must not act on";
      log.note("left as it was", widen_lib(why));
    } else if (recovered.rolledForward) {
      ++completed;
      for (const WideString& file : recovered.recordedIn) log.note("completed, recorded in", file);
      if (!recovered.notRecordedIn.empty()) {
        const int errnum = recovered.notRecordedErrno != 0 ? recovered.notRecordedErrno : EIO;
        log.note("completed, but not recorded in",
                 recovered.notRecordedIn + u" (" + widen_lib(strerror(errnum)) + u")");
      }
    } else if (recovered.undone) {
      ++undone;
      log.note("undone", counts);
    } else {
      ++kept;
      log.note("undone in part", counts);
      log.note("kept, the original files that could not go back are in", recovered.backupDir);
    }
    for (const WideString& left : recovered.left) log.note("left as it was", left);
  }
  m_recoveryLogPath = log.path();
  log.finish("undone " + std::to_string(undone) + ", completed " + std::to_string(completed) +
             ", kept " + std::to_string(kept) + ", left as they were " + std::to_string(untouched));
}

WideString WizardFlow::withRecoveryLog(const WideString& text) const {
  if (m_recoveryLogPath.empty()) return text;
  return text + u"\n" +
         fill_in_text(LoadResString("IDS_RECOVERY_LOG"), {display_name(m_recoveryLogPath)});
}

void WizardFlow::recoverEarlierInstallations() {
  const auto found = recover_abandoned_installations();
  if (!found.empty()) writeRecoveryLog(found);
  for (const RecoveredInstallation& recovered : found) {
    // The directory as the user named it, without the journal's final "/".
    const WideString root = without_trailing_slash(recovered.root);
    if (recovered.refused) {
      // Left where it is, with everything it kept: the user decides, and
      // must learn which journal it is and what to do.
      const WideString journal = recovered.backupDir + kJournalName;
      ReportedRecovery reported;
      reported.m_directory = root;
      reported.m_result = ReportedRecovery::kKept;
      reported.m_backup = recovered.backupDir;
      m_recoveries.push_back(reported);
      m_recoveryNotes.push_back(
          std::make_pair(root.empty() ? "journal that cannot be read, left as it was"
                                      : "journal that cannot be acted on, left as it was",
                         root.empty() ? journal : journal + u" (" + root + u")"));
      if (m_interrupted) continue;
      showError(withRecoveryLog(
          root.empty() ? fill_in_text(LoadResString("IDS_RECOVERY_UNREADABLE"),
                                      {display_name(journal), display_name(recovered.backupDir)})
                       : refusedJournalText(root, recovered.backupDir)));
      continue;
    }
    if (!recovered.untrusted && !recovered.rolledForward) {
      ReportedRecovery reported;
      reported.m_directory = root;
      reported.m_result = recovered.undone ? ReportedRecovery::kUndone : ReportedRecovery::kKept;
      if (!recovered.undone) reported.m_backup = recovered.backupDir;
      m_recoveries.push_back(reported);
      if (recovered.undone) {
        m_recoveryNotes.push_back(std::make_pair("interrupted installation undone", root));
      } else {
        m_recoveryNotes.push_back(std::make_pair("interrupted installation not undone completely",
                                                 root + u": " + recovered.backupDir));
      }
    }
    // After a signal nobody is waited for: the report and the log still
    // name each one.
    if (m_interrupted) continue;
    if (recovered.untrusted) {
      m_view.showNotice(withRecoveryLog(fill_in_text(LoadResString("IDS_RECOVERY_UNTRUSTED"),
                                                     {display_name(recovered.backupDir)})));
      continue;
    }
    if (recovered.rolledForward) {
      // A complete installation whose recording a crash cut short: the
      // recovery finished it, or says why it could not.
      if (recovered.notRecordedIn.empty()) {
        WideString files;
        for (const WideString& file : recovered.recordedIn) {
          files += (files.empty() ? u"" : u", ") + display_name(file);
        }
        m_view.showNotice(withRecoveryLog(
            fill_in_text(LoadResString("IDS_RECOVERY_RECORDED"), {display_name(root), files})));
      } else {
        showError(withRecoveryLog(fill_in_text(
            LoadResString("IDS_RECOVERY_NOT_RECORDED"),
            {display_name(root), display_name(recovered.notRecordedIn),
             reason_text(recovered.notRecordedErrno != 0 ? recovered.notRecordedErrno : EIO)})));
      }
    } else if (recovered.undone) {
      m_view.showNotice(withRecoveryLog(
          fill_in_text(LoadResString("IDS_RECOVERY_UNDONE"), {display_name(root)})));
    } else {
      // The user's only copies are in the backup: where they are is the
      // one thing the message must say.
      showError(
          withRecoveryLog(fill_in_text(LoadResString("IDS_RECOVERY_KEPT"),
                                       {display_name(root), display_name(recovered.backupDir)})));
    }
    if (!recovered.left.empty() && !m_interrupted) {
      m_view.showNotice(
          fill_in_text(LoadResString("IDS_UNDO_LEFT"), {joined_lines(recovered.left)}));
    }
  }
}

WideString WizardFlow::refusedJournalText(const WideString& root, const WideString& backupDir) {
  return fill_in_text(
      LoadResString("IDS_RECOVERY_REFUSED"),
      {display_name(root), display_name(backupDir + kJournalName), display_name(backupDir)});
}

void WizardFlow::showError(const WideString& text) {
  m_shownError = text;
  m_view.showError(text);
}

// ---------------------------------------------------------------- initial checks

bool WizardFlow::initialChecks() {
  const WideString& kitPath = m_settings.kitPath;
  if (kitPath.empty() || !path_found(kitPath)) {
    m_initOutcome = kInitNoSource;
    WideString text = LoadResString("IDS_ERROR_NOSOURCE");
    if (!kitPath.empty())
      text += u"\n" + LoadResString("IDS_NOSOURCE_WHERE") + u" " + display_name(kitPath);
    showError(text);
    return false;
  }

  // Without a home directory there is no launcher file, no state directory
  // for the journal and the log, and no default template directory: "~"
  // would be taken as a folder of that name in the working directory.
  const WideString home = home_dir();
  if (home.empty() || home[0] != u'/') {
    m_initOutcome = kInitNoHome;
    m_failure = failure_with(kErrorPathNotFound, 0, WideString());
    showError(fill_in_text(LoadResString("IDS_ERROR_NO_HOME"),
                           {widen_lib(std::to_string(effective_user()))}));
    return false;
  }

  m_baseConfigExists = path_found(get_local_config_file_path_base());
  const bool localConfigExists = path_found(get_local_config_file_path());
  if (localConfigExists) {
    get_tmplts_list(m_tmpltsList, true, false);
  } else if (m_baseConfigExists) {
    get_tmplts_list(m_tmpltsList, true, true);
    if (!m_tmpltsList.empty()) m_listFromBase = true;
  }

  // A directory given on the command line is taken as a typed one; no
  // directory of the launcher's list is then probed.
  m_templateDir = typed_template_dir(m_settings.templateDir);
  const bool unattended = m_settings.silent || m_settings.dryRun;
  if (m_templateDir.empty()) {
    for (const WideString& dir : m_tmpltsList) {
      // The writability probe creates a file: as root, not in another
      // user's tree, where a planted link could send it anywhere. Unattended
      // such a directory is refused; the window proposes the next one.
      const WideString refusal = refusalFor(dir);
      if (!refusal.empty()) {
        if (!unattended) continue;
        m_templateDir = proposed_template_dir(dir);
        m_initOutcome = kInitRefused;
        showError(refusal);
        return false;
      }
      if (isWritePermitted(dir)) {
        m_templateDir = proposed_template_dir(dir);
        break;
      }
    }
    if (m_templateDir.empty()) {
      m_templateDir = proposed_template_dir(qx_app_data_dir(false) + u"tmplts" + kPathSeparator);
    }
  }
  // Unattended, the proposal is the target: root's refusal comes before the
  // kit is even unpacked. In the window the user's choice is checked.
  // One directory from here on, however it was spelled: the checks, the
  // plan, the installation, its lock, journal, log, report and the
  // launcher's file (the window resolves the one the user confirms).
  if (unattended) m_templateDir = m_templateDir.resolved();
  if (unattended && refused(m_templateDir)) {
    m_initOutcome = kInitRefused;
    return false;
  }

  // The digest beside the kit is read first; the container is compared
  // with it as it is unpacked, before its tables are even read.
  m_digest = read_kit_digest(kitPath);
  // Read at once, so that the report names it whatever refuses the kit.
  m_signature = read_kit_signature(kitPath);
  if (m_digest.m_state == kDigestAbsent && m_settings.requireDigest) {
    m_initOutcome = kInitNoDigest;
    showError(fill_in_text(LoadResString("IDS_ERROR_DIGEST_REQUIRED"), {kitPath, m_digest.m_path}));
    return false;
  }
  if (m_digest.m_state == kDigestUnreadable || m_digest.m_state == kDigestUnparseable) {
    m_initOutcome = kInitDamaged;
    m_openError = m_digest.m_code;
    // Only no descriptor to be had is sure to be the digest's own reason
    // here: the signature was looked for since.
    m_failure = failure_with(m_digest.m_code,
                             reason_of_code(m_digest.m_code, FileSystem::GetLastErrorNumber()),
                             m_digest.m_path);
    const WideString text =
        fill_in_text(LoadResString("IDS_ERROR_DIGEST_UNREADABLE"), {kitPath, m_digest.m_path});
    showError(m_failure.m_errno != 0 ? with_failure(text, m_failure) : text);
    return false;
  }
  if (!signatureVouches()) return false;

  // Streamed where the kit's data lies in its table's order: nothing goes
  // to the temporary directory, and its free space matters only where the
  // kit is still unpacked there.
  m_installData.m_allowStream = true;
  m_installData.m_roomForUnpacked = [](uint32_t kitSize) {
    uint64_t freeBytes = 0;
    return free_temp_space(&freeBytes) != 0 || has_enough_space(kitSize, freeBytes);
  };
  m_openError =
      m_installData.open(kitPath, m_digest.m_state == kDigestRead ? &m_digest.m_digests : nullptr);
  if (m_installData.m_noRoomForUnpacked) {
    m_initOutcome = kInitNoSpace;
    showError(LoadResString("IDS_ERROR_NOSPACE"));
    return false;
  }
  if (m_openError == kErrorDiskFull) {
    // It is not damaged: it did not fit where it is unpacked.
    m_initOutcome = kInitNoSpace;
    WideString tempDir;
    FileSystem::GetTempPath(tempDir);
    showError(LoadResString("IDS_ERROR_UNPACK_NOSPACE") + u"\n" + display_name(tempDir));
    return false;
  }
  if (m_openError == kErrorDigestMismatch) {
    m_initOutcome = kInitDamaged;
    showError(fill_in_text(LoadResString("IDS_ERROR_DIGEST_MISMATCH"), {kitPath, m_digest.m_path}));
    return false;
  }
  if (m_openError != 0) {
    m_initOutcome = kInitDamaged;
    // A kit whose file could not be opened or read for a reason of the
    // system's (no permission, no descriptor to be had, a read error) is not
    // said to be damaged: the file and the reason are what the user acts on.
    const Failure& read = m_installData.m_readFailure;
    if (read.failed() && read.m_errno != 0) {
      m_failure = read;
      showError(with_failure(LoadResString("IDS_INSTALL_ERROR"), read));
    } else {
      m_failure = failure_with(m_openError, 0, kitPath);
      showError(LoadResString("IDS_ERROR_DAMAGEDSOURCE"));
    }
    return false;
  }
  return true;
}

namespace {

// How each verdict of gpgv refuses a kit.
struct SignatureRefusal {
  SignatureState state;
  InitOutcome outcome;
  const char* text;  // %1 the kit, %2 the signature, %3 the key
};

const SignatureRefusal kSignatureRefusals[] = {
    {kSignatureInvalid, kInitSignatureInvalid, "IDS_ERROR_SIGNATURE_INVALID"},
    {kSignatureBad, kInitSignatureBad, "IDS_ERROR_SIGNATURE_BAD"},
    {kSignatureUnknownKey, kInitSignatureUnknownKey, "IDS_ERROR_SIGNATURE_UNKNOWN_KEY"},
    {kSignatureExpired, kInitSignatureExpired, "IDS_ERROR_SIGNATURE_EXPIRED"},
    {kSignatureRevoked, kInitSignatureRevoked, "IDS_ERROR_SIGNATURE_REVOKED"},
    {kSignatureUnchecked, kInitSignatureUnchecked, "IDS_ERROR_SIGNATURE_UNCHECKED"},
};

// The signing key as a message names it: its fingerprint, and the user id
// its owner gave it (escaped: it is the key's text, not ours).
WideString key_text(const KitSignature& signature) {
  WideString key = widen_lib(signature.m_fingerprint);
  if (!signature.m_userId.empty()) {
    key += u" (" + display_name(utf8_to_wide(signature.m_userId)) + u")";
  }
  return key;
}

// Why a signature file was not read, as the message's %3 says it.
WideString unreadable_text(const KitSignature& signature) {
  switch (signature.m_unreadable) {
    case kUnreadableLink:
      return LoadResString("IDS_SIGNATURE_LINK");
    case kUnreadableNotRegular:
      return LoadResString("IDS_SIGNATURE_NOT_REGULAR");
    case kUnreadableTooLarge:
      return fill_in_text(LoadResString("IDS_SIGNATURE_TOO_LARGE"),
                          {widen_lib(std::to_string(kSignatureFileLimit))});
    default:
      return reason_text(signature.m_errno != 0 ? signature.m_errno : EIO);
  }
}

}  // namespace

bool WizardFlow::signatureVouches() {
  const WideString kit = display_name(m_settings.kitPath);
  const WideString file = display_name(m_signature.m_path);
  WideString text;
  if (m_signature.m_state == kSignatureAbsent) {
    // The machine's word counts as the option's; a file it cannot read or
    // understand requires a signature.
    const bool required =
        m_settings.requireSignature || (m_settings.machineConfig != nullptr &&
                                        machine_requires_signature(m_settings.machineConfig));
    if (!required) return true;
    m_initOutcome = kInitNoSignature;
    text = fill_in_text(LoadResString("IDS_ERROR_SIGNATURE_REQUIRED"),
                        {kit, file, display_name(widen_lib(g_trustPlaces.m_config))});
  } else if (m_signature.m_state == kSignatureUnreadable) {
    m_initOutcome = kInitSignatureUnreadable;
    text = fill_in_text(LoadResString("IDS_ERROR_SIGNATURE_UNREADABLE"),
                        {kit, file, unreadable_text(m_signature)});
  } else if (m_digest.m_state != kDigestRead) {
    // It vouches for a digest that is not there: nothing to compare the kit with.
    m_initOutcome = kInitSignedDigestMissing;
    text = fill_in_text(LoadResString("IDS_ERROR_SIGNED_DIGEST_MISSING"),
                        {kit, file, display_name(m_digest.m_path)});
  } else {
    std::vector<std::string> places;
    const std::string keyring = m_settings.keyring.empty()
                                    ? std::string()
                                    : narrow_lib(typed_template_dir(m_settings.keyring).shown());
    const std::vector<std::string> keyrings = trusted_keyrings(keyring, &places);
    // The bytes the digest was parsed from: the kit is compared with what
    // gpgv checked, whatever the file beside it holds by now.
    check_kit_signature(m_signature, m_digest.m_text, keyrings);
    if (m_signature.m_state == kSignatureGood) return true;
    for (const SignatureRefusal& refusal : kSignatureRefusals) {
      if (refusal.state != m_signature.m_state) continue;
      m_initOutcome = refusal.outcome;
      text = fill_in_text(
          LoadResString(refusal.text),
          {kit, file,
           refusal.state == kSignatureUnchecked ? widen_lib(kGpgvPath) : key_text(m_signature)});
    }
    if (m_signature.m_state == kSignatureUnknownKey) {
      // What was looked in: the place to put the key, if it is the right one.
      WideString where;
      for (const std::string& place : places) {
        where += (where.empty() ? u" " : u", ") + display_name(widen_lib(place));
      }
      text += u"\n" + LoadResString("IDS_SIGNATURE_KEYRINGS") + where;
    } else if (m_signature.m_state == kSignatureUnchecked && m_signature.m_errno != 0) {
      text += u"\n" + widen_lib(kGpgvPath) + u": " + reason_text(m_signature.m_errno);
    }
  }
  showError(text);
  return false;
}

WideString WizardFlow::refusalFor(const WideString& dir) const {
  // Everything the run may write below a home directory: the templates, the
  // launcher's files, the state directory (logs, backups).
  return foreign_tree_refusal(
      {dir, get_local_config_file_path(), get_local_config_file_path_base(), user_state_dir()},
      effective_user());
}

bool WizardFlow::refused(const TemplateDir& dir) {
  // Another user's links are looked for in the spelling given: the resolved
  // one has none left.
  WideString refusal = refusalFor(dir.asGiven());
  if (refusal.empty() && overlaps_state_dir(dir, user_state_dir())) {
    refusal = fill_in_text(LoadResString("IDS_ERROR_STATE_DIR_TEMPLATE"),
                           {display_name(dir.shownWithoutSeparator()),
                            display_name(without_trailing_slash(user_state_dir()))});
  }
  if (refusal.empty()) return false;
  showError(refusal);
  return true;
}

// ---------------------------------------------------------------- dry run

void WizardFlow::dryRun() {
  // No journal, no backup, no lock, no log, no launcher file, no directory:
  // the plan reads statuses, the lines go to the view. An interrupted
  // installation stays for the real run to undo, before it installs: the
  // user learns of it, and the plan is for the directory as the undo will
  // leave it, so that its counts are the real run's.
  const PendingRecoveries pending = find_pending_recoveries();
  const PendingRecovery* undo = nullptr;
  WideString blockedBy;  // what the real run would be refused with
  for (const PendingRecovery& recovery : pending) {
    const WideString root = without_trailing_slash(recovery.m_root);
    ReportedRecovery reported;
    reported.m_directory = root;
    reported.m_result = recovery.m_refused ? ReportedRecovery::kKept : ReportedRecovery::kPending;
    reported.m_backup = recovery.m_backupDir;
    m_recoveries.push_back(reported);
    if (recovery.m_refused) {
      // The real run leaves it as it is, and says so; one of this directory
      // refuses the installation.
      const WideString text = root.empty()
                                  ? fill_in_text(LoadResString("IDS_RECOVERY_UNREADABLE"),
                                                 {display_name(recovery.m_backupDir + kJournalName),
                                                  display_name(recovery.m_backupDir)})
                                  : refusedJournalText(root, recovery.m_backupDir);
      m_view.showNotice(text);
      if (blockedBy.empty() && recovery_is_into(recovery, m_templateDir)) blockedBy = text;
      continue;
    }
    m_view.showNotice(pending_recovery_line(recovery));
    if (undo == nullptr && recovery_is_into(recovery, m_templateDir)) undo = &recovery;
  }
  m_plan = plan_installation(m_installData, m_templateDir, undo);
  m_planned = true;
  for (const PlannedFile& file : m_plan.m_files) m_view.showNotice(plan_line(file));
  if (m_plan.m_error != 0 && m_plan.m_firstBlocked < m_plan.m_files.size()) {
    m_shownError = plan_line(m_plan.m_files[m_plan.m_firstBlocked]);
  }
  if (!blockedBy.empty()) {
    // Nothing would be installed: the run stops before its first file.
    m_plan.m_error = kErrorSharingViolation;
    m_plan.m_firstBlocked = m_plan.m_files.size();
    m_shownError = blockedBy;
  }
  m_view.showNotice(plan_summary(m_plan, m_templateDir.shownWithSeparator()));
}

// ---------------------------------------------------------------- report

void WizardFlow::writeReport() {
  if (m_settings.report.empty()) return;
  // What the end means, as the exit status and the final page have it.
  const RunResult result = this->result();
  const RunVerdict verdict = verdict_of(result);
  RunReport r;
  r.m_exitStatus = verdict.m_exitStatus;
  r.m_dryRun = m_settings.dryRun;  // also when the checks stopped it before the plan
  r.m_logPath = m_log.path();
  r.m_recoveryLogPath = m_recoveryLogPath;
  r.m_recoveries = m_recoveries;
  r.m_templateDir = m_templateDir.shownWithSeparator();
  report_kit(r, m_settings.kitPath, m_initOutcome == kInitOk ? &m_installData : nullptr);
  report_digest(r, m_installData.m_containerHash, m_digest);
  report_signature(r, m_signature);
  r.m_outcome = verdict.m_report;
  r.m_hasError = verdict.m_hasError;
  r.m_errorCode = verdict.m_errorCode;
  r.m_errorMessage = verdict.m_cancelMessage ? LoadResString("IDS_CANCEL_FINISH") : m_shownError;
  if (m_failure.failed() && !verdict.m_cancelMessage) {
    // A failure is never code 0 to a script, and names its cause as the
    // message did.
    if (r.m_errorCode == 0) r.m_errorCode = m_failure.m_code;
    r.m_errorPath = m_failure.m_path;
    r.m_errorErrno = m_failure.m_errno;
    if (m_failure.m_errno != 0) r.m_errorReason = reason_text(m_failure.m_errno);
  }
  if (m_initOutcome == kInitOk && m_planned) {
    report_plan(r, m_plan, m_shownError);
  } else if (m_initOutcome == kInitOk) {
    const InstallTally tally = m_processData.tally();
    report_tally(r, tally);
    r.m_errorFile = result.m_file;
    if (verdict.m_report == kRunInstalled) {
      r.m_launcherKnown = true;
      r.m_launcherRecorded = m_notRecorded.empty();
      r.m_launcherFile = tally.m_notRecordedIn;
      r.m_launcherMessage = m_notRecorded;
    }
  }
  const ReportWrite written =
      write_run_report(m_settings.report, run_report_json(r), effective_user());
  if (written.m_code != 0) m_view.showError(written.m_message);
}

// ---------------------------------------------------------------- pages

void WizardFlow::showWelcome() {
  m_pageState = Welcome;
  WideString product;
  WideString vendor;
  for (const KitDescription& d : m_installData.m_descriptions) {
    if (compare_nocase(d.m_language, m_settings.langCode) == 0) {
      product = d.m_product;
      vendor = d.m_vendor;
      break;
    }
  }
  if (product.empty()) product = LoadResString("IDS_DEFPRODUCT");
  if (vendor.empty()) vendor = LoadResString("IDS_DEFPROVIDER");
  m_view.showWelcome(LoadResString("IDS_WELCOME_TITLE") + u" " + product + u" (" + vendor + u").",
                     !m_settings.silent);
}

void WizardFlow::showSelectPath() {
  m_pageState = SelectPath;
  m_view.showDirectoryChoice(m_templateDir.shown());
}

void WizardFlow::next() {
  switch (m_pageState) {
    case Welcome:
      showSelectPath();
      break;
    case SelectPath: {
      // "~/t" is the home's t and "rel" the working directory's, both for
      // the installation and for the launcher; blanks are no directory, nor
      // is a name no line of the launcher's file can hold (a pasted line
      // break would make a record of its own there).
      const TemplateDir typed = typed_template_dir(m_view.chosenDirectory());
      if (typed.empty() || has_control_character(typed.shown())) {
        m_view.showNotice(LoadResString("IDS_SETUP_EMPTYTARGET"));
        break;
      }
      const TemplateDir path = typed.resolved();
      if (refused(path)) break;  // the page stays for another choice
      m_templateDir = path;
      install();
      break;
    }
    case SuccessFinal:
    case ErrorFinal:
    case CancelFinal:
      finish();
      break;
    default:
      break;
  }
}

void WizardFlow::back() {
  switch (m_pageState) {
    case SelectPath:
      showWelcome();
      break;
    case ErrorFinal:
    case CancelFinal:
      // Nothing of the run stayed (the worker has ended and its undo with
      // it): the user may pick another directory and try again. A window
      // that a signal or silent mode ends has no Back.
      if (!m_settings.policy.offersRetry || m_settings.silent || m_interrupted) break;
      m_installThread.join();
      m_keptBackup.clear();
      m_blockedBy.clear();
      m_failureCause.clear();
      showSelectPath();
      break;
    default:
      break;
  }
}

void WizardFlow::cancel() {
  if (m_pageState == Progress) {
    if (m_cancelRequested) return;
    // The worker waits before its next file while the question is open, so
    // that a Yes finds nothing more installed (and a finished run not yet
    // final). A run already final has nothing left to cancel.
    if (!m_processData.pause()) return;
    uint32_t error = 0;
    WideString message;
    int32_t progress = 0;
    uint64_t fileNumber = 0;
    m_processData.getInstallState(error, message, progress, fileNumber);
    m_view.showProgress(progress, progressText(message, fileNumber));
    const bool yes = m_view.askYesNo(LoadResString("IDS_ACCEPT_CANCEL"));
    if (yes) requestCancel();
    m_processData.endPause();
    return;
  }
  if (m_view.askYesNo(LoadResString("IDS_ACCEPT_CANCEL"))) m_view.close();
}

void WizardFlow::interrupt() {
  if (m_interrupted) return;
  m_interrupted = true;
  if (m_pageState == Progress) {
    // As a Yes, without the question: a question still open is over too.
    requestCancel();
    m_processData.endPause();
  } else {
    m_view.close();
  }
}

bool WizardFlow::mayClose() { return m_pageState != Progress; }

// ---------------------------------------------------------------- installation

void WizardFlow::startLog() {
  const WideString stateDir = user_state_dir();
  if (stateDir.empty() || !m_log.open(stateDir + u"logs/", kLogsKept)) return;
  m_log.note("kit", m_settings.kitPath);
  const ContainerHash& hash = m_installData.m_containerHash;
  if (hash.m_known) m_log.note("kit sha256", widen_lib(digest_hex(hash.m_digest)));
  // The installation starts only with a digest that matched, or with none.
  m_log.note("kit digest",
             m_digest.m_state == kDigestRead ? u"matched " + m_digest.m_path : WideString(u"none"));
  for (const auto& note : m_recoveryNotes) m_log.note(note.first, note.second);
  m_log.note("kit signature", signature_log_value(m_signature));
  m_log.note("template directory", m_templateDir.shown());
  m_log.note("language", m_settings.langCode);
}

WideString WizardFlow::progressText(const WideString& message, uint64_t fileNumber) {
  const uint64_t count = m_installData.m_files.size();
  // The number comes with the name and the percentage it was published
  // with: a count of the files already done lags behind them by up to a
  // batch. A message that names no file (the preparing text) goes as it is.
  if (count == 0 || message.empty() || fileNumber == 0) return message;
  const uint64_t at = std::min(fileNumber, count);
  return fill_in_text(LoadResString("IDS_PROGRESS_COUNT"),
                      {widen_lib(std::to_string(at)), widen_lib(std::to_string(count))}) +
         u": " + message;
}

LauncherUpdate WizardFlow::launcherUpdate() const {
  // The ordinary per-user file unless the list came from the base files; the
  // base file whenever it exists; the all-users file never.
  LauncherUpdate update;
  if (!m_listFromBase) update.files.push_back(get_local_config_file_path());
  if (m_baseConfigExists) update.files.push_back(get_local_config_file_path_base());
  update.list = m_tmpltsList;
  return update;
}

void WizardFlow::install() {
  startLog();
  m_processData.reset();
  InstallJob job;
  job.kit = &m_installData;
  job.templateDir = m_templateDir;
  job.launcher = launcherUpdate();
  m_notRecorded.clear();
  m_failure = Failure();
  // A try after Back starts from the preparing text, not from the message
  // the failed run left.
  m_processData.setInstallState(0, LoadResString("IDS_PREPARECOPY"), 0);
  m_cancelRequested = false;
  m_workerDone.store(false);
  m_pageState = Progress;
  // The view may pass on input here already (a signal that arrived during
  // the initial checks): the cancel is then requested before the worker
  // starts, and the run ends before it touches anything.
  m_view.showInstalling();

  const int started =
      m_installThread.start([this, job] { run_installation(job, m_processData, *this, m_log); });
  if (started != 0) {
    // Nothing would ever end the polling loop: report it as the failed
    // installation it is, with the reason; nothing was touched.
    m_failure = failure_with(kErrorInvalidParameter, started, m_templateDir.shown());
    const WideString message = LoadResString("IDS_INSTALL_ERROR");
    m_processData.setInstallState(m_failure.m_code, message, 0);
    if (m_log.isOpen())
      m_log.finish("failed with " + failure_log_text(m_failure) + ", not started");
    m_view.installingOver();
    completeWithError(message);
    return;
  }

  uint32_t error = 0;
  WideString message;
  int32_t progress = 0;
  uint64_t fileNumber = 0;
  while (error == 0 && progress < 100) {
    m_processData.getInstallState(error, message, progress, fileNumber);
    m_view.showProgress(progress,
                        error == 0 && progress < 100 ? progressText(message, fileNumber) : message);
    // The outcome is taken up at once, not after another tick.
    if (error == 0 && progress < 100) m_view.waitForInput();
  }
  if (error != 0 && error != kErrorCancelled) {
    // A failure is reported before its undo. The box says what the disk shows
    // and the final page that the directory is as it was: both wait for the
    // undo, the window still answering meanwhile (and no cancel asked).
    m_cancelRequested = true;
    while (!m_workerDone.load()) m_view.waitForInput();
  }
  if (error == kErrorCancelled) {
    // Published after the undo; the worker says right after whether the
    // undo could put everything back.
    while (!m_workerDone.load()) m_view.waitForInput();
  }
  m_view.installingOver();

  if (!m_undoLeft.empty()) {
    // Undone all the same: the exceptions are someone else's entries.
    m_view.showNotice(fill_in_text(LoadResString("IDS_UNDO_LEFT"), {joined_lines(m_undoLeft)}));
  }
  if (!m_keptBackup.empty()) {
    // The undo could not put every old version back: they are in the
    // backup, which stays (the next start tries again), and the user must
    // know where.
    showError(fill_in_text(
        LoadResString("IDS_RECOVERY_KEPT"),
        {display_name(m_templateDir.shownWithoutSeparator()), display_name(m_keptBackup)}));
  }
  if (error == kErrorCancelled) {
    showOutcome(CancelFinal);
  } else if (error == kErrorSharingViolation) {
    // Another installer holds the directory, or an earlier one's journal
    // stands: nothing was touched, and the user learns which it is.
    const WideString dir = m_templateDir.shownWithoutSeparator();
    if (m_blockedBy.empty()) {
      m_failureCause = fill_in_text(LoadResString("IDS_DIRECTORY_IN_USE"),
                                    {display_name(m_templateDir.shown())});
    } else if (m_blockedByRefused) {
      m_failureCause = refusedJournalText(dir, m_blockedBy);
    } else {
      m_failureCause = fill_in_text(LoadResString("IDS_RECOVERY_KEPT"),
                                    {display_name(dir), display_name(m_blockedBy)});
    }
    showError(m_failureCause);
    showOutcome(ErrorFinal);
  } else if (error != 0) {
    completeWithError(message);
  } else {
    completeWithSuccess();
  }
  // A signal ends the wizard once the run is undone (or done): nobody may
  // be there any more to press Finish.
  if (m_interrupted && m_settings.policy.closesOnSignal) m_view.close();
}

void WizardFlow::requestCancel() {
  // The engine looks at this after each file, undoes what it did and reports
  // the cancel, which ends the polling loop. The thread's stop request is
  // not used: seen before the first pass it would keep the run from starting
  // and so from reporting anything, and the loop would wait for ever;
  // run_installation answers an early cancel itself.
  m_cancelRequested = true;
  m_processData.setCancel(true);
}

void WizardFlow::runEnded(const InstallEnd& end) {
  // Written only after an undo: after a success the window reads them
  // without waiting for the worker (it waits for m_workerDone only after a
  // failure or a cancel), and they stay empty.
  if (end.m_code != 0) {
    m_undoLeft = end.m_left;
    m_keptBackup = end.m_keptBackup;
    m_blockedBy = end.m_blockedBy;
    m_blockedByRefused = end.m_blockedByRefused;
    m_failure = end.m_failure;
  }
  m_workerDone.store(true);
  // A window keeps the worker a moment after the success it shows.
  if (end.m_code == 0 && m_settings.pause != nullptr) m_settings.pause(kFinishPauseMs);
}

// ---------------------------------------------------------------- completion

WideString WizardFlow::stateDirDetails() {
  const InstallTally tally = m_processData.tally();
  if (tally.m_stateFailure.empty()) return WideString();
  // A state directory the run refuses (a link, another user's, open to
  // others) says which and why; any other failure there names its place.
  const WideString folder = user_state_dir();
  uint32_t mode = 0;
  const char* reason = nullptr;
  switch (journal_folder_problem(folder, &mode)) {
    case kJournalFolderLink:
      reason = "IDS_STATE_DIR_LINK";
      break;
    case kJournalFolderNotDirectory:
      reason = "IDS_STATE_DIR_NOTDIR";
      break;
    case kJournalFolderForeignOwner:
      reason = "IDS_STATE_DIR_OWNER";
      break;
    case kJournalFolderOpenToOthers:
      reason = "IDS_STATE_DIR_MODE";
      break;
    case kJournalFolderUsable:
      break;
  }
  const WideString dir = without_trailing_slash(folder);
  if (reason != nullptr) {
    char octal[16];
    snprintf(octal, sizeof octal, "%04o", mode & 07777);
    const WideString why = fill_in_text(LoadResString(reason), {widen_lib(octal)});
    return fill_in_text(LoadResString("IDS_STATE_DIR_REFUSED"), {dir, why});
  }
  const int errnum = tally.m_stateErrno;
  return fill_in_text(LoadResString("IDS_STATE_DIR_FAILED"),
                      {tally.m_stateFailure, errnum != 0 ? reason_text(errnum) : WideString()});
}

WideString WizardFlow::errorDetails(const WideString& message) {
  // A failure of the journal's own is the state directory's, not the
  // template file's the run was at.
  const WideString state = stateDirDetails();
  if (!state.empty()) return message + u"\n" + state;
  // What the failing call met, where it met it: the run carried it here.
  Failure failure = m_failure;
  if (failure.m_path.empty()) failure.m_path = m_templateDir.shown();
  return with_failure(message, failure);
}

void WizardFlow::completeWithError(const WideString& message) {
  const WideString details = errorDetails(message);
  // The page repeats the cause the box named (the lines after its first).
  const size_t end = details.find(u'\n');
  m_failureCause = end == WideString::npos ? WideString() : details.substr(end + 1);
  showError(details);
  showOutcome(ErrorFinal);
}

WideString WizardFlow::notRecordedText(const WideString& file, int errnum) const {
  return fill_in_text(
      LoadResString("IDS_NOT_RECORDED"),
      {file, reason_text(errnum != 0 ? errnum : EIO), m_templateDir.shownWithoutSeparator()});
}

void WizardFlow::completeWithSuccess() {
  // Invariant 5: the worker wrote the launcher files before it published
  // the success; a file that could not be written is said on the page.
  const InstallTally tally = m_processData.tally();
  if (!tally.m_notRecordedIn.empty()) {
    m_notRecorded = notRecordedText(tally.m_notRecordedIn, tally.m_notRecordedErrno);
  }
  if (!tally.m_changedDuringRun.empty()) {
    m_view.showNotice(fill_in_text(LoadResString("IDS_CHANGED_DURING_RUN"),
                                   {joined_lines(tally.m_changedDuringRun)}));
  }
  showOutcome(SuccessFinal);
}

WideString WizardFlow::outcomeDetails(PageState state) {
  WideString details;
  // A window that stays for Finish tells what failed and what to try with
  // Back; a terminal has said the cause already and has no Back: it tells
  // what to try with the command line.
  if (state == ErrorFinal && m_settings.policy.offersRetry && !m_settings.silent) {
    details = m_failureCause;
    if (!details.empty()) details += u"\n";
    details += LoadResString("IDS_ERROR_TRY");
  } else if (state == ErrorFinal) {
    details = LoadResString("IDS_ERROR_TRY_TERMINAL");
  }
  if (state == SuccessFinal) {
    const InstallTally tally = m_processData.tally();
    details =
        fill_in_text(LoadResString("IDS_SUMMARY"), {widen_lib(std::to_string(tally.m_installed)),
                                                    widen_lib(std::to_string(tally.m_replaced)),
                                                    widen_lib(std::to_string(tally.m_kept))});
  }
  if (!m_log.path().empty()) {
    if (!details.empty()) details += u"\n";
    details += LoadResString("IDS_LOG_PATH") + u" " + m_log.path();
  }
  return details;
}

void WizardFlow::showOutcome(PageState state) {
  m_pageState = state;
  // The view gets the page's text, then a line for each detail.
  const WideString details = outcomeDetails(state);
  const WideString more = details.empty() ? WideString() : u"\n" + details;
  switch (verdict_of(result()).m_view) {
    case Outcome::kInstalled:
      // The files are installed; when the launcher does not know them, the
      // line after the success says so, before the counts.
      m_view.showOutcome(Outcome::kInstalled,
                         LoadResString("IDS_SUCCESS_FINISH") +
                             (m_notRecorded.empty() ? WideString() : u"\n" + m_notRecorded) + more,
                         m_templateDir.shown());
      break;
    case Outcome::kCancelled:
      m_view.showOutcome(Outcome::kCancelled, LoadResString("IDS_CANCEL_FINISH") + more,
                         m_templateDir.shown());
      break;
    case Outcome::kFailed:
      m_view.showOutcome(Outcome::kFailed, LoadResString("IDS_ERROR_FINISH") + more,
                         m_templateDir.shown());
      break;
  }
}

void WizardFlow::finish() {
  const WideString document =
      choose_description_document(m_installData.m_descriptions, m_settings.langCode);
  WideString name = document;
  replace_all(name, kBadPathSeparator, kPathSeparator);
  // Below the directory whether or not the directory's spelling ends in a
  // separator and the document's starts with one.
  name.erase(0, std::min(name.find_first_not_of(u'/'), name.size()));
  const WideString path = m_templateDir.root() + name;
  // The kit's files never land outside the template directory (the engine
  // refuses a ".." component); a document name that leads out of it names
  // none of them, and the opener must not get whatever file lies there.
  const bool found = !name.empty() && !has_parent_component(name) && path_found(path);
  const bool open = found && m_pageState == SuccessFinal && m_view.wantsDescription();
  // The window goes first: it would sit frozen while the opener runs.
  m_view.close();
  if (open) open_with_desktop(path);
}
