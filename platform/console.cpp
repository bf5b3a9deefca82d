// The console's signal handling and terminal queries (see the header for the
// order of events a signal goes through).
#include "platform/console.h"

#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <initializer_list>

namespace {

// Turns SIGINT, SIGTERM and SIGHUP into a flag and reads terminal widths. install_cancel_signals
// blocks the three and leaves in g_waitMask the mask to wait with; wait_for_cancel_signal swaps
// that mask in, so the handler runs there and sets g_signalled, which cancel_signal_arrived reads.
// Nothing here clears the flag again.
const size_t kDefaultColumns = 80;

volatile sig_atomic_t g_signalled = 0;
sigset_t g_waitMask;  // the mask while the caller waits
bool g_signalsReady = false;

extern "C" void on_cancel_signal(int) { g_signalled = 1; }

}  // namespace

void hold_cancel_signals() {
  sigset_t cancelSignals;
  sigemptyset(&cancelSignals);
  sigaddset(&cancelSignals, SIGINT);
  sigaddset(&cancelSignals, SIGTERM);
  sigaddset(&cancelSignals, SIGHUP);
  sigprocmask(SIG_BLOCK, &cancelSignals, nullptr);
}

void install_cancel_signals() {
  if (g_signalsReady) return;
  sigset_t cancelSignals;
  sigemptyset(&cancelSignals);
  sigaddset(&cancelSignals, SIGINT);
  sigaddset(&cancelSignals, SIGTERM);
  sigaddset(&cancelSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &cancelSignals, &g_waitMask);
  signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = on_cancel_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
    // The saved mask may already hold the signal, as it does after hold_cancel_signals, and ppoll
    // would then never let it through. A signal left ignored skips this step.
    sigdelset(&g_waitMask, sig);
  }
  g_signalsReady = true;
}

void wait_for_cancel_signal(long ns) {
  struct timespec timeout = {0, ns};
  if (g_signalsReady) {
    // ppoll swaps the mask and sleeps in one atomic step, so no signal slips in between, and
    // SA_RESTART does not resume it. ns must stay below 1000000000, the limit of tv_nsec.
    ppoll(nullptr, 0, &timeout, &g_waitMask);
  } else if (ns > 0) {
    nanosleep(&timeout, nullptr);
  }
}

bool cancel_signal_arrived() { return g_signalled != 0; }

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

size_t stderr_columns() {
  struct winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

size_t terminal_columns(int fd) {
  if (isatty(fd) != 1) return 0;
  struct winsize size = {};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}
