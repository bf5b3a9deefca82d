// The machine-readable report of an unattended run: one JSON document with the
// outcome, the exit status, the template directory, the kit, what the run did
// (or, dry, would do) with the kit's files and, for a failure, what stopped
// it. Fields are only ever added, never renamed or given another meaning; the
// README documents each. This module builds and writes the document; the
// wizard's flow decides what goes into it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/install_plan.h"
#include "engine/install_process_data.h"
#include "kit/install_data.h"
#include "kit/kit_digest.h"
#include "kit/kit_records.h"
#include "kit/kit_signature.h"
#include "platform/text_utils.h"

// How a run ended, as the report's "outcome" names it.
enum RunOutcome : int32_t {
  kRunInstalled = 0,      // "installed": the installation succeeded (changed or not)
  kRunPlanned = 1,        // "planned": a dry run compared every file
  kRunFailed = 2,         // "failed": the installation failed and was undone
  kRunCancelled = 3,      // "cancelled": cancelled and undone
  kRunKitMissing = 4,     // "kit-missing"
  kRunKitDamaged = 5,     // "kit-damaged"
  kRunNoSpace = 6,        // "no-space": too little free space in the temporary directory
  kRunRefused = 7,        // "refused": refused before anything was touched
  kRunDigestMissing = 8,  // "digest-missing": a digest was required and none lies beside the kit
  // The kit's signature refused it ("signature-..."):
  kRunSignatureMissing = 9,      // "-missing": required, and none lies beside the kit
  kRunSignatureUnreadable = 10,  // "-unreadable": a link, not a regular file, too large
  kRunSignatureInvalid = 11,     // "-invalid": no signature gpgv can check
  kRunSignatureBad = 12,         // "-bad": the digest is not what was signed
  kRunSignatureUnknownKey = 13,  // "-unknown-key": by a key that is not trusted
  kRunSignatureExpired = 14,     // "-expired": by an expired key (or an expired signature)
  kRunSignatureRevoked = 15,     // "-revoked": by a revoked key
  kRunSignatureUnchecked = 16,   // "-unchecked": gpgv could not be run
};

const char* run_outcome_name(RunOutcome outcome);

// An interrupted installation that this run found: undone before the run
// began, kept (an old version could not go back), or, for a dry run, still
// to be undone by the next real run.
struct ReportedRecovery {
  enum Result : int32_t { kUndone = 0, kKept = 1, kPending = 2 };
  WideString m_directory;  // the template directory it installed into
  Result m_result = kUndone;
  WideString m_backup;  // where the kept versions are; "" when undone: null
};

// "undone", "kept" or "pending": the words of the report.
const char* recovery_result_name(ReportedRecovery::Result result);

struct RunReport {
  RunOutcome m_outcome = kRunFailed;
  int m_exitStatus = 0;
  bool m_dryRun = false;
  WideString m_templateDir;  // "" before it was chosen: null in the document

  WideString m_kitPath;  // "" when the kit's place is unknown: null
  bool m_kitSizeKnown = false;
  uint64_t m_kitSize = 0;  // bytes of the kit file
  bool m_kitOpen = false;  // file count and descriptions are known
  uint64_t m_kitFiles = 0;
  bool m_kitStreamed = false;  // open: its data streamed (else unpacked into TMPDIR)
  std::vector<KitDescription, nuke::Allocator<KitDescription> > m_descriptions;
  std::string m_kitSha256;       // the container's SHA-256 in hex; "" when it was not read: null
  bool m_digestChecked = false;  // the container was compared with a digest file
  WideString m_digestFile;       // the digest file beside the kit; "" for none: null
  // The signature of the digest beside it; "" for none: "signature" is null.
  WideString m_signatureFile;
  bool m_signatureChecked = false;     // gpgv checked it (unreadable, unchecked, not yet: false)
  bool m_signatureGood = false;        // a good signature by a trusted key
  std::string m_signatureFingerprint;  // the key's; "" when unknown: null
  WideString m_signatureUserId;        // the key's user id; "" when unknown: null
  std::vector<WideString> m_signatureKeyrings;  // the trusted keyrings it was checked against

  // What the installation did, or for a dry run what it would do.
  uint64_t m_installed = 0;
  uint64_t m_replaced = 0;
  uint64_t m_kept = 0;
  uint64_t m_undone = 0;

  // Present for every outcome but "installed" and "planned" without a
  // blocked file.
  bool m_hasError = false;
  uint32_t m_errorCode = 0;
  WideString m_errorMessage;  // the text the user was shown
  WideString m_errorFile;     // the file being installed; "" for none: null
  // The cause as the failing call met it: where ("" for nowhere in
  // particular: null), the system's number (0 for none) and its reason in
  // the interface language ("" for none: null).
  WideString m_errorPath;
  int m_errorErrno = 0;
  WideString m_errorReason;

  // The installer's log of this run; "" for none (a dry run writes none): null.
  WideString m_logPath;
  // The log of this start's recovery of interrupted installations; "" for
  // none (nothing was recovered, or it could not be written): null.
  WideString m_recoveryLogPath;

  // The recording of the template directory in the launcher's files, known
  // once an installation succeeded (else "launcher" is null): whether every
  // file records it, and when not, the file that could not be written and
  // the text the user was shown.
  bool m_launcherKnown = false;
  bool m_launcherRecorded = false;
  WideString m_launcherFile;
  WideString m_launcherMessage;
  // Interrupted installations found at the start, in the order found.
  std::vector<ReportedRecovery, nuke::Allocator<ReportedRecovery> > m_recoveries;

  // A dry run lists every file with its action.
  std::vector<PlannedFile, nuke::Allocator<PlannedFile> > m_files;
};

// The kit's fields: its path, its size when it can be read, and from a reader
// that is open (null for none) the file count and the descriptions.
void report_kit(RunReport& report, const WideString& kitPath, const KitReader* openReader);
// The container's SHA-256 (when it was read) and the digest file beside the
// kit: its path when there is one, and whether the container was compared
// with it.
void report_digest(RunReport& report, const ContainerHash& hash, const KitDigestFile& digest);
// The signature beside the kit's digest, once read (and, where it got so
// far, checked).
void report_signature(RunReport& report, const KitSignature& signature);
// The counts of a finished installation (undo included).
void report_tally(RunReport& report, const InstallTally& tally);
// The counts and the file list of a dry run; a blocked file becomes the error
// (code, file) with `message` as its text.
void report_plan(RunReport& report, const InstallPlan& plan, const WideString& message);

// The document, UTF-8, ending in a line feed. Texts are converted from their
// 16-bit units directly (the locale plays no part); a unit that is half of
// no pair is written as its \u escape.
std::string run_report_json(const RunReport& report);

// What became of a report that was to be written: 0, or the failing step's
// code with the system's reason (errno, 0 where there is none) and the text
// that tells the user, in the interface language: that the report could not
// be written to `target` and, where root was refused another user's folder,
// whose folder and what to do instead.
struct ReportWrite {
  uint32_t m_code = 0;
  int m_errno = 0;
  WideString m_message;  // "" on success
};

// Writes the document to what `target` names (platform/report_target.h):
// "-" and the process's descriptors (/dev/stdout, /dev/fd/N, ...), a device,
// a FIFO or a socket are written into as they are; a regular file, or
// nothing, is replaced as a whole by a new file of mode 0600 (written under a
// temporary name beside it, synced, renamed over it), so a reader never sees
// half a report; a link there is replaced, never followed, unless it leads to
// a device, a FIFO or a socket. Run as root (`euid` 0), nothing is written
// into a folder, or through a link, of another user.
[[nodiscard]] ReportWrite write_run_report(const WideString& target, const std::string& json,
                                           uint32_t euid);
// Root's refusal of `target` (another user's folder), as write_run_report
// would say it, found before the run writes anything: m_code 0 where there
// is none.
[[nodiscard]] ReportWrite run_report_refusal(const WideString& target, uint32_t euid);
