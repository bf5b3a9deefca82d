// The meaning of a run's end, in one place. The exit statuses and the
// report's outcomes are promised to scripts (README): rows are only added.
#include "wizard/run_result.h"

#include "platform/file_system.h"

namespace {

// The initial checks' ends: none of them touched the template directory.
struct CheckEnd {
  InitOutcome init;
  RunOutcome report;
  int exitStatus;
  uint32_t code;  // 0: the result's own (the kit reader's)
};

const CheckEnd kCheckEnds[] = {
    {kInitNoSource, kRunKitMissing, kExitKitUnusable, kErrorFileNotFound},
    {kInitDamaged, kRunKitDamaged, kExitKitUnusable, 0},
    {kInitNoDigest, kRunDigestMissing, kExitKitUnusable, kErrorFileNotFound},
    // A kit its signature does not vouch for is no kit to install either:
    // the same status as a damaged one (nothing touched, get the kit again),
    // and the report tells which refusal it was.
    {kInitNoSignature, kRunSignatureMissing, kExitKitUnusable, kErrorFileNotFound},
    {kInitSignedDigestMissing, kRunDigestMissing, kExitKitUnusable, kErrorFileNotFound},
    {kInitSignatureUnreadable, kRunSignatureUnreadable, kExitKitUnusable, kErrorInvalidData},
    {kInitSignatureInvalid, kRunSignatureInvalid, kExitKitUnusable, kErrorBadSignature},
    {kInitSignatureBad, kRunSignatureBad, kExitKitUnusable, kErrorBadSignature},
    {kInitSignatureUnknownKey, kRunSignatureUnknownKey, kExitKitUnusable, kErrorBadSignature},
    {kInitSignatureExpired, kRunSignatureExpired, kExitKitUnusable, kErrorBadSignature},
    {kInitSignatureRevoked, kRunSignatureRevoked, kExitKitUnusable, kErrorBadSignature},
    {kInitSignatureUnchecked, kRunSignatureUnchecked, kExitKitUnusable, kErrorBadSignature},
    {kInitNoSpace, kRunNoSpace, kExitNoSpace, kErrorDiskFull},  // too little temporary space
    // Failed, nothing changed: another user's tree. Not the engine's; the
    // report names it so.
    {kInitRefused, kRunRefused, kExitFailed, kErrorAccessDenied},
    // Failed, nothing changed: no home directory to install under.
    {kInitNoHome, kRunRefused, kExitFailed, kErrorPathNotFound},
};

}  // namespace

RunVerdict verdict_of(const RunResult& result) {
  RunVerdict v;
  v.m_errorCode = result.m_code;
  v.m_view = result.m_page == SuccessFinal  ? Outcome::kInstalled
             : result.m_page == CancelFinal ? Outcome::kCancelled
                                            : Outcome::kFailed;
  bool checked = false;
  for (const CheckEnd& end : kCheckEnds) {
    if (end.init != result.m_init) continue;
    v.m_report = end.report;
    v.m_exitStatus = end.exitStatus;
    if (end.code != 0) v.m_errorCode = end.code;
    checked = true;
  }
  if (!checked && result.m_planned) {
    v.m_report = result.m_planBlocked ? kRunFailed : kRunPlanned;
    v.m_exitStatus = result.m_planBlocked   ? kExitFailed
                     : result.m_planChanges ? kExitWouldChange
                                            : kExitInstalled;
    v.m_hasError = false;  // a blocked file is the plan's own error
  } else if (!checked && result.m_page == SuccessFinal) {
    v.m_report = kRunInstalled;
    v.m_exitStatus = result.m_notRecorded ? kExitNotRecorded : kExitInstalled;
    v.m_hasError = false;
  } else if (!checked && result.m_page == ErrorFinal) {
    v.m_report = kRunFailed;
    v.m_exitStatus = kExitFailed;
  } else if (!checked) {
    // Cancelled, or the window closed before anything was installed: never
    // a success to a script.
    v.m_report = kRunCancelled;
    v.m_exitStatus = result.m_page == CancelFinal ? kExitCancelled : kExitFailed;
    v.m_errorCode = kErrorCancelled;
    v.m_cancelMessage = true;
  }
  // A signal ends the wizard as a cancel unless the run got to its end first.
  if (result.m_interrupted && result.m_init == kInitOk && result.m_page != SuccessFinal &&
      result.m_page != ErrorFinal) {
    v.m_exitStatus = kExitCancelled;
  } else if (result.m_watchedRun) {
    v.m_exitStatus = kExitInstalled;
  }
  return v;
}
