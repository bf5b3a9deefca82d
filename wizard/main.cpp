// Process entry of the installation wizard: the cancel signals held back,
// the environment's locale, then the application object. The exit status is
// 0 whenever the window ran; a run without a display reports its outcome.
#include <signal.h>

#include <clocale>

#include "wizard/installer_app.h"

namespace {

// SIGINT, SIGTERM and SIGHUP wait, pending, from the program's first
// instruction until a view has put its handlers in place
// (platform/console.h), so that a signal at any instant of the start-up
// cancels the run with its documented status instead of ending the process
// by the signal's default action. The first instruction is this function's:
// the loader runs the executable's pre-initialisers before any library's
// constructors and before the static objects of main's own code, which take
// their share of the start-up too. Threads started later inherit the mask;
// the view lets the signals through where it waits. Only the loading of the
// libraries, before any of the program runs, lies outside.
void hold_cancel_signals(int, char**, char**) {
  sigset_t cancelSignals;
  sigemptyset(&cancelSignals);
  sigaddset(&cancelSignals, SIGINT);
  sigaddset(&cancelSignals, SIGTERM);
  sigaddset(&cancelSignals, SIGHUP);
  sigprocmask(SIG_BLOCK, &cancelSignals, nullptr);
}

__attribute__((section(".preinit_array"), used)) void (*const g_holdCancelSignals)(
    int, char**, char**) = hold_cancel_signals;

}  // namespace

int main(int argc, char** argv) {
  // Text conversions rely on the locale being in force before the first one
  // and before the worker thread exists.
  setlocale(LC_ALL, "");

  CInstallerApp app(argc, argv);
  app.InitInstance();
  return app.exitStatus();
}
