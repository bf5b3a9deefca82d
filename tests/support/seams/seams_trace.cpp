// The trace file of the test wizard.
#include "tests/support/seams/seams_trace.h"

#include <cstdio>
#include <cstdlib>

namespace {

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
