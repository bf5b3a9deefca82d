// Starts the install worker thread over an object whose updateProgress() it
// calls until that returns false, and lets the owner wait for the worker to
// end.
#pragma once

#include <pthread.h>

#include <cstdint>

// What the worker runs; the wizard flow implements it (app/wizard_flow.h).
class ProgressUpdater {
 public:
  virtual ~ProgressUpdater() {}
  // One pass of the worker; true asks for another one.
  virtual bool updateProgress() = 0;
};

class InstallThread {
 public:
  InstallThread();
  // Waits for a worker that is still running: nothing it uses may go first.
  ~InstallThread();
  InstallThread(const InstallThread&) = delete;
  InstallThread& operator=(const InstallThread&) = delete;

  // 0 when the thread started, else the failing call's result. A worker of an
  // earlier start that was not joined yet is waited for first.
  int start(ProgressUpdater* dlg);
  // Waits for a started worker to end; does nothing when none was started or
  // it was joined already.
  void join();
  // The worker's body; returns (null) instead of ending the thread, so it can
  // also be run on the calling thread.
  static void* thread_func(void* self);

 private:
  ProgressUpdater* m_dlg;
  pthread_t m_thread;
  int32_t m_error;
  bool m_joined;
};
