// The run without a window. Signals, in this order of time:
//   1. The constructor blocks SIGINT, SIGTERM and SIGHUP (a terminal or ssh
//      session that goes away would otherwise end the process half-way) on
//      the main thread, so also on the worker, which inherits the mask, and
//      gives them a handler that only sets a flag. A signal that was ignored
//      when the process started (a job started in the background by a
//      script, or under nohup) stays ignored. SIGPIPE is ignored: standard
//      error may be a pipe whose reader has gone, and a write there must not
//      end the process while the worker undoes a failed run.
//   2. They are let through only while the polling loop sleeps (ppoll with
//      the mask of the process start), so no other call of either thread is
//      ever interrupted, and the loop turns the flag into a cancel request.
//   3. A signal during the initial checks waits until they are over: if they
//      passed, the cancel is requested before the worker starts, and the run
//      ends at once with nothing touched; if they failed, their status stands.
//   4. After the first signal further ones change nothing: the engine undoes
//      the run to its end and reports the cancel. Once the polling loop is
//      over nothing lets them through any more, so the completion, the wait
//      for the worker and the removal of the unpacked kit are never cut short.
#include "app/headless_dlg.h"

#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "app/message_box.h"

namespace {

const long kWaitNs = 50L * 1000 * 1000;  // as long as the window's polling tick
const size_t kDefaultColumns = 80;

volatile sig_atomic_t g_signalled = 0;
sigset_t g_waitMask;  // the mask while the polling loop sleeps
bool g_signalsReady = false;

extern "C" void on_cancel_signal(int) { g_signalled = 1; }

void install_signal_handling() {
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
    sigdelset(&g_waitMask, sig);
  }
  g_signalsReady = true;
}

// Sleeps up to `ns` nanoseconds with the run's signals let through; returns
// early when one arrives.
void wait_for_signal(long ns) {
  struct timespec timeout = {0, ns};
  ppoll(nullptr, 0, &timeout, &g_waitMask);
}

size_t terminal_columns() {
  struct winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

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

int unattended_exit_status(InitOutcome outcome, PageState state) {
  switch (outcome) {
    case kInitNoSource:
    case kInitDamaged:
      return kExitKitUnusable;
    case kInitNoSpace:
      return kExitNoSpace;
    case kInitOk:
      break;
  }
  switch (state) {
    case SuccessFinal:
      return kExitInstalled;
    case CancelFinal:
      return kExitCancelled;
    default:
      return kExitFailed;
  }
}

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

CHeadlessInstallerDlg::CHeadlessInstallerDlg(int argc, char** argv, const std::string& title,
                                             const WideString& langCode, bool useCwd)
    : CInstallerDlg(argc, argv, true, title, langCode, useCwd),
      m_terminal(isatty(STDERR_FILENO) == 1),
      m_shownColumns(0),
      m_lastProgress(-1),
      m_cancelRequested(false) {
  install_signal_handling();
}

// The handler and the mask stay to the end of the process: a signal that is
// let through after this would otherwise end it before it has exited.
CHeadlessInstallerDlg::~CHeadlessInstallerDlg() {}

// ---------------------------------------------------------------- texts

void CHeadlessInstallerDlg::writeLine(const WideString& text) {
  clearProgressLine();
  write_stderr(narrow_lib(text) + "\n");
}

void CHeadlessInstallerDlg::clearProgressLine() {
  if (m_shownColumns == 0) return;
  write_stderr("\r" + std::string(m_shownColumns, ' ') + "\r");
  m_shownColumns = 0;
  m_lastProgress = -1;
}

int CHeadlessInstallerDlg::showMessage(const WideString& text, unsigned flags) {
  writeLine(text);
  // Nobody is there to answer a question: it counts as a closed box.
  return (flags & kMbButtonsMask) == kMbYesNo ? kMbResultClosed : kMbResultOk;
}

// ---------------------------------------------------------------- installation

void CHeadlessInstallerDlg::presentProgressPage() {
  // A signal of the initial checks is pending still; take it up before the
  // worker starts, so that the run ends before it touches anything.
  wait_for_signal(0);
  takeSignal();
}

void CHeadlessInstallerDlg::presentProgress(int32_t progress, const WideString& message) {
  if (!m_terminal) return;
  if (progress == m_lastProgress && message == m_lastMessage) return;
  m_lastProgress = progress;
  m_lastMessage = message;
  const size_t columns = terminal_columns();
  // One column short of the width, so the terminal never wraps the line.
  const WideString line = progress_line(progress, message, columns > 1 ? columns - 1 : 1);
  const size_t shown = characters(line);
  std::string bytes = "\r" + narrow_lib(line);
  if (shown < m_shownColumns) bytes.append(m_shownColumns - shown, ' ');
  write_stderr(bytes);
  m_shownColumns = shown > m_shownColumns ? shown : m_shownColumns;
}

void CHeadlessInstallerDlg::waitForProgress() {
  wait_for_signal(kWaitNs);
  takeSignal();
}

void CHeadlessInstallerDlg::takeSignal() {
  if (g_signalled == 0 || m_cancelRequested) return;
  m_cancelRequested = true;
  requestCancel();
}

void CHeadlessInstallerDlg::progressEnded() { clearProgressLine(); }

// ---------------------------------------------------------------- completion

void CHeadlessInstallerDlg::presentSuccessFinalPage() {
  writeLine(LoadResString("IDS_SUCCESS_FINISH") + u" " + m_templateDir);
}

void CHeadlessInstallerDlg::presentErrorFinalPage() {
  writeLine(LoadResString("IDS_ERROR_FINISH"));
}

void CHeadlessInstallerDlg::presentCancelFinalPage() {
  writeLine(LoadResString("IDS_CANCEL_FINISH"));
}
