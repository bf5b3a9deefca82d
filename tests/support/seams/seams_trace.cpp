// The trace file of the test wizard.
#include "tests/support/seams/seams_trace.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The variable is read and the file opened once, at the first trace line; setting it later has no
// effect, and a failed open leaves tracing off for the rest of the process. Append mode keeps the
// lines already in the file.
FILE* trace_file() {
  static FILE* s_file = [] {
    const char* path = getenv("VORNSETUP_TRACE");
    return path != nullptr && *path != '\0' ? fopen(path, "a") : nullptr;
  }();
  return s_file;
}

}  // namespace

void trace_line(const std::string& line) {
  FILE* file = trace_file();
  if (file == nullptr) return;
  fwrite(line.data(), 1, line.size(), file);
  fputc('\n', file);
  fflush(file);
}

void trace_text(const std::string& head, const std::string& text, const char* kind) {
  const size_t end = text.find('\n');
  trace_line(head + text.substr(0, end));
  // Without a newline, end is npos, so substr above took the whole text and no second line is due.
  if (end == std::string::npos) return;
  std::string joined;
  for (char c : text.substr(end + 1)) {
    if (c == '\n') {
      if (!joined.empty() && joined.compare(joined.size() - 3, 3, " | ") != 0) joined += " | ";
    } else {
      joined += c;
    }
  }
  trace_line(std::string(kind) + " " + joined);
}

void trace_texts_line(const char* kind, const char* title, const std::vector<std::string>& texts) {
  std::string line = std::string("texts ") + kind + " " + (title != nullptr ? title : "");
  for (const std::string& text : texts) {
    std::string flat = text;
    // A newline inside a text would split the event over two lines of the trace.
    for (char& c : flat) {
      if (c == '\n') c = ' ';
    }
    line += " | " + flat;
  }
  trace_line(line);
}

void trace_message(const std::string& text, unsigned flags) {
  // Ten characters and the terminating null fit: flags of 0x30 give "0x00000030".
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08x", flags);
  trace_text(std::string("msgbox ") + hex + " ", text, "msgbox-detail");
}

void trace_message_result(int result) { trace_line("msgbox-result " + std::to_string(result)); }
