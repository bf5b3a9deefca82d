// The wizard's presentation interface: the few things the wizard flow
// (wizard/wizard_flow.h) asks of whatever shows it to the user, named for what
// the user sees, and the user's input the view hands back to the flow. The
// GTK window (gtk2/gtk_view.h) and the terminal (wizard/terminal_view.h)
// implement it; a view decides nothing about the installation. Main thread
// only. What differs between a window and a terminal is the ViewPolicy below,
// which the front end that made the view chooses (wizard/front_ends.h).
#pragma once

#include <cstdint>

#include "platform/text_utils.h"

// How an installation that got under way ended.
enum class Outcome {
  kInstalled,
  kFailed,     // failed and undone
  kCancelled,  // cancelled and undone
};

// How the flow ends a run for the kind of view it shows: a window the user
// watches to its end, or a terminal whose reader is a script. The default is
// the terminal's.
struct ViewPolicy {
  // A run the user took to its end (no -S, no signal) exits 0 whatever it
  // ended in: the user has read the outcome. Otherwise the exit status says
  // how it ended.
  bool watchedRunExitsZero = false;
  // After a success the worker stays kFinishPauseMs, so that the full
  // progress bar is seen.
  bool pauseAfterSuccess = false;
  // The pages of a failed or cancelled run say what to try and offer Back to
  // another directory (not in silent mode, not after a signal).
  bool offersRetry = false;
  // After a terminating signal the view is closed once the run is undone (or
  // done): nobody may be there any more to press Finish.
  bool closesOnSignal = false;
};

// The window's: every one of the above.
const ViewPolicy kWindowPolicy = {true, true, true, true};

// What the user does, as the flow hears it from the view.
class WizardInput {
 public:
  virtual ~WizardInput() {}
  // Next, or Finish on a final page.
  virtual void next() = 0;
  virtual void back() = 0;
  // The user asks to cancel (the Cancel button, Escape): the flow asks first.
  virtual void cancel() = 0;
  // The process is told to stop (a terminating signal): cancels a running
  // installation without a question; nothing else.
  virtual void interrupt() = 0;
  // Whether the user may close the view now (never while installing).
  virtual bool mayClose() = 0;
};

class WizardView {
 public:
  virtual ~WizardView() {}

  // Where the view sends what the user does; set before anything is shown.
  virtual void setInput(WizardInput* input) = 0;

  // Messages; each returns once the user has taken note.
  virtual void showError(const WideString& text) = 0;
  virtual void showNotice(const WideString& text) = 0;
  // A yes/no question; true for yes. A view nobody can answer says no.
  virtual bool askYesNo(const WideString& text) = 0;

  // The wizard appears (its initial checks have passed).
  virtual void open() = 0;
  // The welcome page; `navigation` false hides Back and Next (silent mode).
  virtual void showWelcome(const WideString& text, bool navigation) = 0;
  // The page where the user chooses the template directory, `proposed` in it.
  virtual void showDirectoryChoice(const WideString& proposed) = 0;
  // What the user has chosen there (as typed; empty when nothing).
  virtual WideString chosenDirectory() = 0;
  // The installation starts: the progress page, nothing to navigate to.
  virtual void showInstalling() = 0;
  // One reading of the installation's state while it runs.
  virtual void showProgress(int32_t progress, const WideString& message) = 0;
  // Lets the user act (input arrives through WizardInput meanwhile) and
  // returns within about 50 ms.
  virtual void waitForInput() = 0;
  // The installation has ended (every way out of its polling).
  virtual void installingOver() = 0;
  // The final page: `text` says how it ended; Finish is then the way out.
  virtual void showOutcome(Outcome outcome, const WideString& text,
                           const WideString& templateDir) = 0;
  // Whether the user asks, on the success page, to open the description.
  virtual bool wantsDescription() = 0;
  // Runs until the user has closed the view (or close() was called).
  virtual void runUntilClosed() = 0;
  virtual void close() = 0;
};
