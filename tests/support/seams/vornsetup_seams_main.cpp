// The entry of vornsetup-seams, the wizard the end-to-end tests run: the
// product's own start-up with the window that traces what it shows (where
// the build has the window) and the engine's hooks set from the environment
// (vornsetup_seams.cpp); the trace's last line is "end STATUS".
#include <string>

#include "tests/support/seams/seams_trace.h"
#include "wizard/program_main.h"

int main(int argc, char** argv) {
  const int status = wizard_program_main(argc, argv, seams_front_ends());
  trace_line("end " + std::to_string(status));
  return status;
}
