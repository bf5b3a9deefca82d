// The terminal view. Signals (platform/console.h) are let through only while
// the flow's polling waits here, and once when the installation starts, so
// that a signal of the initial checks cancels the run before the worker
// touches anything; if the checks failed their message and status stand.
// After the first signal further ones change nothing: the engine undoes the
// run to its end and reports the cancel. Once the polling is over nothing
// lets them through any more, so the completion, the wait for the worker and
// the removal of the unpacked kit are never cut short.
#include "app/terminal_view.h"

#include <cstdio>

#include "platform/console.h"
#include "platform/display_name.h"
#include "platform/utf8_text.h"

namespace {

const long kWaitNs = 50L * 1000 * 1000;  // as long as the window's polling tick

bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Characters (code points) of `text`.
size_t characters(const WideString& text) {
  size_t count = 0;
  for (char16_t unit : text) {
    if (!is_low_surrogate(unit)) ++count;
  }
  return count;
}

void write_stderr(const std::string& bytes) {
  fwrite(bytes.data(), 1, bytes.size(), stderr);
  fflush(stderr);
}

}  // namespace

WideString progress_line(int32_t progress, const WideString& message, size_t columns) {
  if (columns < 8) columns = 8;
  char head[16];
  snprintf(head, sizeof head, "%3d%% ", static_cast<int>(progress));
  WideString line = widen_lib(head);
  const size_t room = columns > line.size() ? columns - line.size() : 0;
  if (characters(message) <= room) return line + message;
  // Keep the end of the message, where the file name is.
  const size_t keep = room > 3 ? room - 3 : 0;
  size_t start = message.size();
  size_t kept = 0;
  while (start > 0 && kept < keep) {
    --start;
    if (!is_low_surrogate(message[start])) ++kept;
  }
  return line + u"..." + message.substr(start);
}

// ---------------------------------------------------------------- lifetime

TerminalView::TerminalView()
    : m_input(nullptr), m_terminal(stderr_is_terminal()), m_shownColumns(0), m_lastProgress(-1) {
  install_cancel_signals();
}

TerminalView::~TerminalView() {}

// ---------------------------------------------------------------- texts

void TerminalView::writeLine(const WideString& text) {
  clearProgressLine();
  write_stderr(terminal_text(text) + "\n");
}

void TerminalView::clearProgressLine() {
  if (m_shownColumns == 0) return;
  write_stderr("\r" + std::string(m_shownColumns, ' ') + "\r");
  m_shownColumns = 0;
  m_lastProgress = -1;
}

bool TerminalView::askYesNo(const WideString& text) {
  writeLine(text);
  return false;  // nobody is there to answer: as a box closed without a choice
}

// ---------------------------------------------------------------- installation

void TerminalView::showInstalling() {
  // A signal of the initial checks is pending still: take it up now.
  wait_for_cancel_signal(0);
  takeSignal();
}

void TerminalView::showProgress(int32_t progress, const WideString& message) {
  if (!m_terminal) return;
  if (progress == m_lastProgress && message == m_lastMessage) return;
  m_lastProgress = progress;
  m_lastMessage = message;
  const size_t columns = stderr_columns();
  // One column short of the width, so the terminal never wraps the line.
  // The message names the file being installed: escaped, it stays one line.
  const WideString line =
      progress_line(progress, display_name(message), columns > 1 ? columns - 1 : 1);
  const size_t shown = characters(line);
  std::string bytes = "\r" + terminal_text(line);
  if (shown < m_shownColumns) bytes.append(m_shownColumns - shown, ' ');
  write_stderr(bytes);
  m_shownColumns = shown > m_shownColumns ? shown : m_shownColumns;
}

void TerminalView::waitForInput() {
  wait_for_cancel_signal(kWaitNs);
  takeSignal();
}

void TerminalView::takeSignal() {
  if (cancel_signal_arrived() && m_input != nullptr) m_input->interrupt();
}

// ---------------------------------------------------------------- completion

void TerminalView::showOutcome(Outcome outcome, const WideString& text,
                               const WideString& templateDir) {
  // One closing line: the page's text (its first line), the directory after
  // a success, then the details the page shows below its text.
  const size_t end = text.find(u'\n');
  WideString line = text.substr(0, end);
  if (outcome == Outcome::kInstalled) line += u" " + display_name(templateDir);
  if (end != WideString::npos) {
    WideString details = text.substr(end + 1);
    replace_all(details, u"\n", u" ");
    line += u" " + details;
  }
  writeLine(line);
}
