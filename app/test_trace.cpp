// The trace file is opened once, in append mode, on the first line written;
// every line is flushed so that a test reading it while the wizard still runs
// sees each event as soon as it happened.
#include "app/test_trace.h"

#include <cstdio>
#include <cstdlib>

namespace {

const char* trace_path() {
  static const char* s_path = [] {
    const char* path = getenv("VORNSETUP_TRACE");
    return (path != nullptr && *path != '\0') ? path : nullptr;
  }();
  return s_path;
}

}  // namespace

bool trace_enabled() { return trace_path() != nullptr; }

void trace_line(const std::string& line) {
  const char* path = trace_path();
  if (path == nullptr) return;
  static FILE* s_file = fopen(path, "a");
  if (s_file == nullptr) return;
  fwrite(line.data(), 1, line.size(), s_file);
  fputc('\n', s_file);
  fflush(s_file);
}
