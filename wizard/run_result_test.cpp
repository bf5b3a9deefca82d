// The one table of what a run's end means: for every way a run can end, the
// exit status, the report's outcome, the final page's kind and the report's
// error, all from the one value.
#include "wizard/run_result.h"

#include <gtest/gtest.h>

#include "platform/file_system.h"

namespace {

// Checks verdict_of against one table: small builders make a RunResult for each row, and a single
// loop compares the verdict's fields with the expected ones. Outcomes are compared as text, the
// report's through run_outcome_name and the final page's kind through the switch here, so a
// failure prints a readable word. A value outside the three enumerators gives "?", which no row
// expects.
const char* view_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kInstalled:
      return "installed";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kCancelled:
      return "cancelled";
  }
  return "?";
}

// The checks' outcome decides report and status before the page is looked at; the page alone
// decides the view. Leaving `code` at 0 shows where the error code comes from: kInitNoSource with
// 0 must still yield 2, while kInitDamaged keeps the 13 it was given.
RunResult ended(InitOutcome init, PageState page, uint32_t code = 0) {
  RunResult r;
  r.m_init = init;
  r.m_page = page;
  r.m_code = code;
  return r;
}

// The page stays Start, which verdict_of maps to a failed view, so even a dry run that exits 0
// expects "failed" there. Once `blocked` is set, `changes` has no effect: the status is 1, not 6.
RunResult planned(bool blocked, bool changes) {
  RunResult r = ended(kInitOk, Start);
  r.m_planned = true;
  r.m_planBlocked = blocked;
  r.m_planChanges = changes;
  return r;
}

// Changes its own copy, so it can wrap ended() inside a table row. The flags are three adjacent
// bools: swapping the last two would still compile and turn an interrupted run into a watched one.
RunResult with(RunResult r, bool notRecorded, bool interrupted, bool watchedRun) {
  r.m_notRecorded = notRecorded;
  r.m_interrupted = interrupted;
  r.m_watchedRun = watchedRun;
  return r;
}

// The flag rows pin precedence: a signal turns the Welcome page's status 1 into 4 but leaves 7
// after a success and 2 after a failed check. A watched run turns 1, 2 and 7 into 0 while the
// report keeps its outcome.
TEST(RunVerdictTest, EveryEndOfARun) {
  struct Case {
    RunResult result;
    int exit;
    const char* report;
    const char* view;
    bool hasError;
    uint32_t code;
    bool cancelMessage;
    const char* note;
  } cases[] = {
      {ended(kInitOk, SuccessFinal), 0, "installed", "installed", false, 0, false, "installed"},
      {with(ended(kInitOk, SuccessFinal), true, false, false), 7, "installed", "installed", false,
       0, false, "installed, not recorded for the launcher"},
      {ended(kInitOk, ErrorFinal, 87), 1, "failed", "failed", true, 87, false, "failed, undone"},
      {ended(kInitOk, ErrorFinal, 32), 1, "failed", "failed", true, 32, false,
       "another installer holds the directory"},
      {ended(kInitOk, CancelFinal, 1223), 4, "cancelled", "cancelled", true, 1223, true,
       "cancelled, undone"},
      {ended(kInitOk, Welcome), 1, "cancelled", "failed", true, 1223, true,
       "the window closed before anything was installed"},
      {ended(kInitOk, Progress), 1, "cancelled", "failed", true, 1223, true,
       "ended without a final page: never a success"},
      {ended(kInitNoSource, Start), 2, "kit-missing", "failed", true, 2, false, "kit missing"},
      {ended(kInitDamaged, Start, 13), 2, "kit-damaged", "failed", true, 13, false,
       "kit damaged: the reader's code"},
      {ended(kInitNoDigest, Start), 2, "digest-missing", "failed", true, 2, false,
       "a digest required, none beside the kit"},
      {ended(kInitNoSpace, Start, 112), 3, "no-space", "failed", true, 112, false,
       "too little temporary space"},
      {ended(kInitRefused, Start), 1, "refused", "failed", true, 5, false,
       "another user's tree, refused"},
      {planned(false, false), 0, "planned", "failed", false, 0, false, "dry, nothing to change"},
      {planned(false, true), 6, "planned", "failed", false, 0, false, "dry, would change"},
      {planned(true, true), 1, "failed", "failed", false, 0, false,
       "dry, blocked: the plan's own error"},
      {with(ended(kInitOk, CancelFinal, 1223), false, true, false), 4, "cancelled", "cancelled",
       true, 1223, true, "a signal cancelled the run"},
      {with(ended(kInitOk, Welcome), false, true, false), 4, "cancelled", "failed", true, 1223,
       true, "a signal before the installation"},
      {with(ended(kInitOk, SuccessFinal), true, true, false), 7, "installed", "installed", false, 0,
       false, "a signal after the end changes nothing"},
      {with(ended(kInitOk, ErrorFinal, 87), false, true, false), 1, "failed", "failed", true, 87,
       false, "a signal after a failure changes nothing"},
      {with(ended(kInitNoSource, Start), false, true, false), 2, "kit-missing", "failed", true, 2,
       false, "a signal after the checks stopped the run"},
      {with(ended(kInitOk, ErrorFinal, 87), false, false, true), 0, "failed", "failed", true, 87,
       false, "a window the user ran to its end exits 0"},
      {with(ended(kInitDamaged, Start, 13), false, false, true), 0, "kit-damaged", "failed", true,
       13, false, "also after the checks"},
      {with(ended(kInitOk, SuccessFinal), true, false, true), 0, "installed", "installed", false, 0,
       false, "also when not recorded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const RunVerdict v = verdict_of(c.result);
    EXPECT_EQ(v.m_exitStatus, c.exit);
    EXPECT_STREQ(run_outcome_name(v.m_report), c.report);
    EXPECT_STREQ(view_name(v.m_view), c.view);
    EXPECT_EQ(v.m_hasError, c.hasError);
    // Without an error object the code is not compared, so the 0 in those rows is only a filler.
    if (c.hasError) {
      EXPECT_EQ(v.m_errorCode, c.code);
    }
    EXPECT_EQ(v.m_cancelMessage, c.cancelMessage);
  }
}

}  // namespace
