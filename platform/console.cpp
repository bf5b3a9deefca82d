// The console's signal handling and terminal queries (see the header for the
// order of events a signal goes through).
#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <initializer_list>

namespace {

const size_t kDefaultColumns = 80;

// Written from a signal handler, hence this type. Nothing puts it back to 0, so after the first
// cancel signal each later wait_for_descriptor returns -1 at once.
volatile sig_atomic_t g_signalled = 0;
sigset_t g_waitMask;  // the mask while the caller waits
bool g_signalsReady = false;
// Written by wake_waiting_thread, read by the wait: a worker that has ended
// is noticed at once, not at the end of the waiter's tick.
int g_wakePipe[2] = {-1, -1};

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

void ignore_file_size_signal() { signal(SIGXFSZ, SIG_IGN); }

void install_cancel_signals() {
  // A second pass would open another pipe and lose the descriptors of the first.
  if (g_signalsReady) return;
  sigset_t cancelSignals;
  sigemptyset(&cancelSignals);
  sigaddset(&cancelSignals, SIGINT);
  sigaddset(&cancelSignals, SIGTERM);
  sigaddset(&cancelSignals, SIGHUP);
  // g_waitMask starts as the mask from before this call. After hold_cancel_signals that mask
  // already blocks the three signals, so the loop below has to take them out one by one.
  pthread_sigmask(SIG_BLOCK, &cancelSignals, &g_waitMask);
  signal(SIGPIPE, SIG_IGN);
  // Non-blocking at both ends: the draining read stops at an empty pipe, and a waking thread never
  // hangs on a full one. With -1 the waits go by time and signals alone.
  if (pipe2(g_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) g_wakePipe[0] = g_wakePipe[1] = -1;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    // Skipping the rest also leaves this signal's bit in g_waitMask as it was inherited.
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = on_cancel_signal;
    sigemptyset(&action.sa_mask);
    // ppoll fails with EINTR even under SA_RESTART, so the waits still end when the handler runs.
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
    sigdelset(&g_waitMask, sig);
  }
  g_signalsReady = true;
}

void wait_for_cancel_signal(long ns) {
  // `ns` has to stay below 1000000000, the limit of tv_nsec; ppoll and nanosleep reject more
  // without sleeping.
  struct timespec timeout = {0, ns};
  if (g_signalsReady) {
    struct pollfd wake = {g_wakePipe[0], POLLIN, 0};
    const nfds_t count = g_wakePipe[0] >= 0 ? 1 : 0;
    // ppoll swaps the mask and starts waiting in one atomic step, so a signal that is already
    // pending ends the wait instead of slipping in before it.
    if (ppoll(count != 0 ? &wake : nullptr, count, &timeout, &g_waitMask) > 0 &&
        (wake.revents & POLLIN) != 0) {
      char drained[64];
      // Takes out every byte, so that several wakes end one wait and not the following ones as
      // well.
      while (read(g_wakePipe[0], drained, sizeof drained) > 0) {
      }
    }
  } else if (ns > 0) {
    nanosleep(&timeout, nullptr);
  }
}

int wait_for_descriptor(int fd, short events, long long ns, short* revents) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // A fixed end time: a wait resumed after EINTR gets only what is left, not the whole of `ns`
  // again.
  const long long deadline = now.tv_sec * 1000000000LL + now.tv_nsec + ns;
  for (;;) {
    // Comes before the time check, so a signal wins over a deadline that passes together with it.
    if (g_signalsReady && g_signalled != 0) return -1;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = deadline - (now.tv_sec * 1000000000LL + now.tv_nsec);
    if (left <= 0) return 0;
    // 2500000000 ns left becomes 2 s and 500000000 ns.
    const struct timespec timeout = {static_cast<time_t>(left / 1000000000LL),
                                     static_cast<long>(left % 1000000000LL)};
    struct pollfd wanted = {fd, events, 0};
    const int ready = ppoll(&wanted, 1, &timeout, g_signalsReady ? &g_waitMask : nullptr);
    if (ready > 0) {
      // May hold POLLERR, POLLHUP or POLLNVAL, which poll reports unasked, so 1 does not prove
      // that one of `events` occurred.
      if (revents != nullptr) *revents = wanted.revents;
      return 1;
    }
    // Interrupted by another signal than a cancel one: the wait goes on.
    if (ready < 0 && errno != EINTR) return 0;
  }
}

bool cancel_signal_arrived() { return g_signalled != 0; }

void wake_waiting_thread() {
  if (g_wakePipe[1] < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake.
  if (write(g_wakePipe[1], &byte, 1) < 0) return;
}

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
