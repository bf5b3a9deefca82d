// How a run of the wizard ended, as one value, and the one place that says
// what that end means: the process's exit status, the report's outcome and
// the final page's kind. A new way for a run to end is a value here and a
// row in verdict_of (plus its name in the report, engine/run_report.h).
#pragma once

#include <cstdint>

#include "engine/run_report.h"
#include "platform/text_utils.h"
#include "wizard/wizard_view.h"

enum PageState : int32_t {
  Start = 0,
  Welcome = 1,
  SelectPath = 2,
  Progress = 3,
  SuccessFinal = 4,
  ErrorFinal = 5,
  CancelFinal = 6,  // the installation was cancelled and undone
};

// Why the initial checks stopped the wizard (kInitOk when they passed).
enum InitOutcome : int32_t {
  kInitOk = 0,
  kInitNoSource = 1,  // kit path unknown or kit not found
  kInitNoSpace = 2,   // too little free space in the temporary directory
  kInitDamaged = 3,   // the kit cannot be opened
  kInitRefused = 4,   // as root into another user's tree: refused, nothing touched
  kInitNoDigest = 5,  // --require-digest, and no digest file beside the kit
  // The kit's signature (kit/kit_signature.h) refused it:
  kInitNoSignature = 6,           // a signature is required, and none lies beside the kit
  kInitSignedDigestMissing = 7,   // a signature, but not the digest it signs
  kInitSignatureUnreadable = 8,   // a link, not a regular file, too large, a read error
  kInitSignatureInvalid = 9,      // no signature gpgv can check
  kInitSignatureBad = 10,         // the digest is not what was signed
  kInitSignatureUnknownKey = 11,  // by a key that is not trusted
  kInitSignatureExpired = 12,     // by an expired key, or an expired signature
  kInitSignatureRevoked = 13,     // by a revoked key
  kInitSignatureUnchecked = 14,   // gpgv could not be run
  kInitNoHome = 15,               // no HOME and no entry in the user database: nothing touched
};

// Exit statuses of a run without a window.
enum UnattendedExit : int {
  kExitInstalled = 0,
  kExitFailed = 1,       // the installation failed and was undone
  kExitKitUnusable = 2,  // the kit is missing, damaged, or not vouched for by its signature
  kExitNoSpace = 3,      // too little free space in the temporary directory
  kExitCancelled = 4,    // cancelled by a signal and undone
  kExitNoDisplay = 5,    // no display and no silent mode asked for
  kExitWouldChange = 6,  // a dry run found files it would install or replace
  kExitNotRecorded = 7,  // installed, but the launcher file does not record the directory
  kExitUsage = 8,        // the command line holds an unknown, incomplete or repeated option
};

// Everything the end of a run depends on.
struct RunResult {
  InitOutcome m_init = kInitOk;  // how the initial checks ended
  PageState m_page = Start;      // the page the run ended on
  // The error code: the kit reader's for a damaged kit, else the one the
  // installation published last (0 after a success).
  uint32_t m_code = 0;
  WideString m_file;  // the file the installation stopped at; empty for none
  // A dry run compared the kit; whether a file blocked it and whether it
  // would change anything.
  bool m_planned = false;
  bool m_planBlocked = false;
  bool m_planChanges = false;
  bool m_notRecorded = false;  // installed, but a launcher file does not record the directory
  bool m_interrupted = false;  // a terminating signal arrived
  // A run the user watched to its end in a front end that says so (a
  // window, not silent, not stopped by a signal): whoever started it saw
  // the outcome, and the status is 0.
  bool m_watchedRun = false;
};

// What a result means.
struct RunVerdict {
  int m_exitStatus = kExitFailed;
  RunOutcome m_report = kRunFailed;   // the report's "outcome"
  Outcome m_view = Outcome::kFailed;  // the final page's kind
  // The report's "error" object: whether there is one (a dry run's blocked
  // file adds its own), its code, and whether its message is the cancel's
  // text rather than the last error shown.
  bool m_hasError = true;
  uint32_t m_errorCode = 0;
  bool m_cancelMessage = false;
};

RunVerdict verdict_of(const RunResult& result);
