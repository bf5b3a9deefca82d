// The terminal view of the wizard, for a silent run where the toolkit cannot
// open a display: messages become lines on standard error, the progress a
// line rewritten in place when standard error is a terminal, the final page
// one closing line; questions are answered no, since nobody is there to
// answer. SIGINT, SIGTERM and SIGHUP reach the flow as an interrupt, which
// cancels the installation; the undo always runs to its end. A thin adapter:
// every decision is the flow's (wizard/wizard_flow.h).
#pragma once

#include <string>

#include "resources/resources.h"
#include "wizard/wizard_view.h"

// The progress line: the percentage right-aligned in three columns, "%", a
// blank and `message`, cut to at most `columns` characters by dropping the
// start of the message behind "...", which keeps the file name in view. A
// message "File N of M: path" keeps its count whole and gives up the start of
// the path instead, as long as some of the path can stay. `columns` below 8
// counts as 8.
WideString progress_line(int32_t progress, const WideString& message, size_t columns);

// `text` broken into lines of at most `columns` characters at blanks (a word
// longer than that stands alone on its line); each of its own lines is broken
// on its own, and the continuation of an indented line, or of a line of the
// form "  option  description", starts below the description. `columns` 0
// leaves the text as it is (a pipe or a file: whole lines).
WideString wrap_text(const WideString& text, size_t columns);

// The closing text of a run: the final page's first line (with the template
// directory and its label after a success), then the page's details, run on
// between them as one line, except that a part that ends with a path ends
// its line. Each of its lines is then broken as wrap_text breaks them.
WideString closing_text(Outcome outcome, const WideString& text, const WideString& templateDir);

class TerminalView : public WizardView {
 public:
  // The signals reach it once start-up has installed their handling
  // (platform/console.h); it lets them through where the flow waits.
  TerminalView();
  ~TerminalView() override;

  void setInput(WizardInput* input) override { m_input = input; }
  void showError(const WideString& text) override { writeLine(text); }
  void showNotice(const WideString& text) override { writeLine(text); }
  bool askYesNo(const WideString& text) override;
  void open() override {}
  void showWelcome(const WideString&, bool) override {}
  void showDirectoryChoice(const WideString&) override {}
  WideString chosenDirectory() override { return WideString(); }
  void showInstalling() override;
  void showProgress(int32_t progress, const WideString& message) override;
  void waitForInput() override;
  void installingOver() override { clearProgressLine(); }
  void showOutcome(Outcome outcome, const WideString& text, const WideString& templateDir) override;
  bool wantsDescription() override { return false; }
  void runUntilClosed() override {}
  void close() override {}

 private:
  // Writes `text` and a line feed to standard error, clearing the progress
  // line first.
  void writeLine(const WideString& text);
  void clearProgressLine();
  // Passes a signal that arrived on to the flow.
  void takeSignal();

  WizardInput* m_input;
  bool m_terminal;         // standard error is a terminal: progress is shown
  size_t m_shownColumns;   // characters of the progress line now on screen
  size_t m_lineColumns;    // the terminal's width less one when it was drawn
  int32_t m_lastProgress;  // the progress line's reading, to redraw only on change
  WideString m_lastMessage;
};
