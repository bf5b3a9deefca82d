// The console of a run without a window: the terminating signals (SIGINT,
// SIGTERM, SIGHUP) turned into a flag that is let through only while the
// caller waits, and the terminal standard error writes to.
#pragma once

#include <cstddef>

// Once per process, on the main thread before any other thread exists:
//   1. SIGINT, SIGTERM and SIGHUP are blocked (a terminal or ssh session that
//      goes away would otherwise end the process half-way), so also on every
//      thread started later, which inherits the mask, and get a handler that
//      only sets a flag. A signal that was ignored when the process started
//      (a job started in the background by a script, or under nohup) stays
//      ignored. SIGPIPE is ignored: standard error may be a pipe whose reader
//      has gone, and a write there must not end the process.
//   2. They are let through only inside wait_for_cancel_signal, so no other
//      call of any thread is ever interrupted. A signal that arrives
//      meanwhile waits, pending, for the next wait.
// The handler and the mask stay to the end of the process: a signal let
// through later would otherwise end it before it has exited.
void install_cancel_signals();

// Blocks SIGINT, SIGTERM and SIGHUP on the calling thread, nothing more: a
// signal then waits, pending, for install_cancel_signals' handling (also in
// a program the process is replaced by, since the mask survives an exec).
// Safe from a pre-initialiser, before anything else of the program has run.
void hold_cancel_signals();
// Ignores SIGXFSZ for the whole process: a write beyond the limit of file
// size (ulimit -f) then fails with EFBIG, which the run handles like a full
// disk (undone at once, the reason named), instead of the process being
// killed in the middle of its run with the template directory half written.
void ignore_file_size_signal();

// Sleeps up to `ns` nanoseconds (0: only takes up what is pending) with the
// signals let through; returns early when one arrives.
void wait_for_cancel_signal(long ns);
// Waits up to `ns` nanoseconds for `events` on `fd` (a negative `fd`: only
// the time) with the signals let through, as wait_for_cancel_signal does.
// 1 when `fd` is ready (its revents in *revents), 0 when the time is up, -1
// when a cancel signal has arrived (during the wait or before it). Before
// install_cancel_signals the signals stay held and only `fd` and the time
// end the wait.
int wait_for_descriptor(int fd, short events, long long ns, short* revents);
// Ends the current (or the next) wait_for_cancel_signal early, from any
// thread: a worker calls it when it has ended, so that the waiter takes up
// the outcome at once. Does nothing before install_cancel_signals.
void wake_waiting_thread();
// True once any of them has arrived since install_cancel_signals.
bool cancel_signal_arrived();

// Whether standard error is a terminal, and its width in columns (80 when it
// cannot be read).
bool stderr_is_terminal();
size_t stderr_columns();
// The width in columns of the terminal behind `fd`; 0 when `fd` is no
// terminal (a pipe or a file takes whole lines).
size_t terminal_columns(int fd);
