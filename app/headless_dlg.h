// The installer without a window, for a silent run where the toolkit cannot
// open a display: the same initial checks, installation, undo and launcher
// configuration update as the window (all of it in CInstallerDlg); only the
// presentation differs. Message box texts become lines on standard error, the
// progress a line rewritten in place when standard error is a terminal, the
// final page one closing line, and the outcome an exit status. SIGINT,
// SIGTERM and SIGHUP cancel the installation; the undo always runs to its end.
#pragma once

#include <string>

#include "app/installer_dlg.h"
#include "resources/resources.h"

// Exit statuses of a run without a window.
enum UnattendedExit : int {
  kExitInstalled = 0,
  kExitFailed = 1,      // the installation failed and was undone
  kExitKitUnusable = 2, // the kit is missing or damaged
  kExitNoSpace = 3,     // too little free space in the temporary directory
  kExitCancelled = 4,   // cancelled by a signal and undone
  kExitNoDisplay = 5,   // no display and no silent mode asked for
};

// The exit status that the initial checks' outcome and the final page state
// stand for.
int unattended_exit_status(InitOutcome outcome, PageState state);

// "The wizard needs a display, or -S to install without one" in `lang`
// (English for a language without its own sentence), converted like the
// resource texts. The table is in needs_display_text.cpp.
WideString needs_display_text(LangIdType lang);
// The same sentence as the table holds it, in UTF-8.
const char* needs_display_utf8(LangIdType lang);

// The progress line: the percentage right-aligned in three columns, "%", a
// blank and `message`, cut to at most `columns` characters by
// dropping the start of the message behind "...", which keeps the file name
// in view. `columns` below 8 counts as 8.
WideString progress_line(int32_t progress, const WideString& message, size_t columns);

class CHeadlessInstallerDlg : public CInstallerDlg {
 public:
  // Also installs the signal handling of the run (see the source).
  CHeadlessInstallerDlg(int argc, char** argv, const std::string& title,
                        const WideString& langCode, bool useCwd);
  ~CHeadlessInstallerDlg() override;

  // The exit status of the finished run (DoModal has returned).
  int exitStatus() const { return unattended_exit_status(initOutcome(), pageState()); }

 protected:
  bool canPresent() const override { return true; }
  int showMessage(const WideString& text, unsigned flags) override;
  void showMainWindow() override {}
  void presentWelcomePage() override {}
  void presentProgressPage() override;
  void presentProgress(int32_t progress, const WideString& message) override;
  void waitForProgress() override;
  void progressEnded() override;
  void presentSuccessFinalPage() override;
  void presentErrorFinalPage() override;
  void presentCancelFinalPage() override;
  void runMainLoop() override {}

 private:
  // Writes `text` and a line feed to standard error, clearing the progress
  // line first.
  void writeLine(const WideString& text);
  void clearProgressLine();
  // Takes up a signal that arrived: asks the running installation to cancel.
  void takeSignal();

  bool m_terminal;           // standard error is a terminal: progress is shown
  size_t m_shownColumns;     // characters of the progress line now on screen
  int32_t m_lastProgress;    // the progress line's reading, to redraw only on change
  WideString m_lastMessage;
  bool m_cancelRequested;
};
