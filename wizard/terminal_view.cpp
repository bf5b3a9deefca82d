// The terminal view. Signals (platform/console.h) are let through only while
// the flow's polling waits here, and once when the installation starts, so
// that a signal of the initial checks cancels the run before the worker
// touches anything; if the checks failed their message and status stand.
// After the first signal further ones change nothing: the engine undoes the
// run to its end and reports the cancel. Once the polling is over nothing
// lets them through any more, so the completion, the wait for the worker and
// the removal of the unpacked kit are never cut short.
#include "wizard/terminal_view.h"

#include <algorithm>
#include <cstdio>
#include <vector>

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

namespace {

// The last `keep` characters of `text` behind "...".
WideString keep_end(const WideString& text, size_t keep) {
  size_t start = text.size();
  size_t kept = 0;
  while (start > 0 && kept < keep) {
    --start;
    if (!is_low_surrogate(text[start])) ++kept;
  }
  return u"..." + text.substr(start);
}

}  // namespace

WideString progress_line(int32_t progress, const WideString& message, size_t columns) {
  if (columns < 8) columns = 8;
  char head[16];
  snprintf(head, sizeof head, "%3d%% ", static_cast<int>(progress));
  WideString line = widen_lib(head);
  const size_t room = columns > line.size() ? columns - line.size() : 0;
  if (characters(message) <= room) return line + message;
  // "File N of M: " stays whole while "..." and a few characters of the
  // path (its end, the file name) still fit behind it.
  const size_t colon = message.find(u": ");
  if (colon != WideString::npos) {
    const WideString count = message.substr(0, colon + 2);
    const size_t countColumns = characters(count);
    if (countColumns + 3 + 4 <= room) {
      return line + count + keep_end(message.substr(colon + 2), room - countColumns - 3);
    }
  }
  return line + keep_end(message, room > 3 ? room - 3 : 0);
}

WideString wrap_text(const WideString& text, size_t columns) {
  if (columns == 0) return text;
  WideString out;
  size_t lineStart = 0;
  while (lineStart <= text.size()) {
    size_t lineEnd = text.find(u'\n', lineStart);
    const bool last = lineEnd == WideString::npos;
    if (last) lineEnd = text.size();
    const WideString line = text.substr(lineStart, lineEnd - lineStart);
    // Where a continuation starts: below the description of "  -S   text",
    // else below the line's own indentation.
    size_t indent = 0;
    while (indent < line.size() && line[indent] == u' ') ++indent;
    size_t i = indent;
    while (i < line.size() && line[i] != u' ') ++i;
    size_t gap = i;
    while (gap < line.size() && line[gap] == u' ') ++gap;
    if (indent > 0 && gap - i >= 2 && gap < line.size()) indent = gap;
    if (indent * 2 > columns) indent = 0;
    // Words, each with the blanks before it.
    WideString current;
    size_t currentColumns = 0;
    size_t pos = 0;
    bool first = true;
    while (pos < line.size()) {
      size_t wordStart = pos;
      while (wordStart < line.size() && line[wordStart] == u' ') ++wordStart;
      size_t wordEnd = wordStart;
      while (wordEnd < line.size() && line[wordEnd] != u' ') ++wordEnd;
      const WideString blanks = line.substr(pos, wordStart - pos);
      const WideString word = line.substr(wordStart, wordEnd - wordStart);
      pos = wordEnd;
      if (word.empty()) {
        current += blanks;  // blanks at the end stay
        break;
      }
      const size_t wordColumns = characters(word);
      if (!first && currentColumns + characters(blanks) + wordColumns > columns &&
          currentColumns > indent) {
        out += current + u"\n";
        current = WideString(indent, u' ') + word;
        currentColumns = indent + wordColumns;
      } else {
        current += blanks + word;
        currentColumns += characters(blanks) + wordColumns;
      }
      first = false;
    }
    out += current;
    if (last) break;
    out += u"\n";
    lineStart = lineEnd + 1;
  }
  return out;
}

namespace {

// Whether `part` ends with a path: from its last word that starts with "/"
// (or its start) on, no ": " follows that would give a reason.
bool ends_with_path(const WideString& part) {
  size_t start = 0;
  if (part.empty() || part[0] != u'/') {
    start = part.rfind(u" /");
    if (start == WideString::npos) return false;
    ++start;
  }
  return part.find(u": ", start) == WideString::npos;
}

}  // namespace

WideString closing_text(Outcome outcome, const WideString& text, const WideString& templateDir) {
  std::vector<WideString> parts;
  const size_t end = text.find(u'\n');
  parts.push_back(text.substr(0, end));
  if (outcome == Outcome::kInstalled) {
    parts.push_back(LoadResString("IDS_TEMPLATE_CATALOG") + u" " + templateDir);
  }
  size_t start = end;
  while (start != WideString::npos) {
    const size_t next = text.find(u'\n', start + 1);
    const WideString part =
        text.substr(start + 1, next == WideString::npos ? next : next - start - 1);
    if (!part.empty()) parts.push_back(part);
    start = next;
  }
  WideString out;
  WideString line;
  for (const WideString& part : parts) {
    line += (line.empty() ? WideString() : WideString(u" ")) + part;
    // A path ends its line: a double click picks it out whole, and nothing
    // that follows is taken for a part of it.
    if (ends_with_path(part)) {
      out += (out.empty() ? WideString() : WideString(u"\n")) + line;
      line.clear();
    }
  }
  if (!line.empty()) out += (out.empty() ? WideString() : WideString(u"\n")) + line;
  return out;
}

// ---------------------------------------------------------------- lifetime

TerminalView::TerminalView()
    : m_input(nullptr),
      m_terminal(stderr_is_terminal()),
      m_shownColumns(0),
      m_lineColumns(0),
      m_lastProgress(-1) {}

// Every way out leaves the terminal on a fresh line, not on a progress line.
TerminalView::~TerminalView() { clearProgressLine(); }

// ---------------------------------------------------------------- texts

void TerminalView::writeLine(const WideString& text) {
  clearProgressLine();
  // On a terminal the lines break between words, one column short of the
  // width as the progress line (a full line would make some terminals add an
  // empty one); a pipe or a log gets them whole.
  const size_t columns = stderr_columns();
  write_stderr(terminal_text(wrap_text(text, m_terminal ? (columns > 1 ? columns - 1 : 1) : 0)) +
               "\n");
}

void TerminalView::clearProgressLine() {
  if (m_shownColumns == 0) return;
  // The whole width the line could take: what the terminal echoed behind it
  // (a "^C") goes too.
  write_stderr("\r" + std::string(std::max(m_shownColumns, m_lineColumns), ' ') + "\r");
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
  m_lineColumns = columns > 1 ? columns - 1 : 1;
  // The message names the file being installed: escaped, it stays one line.
  const WideString line = progress_line(progress, display_name(message), m_lineColumns);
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
  writeLine(closing_text(outcome, text, display_name(templateDir)));
}
