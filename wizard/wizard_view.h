// The wizard's presentation interface: the few things the wizard flow
// (app/wizard_flow.h) asks of whatever shows it to the user, named for what
// the user sees, and the user's input the view hands back to the flow. The
// GTK window (app/gtk_view.h) and the terminal (app/terminal_view.h) implement
// it; a view decides nothing about the installation. Main thread only.
#pragma once

#include <cstdint>

#include "platform/text_utils.h"

// How an installation that got under way ended.
enum class Outcome {
  kInstalled,
  kFailed,     // failed and undone
  kCancelled,  // cancelled and undone
};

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
  // A window the user watches: it shows the progress bar (so the flow takes
  // the pause after success there) and its process ends with status 0. The
  // terminal reports the outcome in the exit status instead.
  virtual bool isWindow() const = 0;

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
