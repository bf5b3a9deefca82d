// The wizard's logic, once for every way of showing it: the initial checks,
// the pages in order, the installation on the worker and its polling, cancel,
// the completion with the launcher configuration update, the description
// document, and the exit status. It has no toolkit call: it talks to the user
// only through a WizardView (app/wizard_view.h) and hears the user through
// WizardInput.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/install_plan.h"
#include "engine/install_process_data.h"
#include "engine/install_thread.h"
#include "engine/run_installation.h"
#include "engine/run_log.h"
#include "engine/run_report.h"
#include "kit/install_data.h"
#include "kit/kit_digest.h"
#include "kit/kit_signature.h"
#include "launcher_config/config_file.h"
#include "platform/template_dir.h"
#include "platform/text_utils.h"
#include "rollback/recovery.h"
#include "wizard/run_result.h"
#include "wizard/wizard_view.h"

// The free space the temporary directory needs, in multiples of the kit's size.
const uint32_t kSpaceReg = 3;
// Runs whose logs are kept in the state directory.
const size_t kLogsKept = 10;
// How long the worker stays after a success shown in a window, in ms.
const int kFinishPauseMs = 1000;

// Which description document Finish opens: the document of the first
// description in `language` when it names one, else that of the first "en"
// description (possibly empty), else empty. Languages compare without case.
WideString choose_description_document(
    const std::vector<KitDescription, nuke::Allocator<KitDescription> >& descriptions,
    const WideString& language);

// The free-space test in 64 bits, so that three times a large kit cannot wrap.
bool has_enough_space(uint64_t kitSize, uint64_t freeBytes);

// Where the kit is looked for: "vornx8.efd" in the working directory with
// `useCwd`, else beside the executable; empty when that directory is unknown.
WideString kit_path(bool useCwd);

struct FlowSettings {
  bool silent = false;  // install at once, without Next or Finish
  WideString langCode = u"en";
  WideString kitPath;  // empty: the kit cannot be found
  // Compare every kit file with the template directory and say what an
  // installation would do; touch nothing (--dry-run).
  bool dryRun = false;
  // The template directory to use instead of the proposed one, as typed
  // (--template-dir); empty: the proposal.
  WideString templateDir;
  // Where the run's JSON report goes at the end: a file, or "-" for standard
  // output (--report); empty: no report.
  WideString report;
  // Refuse a kit that has no digest file beside it (--require-digest): no
  // kit is installed unchecked.
  bool requireDigest = false;
  // Refuse a kit whose digest has no good signature by a trusted key
  // (--require-signature); the machine's configuration may require it too.
  bool requireSignature = false;
  // The keyring to trust instead of the machine's and the user's (--keyring
  // FILE, as typed: "~" and relative paths are made absolute); empty: those.
  WideString keyring;
  // The machine's configuration (vornsetup.conf), whose RequireSignature
  // counts as --require-signature; null: none is read (the program passes
  // the build's, a test its own).
  const char* machineConfig = nullptr;
  // What the front end chose for its view (the terminal's by default).
  ViewPolicy policy;
  // Takes the pause after a success shown in a window; a test puts a
  // recorder in its place.
  void (*pause)(int ms) = nullptr;  // null: Sleep
};

class WizardFlow : public WizardInput, private RunEvents {
 public:
  WizardFlow(WizardView& view, const FlowSettings& settings);
  ~WizardFlow() override;
  WizardFlow(const WizardFlow&) = delete;
  WizardFlow& operator=(const WizardFlow&) = delete;

  // Runs the whole wizard; returns when it is over and the worker has ended.
  void run();
  InitOutcome initOutcome() const { return m_initOutcome; }
  PageState pageState() const { return m_pageState; }
  // How the run ended so far; final once run() has returned.
  RunResult result() const;
  // The process's exit status once run() has returned: 0 for a window the
  // user ran to its end, else (silent mode, no display, a terminating
  // signal) the UnattendedExit value of the run (verdict_of(result())).
  int exitStatus() const;
  // The log of the last installation; empty before one started or when it
  // could not be written.
  const WideString& logPath() const { return m_log.path(); }
  const TemplateDir& templateDir() const { return m_templateDir; }

  // WizardInput.
  void next() override;
  void back() override;
  void cancel() override;
  void interrupt() override;
  bool mayClose() override;

 private:
  // RunEvents, on the worker: what the run's undo left, then (after a
  // success shown in a window) the pause before the worker ends.
  void runEnded(const InstallEnd& end) override;
  // Undoes the installations that earlier runs left half done and tells
  // the user of each (a notice, or an error saying where the kept files are).
  void recoverEarlierInstallations();
  bool initialChecks();
  // The signature beside the kit's digest, checked against the digest's
  // bytes as they were read: true when the kit may go on to be opened (a
  // good signature, or none where none is required); false once the
  // refusal was shown.
  bool signatureVouches();
  // Root's refusal of a template directory (or launcher file) in another
  // user's tree: its message, empty when `dir` may be written.
  WideString refusalFor(const WideString& dir) const;
  // The refusals of a chosen directory (resolved), shown: another user's
  // tree (as refusalFor, on the spelling given), or the installer's own
  // state directory. True when `dir` is refused.
  bool refused(const TemplateDir& dir);
  void dryRun();
  void writeReport();
  // Every message the flow shows as an error goes here, so that the report
  // can say what the user was told.
  void showError(const WideString& text);
  // What the user is told of an earlier installation into `root` whose
  // journal (in backupDir) cannot be acted on and stands.
  static WideString refusedJournalText(const WideString& root, const WideString& backupDir);
  // Writes the log of the start's recovery beside the runs' logs: for each
  // journal it found, which directory, what it did and why, then the
  // outcome. Sets m_recoveryLogPath (left empty when it cannot be written).
  void writeRecoveryLog(
      const std::vector<RecoveredInstallation, nuke::Allocator<RecoveredInstallation> >& found);
  // A message of the recovery with the line that names its log.
  WideString withRecoveryLog(const WideString& text) const;
  void showWelcome();
  void showSelectPath();
  void install();
  void requestCancel();
  void completeWithError(const WideString& message);
  // The error box's text: `message`, then where the target fails and the
  // system's reason, where they can be found.
  WideString errorDetails(const WideString& message);
  // The lines the final pages and the closing line add for `state`: the
  // counts of a success and where the log is.
  WideString outcomeDetails(PageState state);
  void startLog();
  // The progress page's text for the file `message`, published as file
  // number `fileNumber`: "File i of n: path".
  WideString progressText(const WideString& message, uint64_t fileNumber);
  void completeWithSuccess();
  void showOutcome(PageState state);
  // The launcher files the run records the directory in, and the list they get.
  LauncherUpdate launcherUpdate() const;
  // The text of a launcher file that could not record the directory: which,
  // why, and what to do.
  WideString notRecordedText(const WideString& file, int errnum) const;
  // The state directory's part of an error: refused (which and why) or a
  // failure in it; empty when the run did not stop there.
  WideString stateDirDetails();
  void finish();

  WizardView& m_view;
  FlowSettings m_settings;
  PageState m_pageState;
  InitOutcome m_initOutcome;
  bool m_listFromBase;
  bool m_baseConfigExists;
  bool m_cancelRequested;
  bool m_interrupted;                     // a terminating signal arrived
  std::atomic<bool> m_workerDone{false};  // the worker's run (and its undo) is over
  // Set by the worker before m_workerDone when its undo left the backup
  // (old versions it could not put back): the backup directory.
  WideString m_keptBackup;
  // Set by the worker likewise when an earlier installation's journal that
  // stands kept the run from starting: its backup directory, and whether it
  // cannot be acted on (else a kept version of it could not go back).
  WideString m_blockedBy;
  bool m_blockedByRefused = false;
  // What the start's recovery told, for the run's log.
  std::vector<std::pair<std::string, WideString> > m_recoveryNotes;
  // The recovery's own log, once written: its path ("" for none).
  WideString m_recoveryLogPath;
  // What the worker's undo left as it was (someone else's entries); the
  // user is told once the worker has ended.
  std::vector<WideString> m_undoLeft;
  // What stopped the run, as the failing call met it: set by the initial
  // checks, or by the worker before m_workerDone (InstallEnd::m_failure), or
  // here when the worker could not start. The message, the error page, the
  // report and the log all say it through one wording
  // (resources/system_reasons.h).
  Failure m_failure;
  WideStringList m_tmpltsList;
  TemplateDir m_templateDir;
  WideString m_shownError;  // the last error message shown
  // After a success whose recording in the launcher's files failed: the
  // text the final page and the closing line show (empty: recorded).
  WideString m_notRecorded;
  // What the error page names as the cause of the failure: the place and the
  // system's reason, or the message that stopped the run; empty otherwise.
  WideString m_failureCause;
  uint32_t m_openError;      // the kit reader's code when it could not open the kit
  KitDigestFile m_digest;    // the digest file beside the kit, once looked for
  KitSignature m_signature;  // the digest's signature, once looked for (and checked)
  // What the report says of interrupted installations: those undone (or
  // kept) before this run, or, dry, those the real run will undo.
  std::vector<ReportedRecovery, nuke::Allocator<ReportedRecovery> > m_recoveries;
  bool m_planned;  // a dry run compared the kit: m_plan holds it
  InstallPlan m_plan;
  KitReader m_installData;
  InstallProcessData m_processData;
  RunLog m_log;  // written by the worker while it runs (its own lock)
  // Last: destroyed first, so the worker is waited for before what it uses goes.
  InstallThread m_installThread;
};
