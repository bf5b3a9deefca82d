// What every program of the wizard does first. The signals are held by a
// pre-initialiser of this file's object, which every program links because
// its main calls wizard_program_main.
#include "wizard/program_main.h"

#include <clocale>
#include <utility>

#include "platform/console.h"
#include "wizard/installer_app.h"

namespace {

// SIGINT, SIGTERM and SIGHUP wait, pending, from the program's first
// instruction until start-up has put the handlers in place
// (platform/console.h), so that a signal at any instant of the start-up
// cancels the run with its documented status instead of ending the process
// by the signal's default action. The first instruction is this function's:
// the loader runs the executable's pre-initialisers before any library's
// constructors and before the static objects of main's own code, which take
// their share of the start-up too. Threads started later inherit the mask;
// the view lets the signals through where it waits. A program that replaces
// the process by a window program keeps the mask (and a pending signal)
// across the exec, so the window's toolkit is loaded with the signals held.
// Only the loading of the first program's few libraries, before any of its
// instructions runs, lies outside.
// A limit of file size must fail the write it stops, not kill the process
// before it can undo its run: ignored from here on, as early.
void hold_signals_first(int, char**, char**) {
  hold_cancel_signals();
  ignore_file_size_signal();
}

__attribute__((section(".preinit_array"),
               used)) void (*const g_holdCancelSignals)(int, char**, char**) = hold_signals_first;

}  // namespace

int wizard_program_main(int argc, char** argv, std::vector<FrontEnd> frontEnds) {
  // Text conversions rely on the locale being in force before the first one
  // and before the worker thread exists.
  setlocale(LC_ALL, "");

  CInstallerApp app(argc, argv, std::move(frontEnds));
  app.InitInstance();
  return app.exitStatus();
}
