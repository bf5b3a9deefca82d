// Starts the install worker thread over an object whose updateProgress() it
// calls until that returns false or a stop is requested, and lets the owner
// wait for the worker to end.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// What the worker runs; the installer window implements it.
class ProgressUpdater {
 public:
  virtual ~ProgressUpdater() {}
  virtual bool updateProgress() = 0;
};

class InstallThread {
 public:
  InstallThread();
  // 0 when the thread started, else the failing call's result.
  int start(ProgressUpdater* dlg);
  void stop();
  // Waits for a started worker to end; does nothing when none was started or
  // it was joined already.
  void join();
  static void* thread_func(void* self);

 private:
  ProgressUpdater* m_dlg;
  std::atomic<bool> m_stop;
  pthread_t m_thread;
  int32_t m_error;
  bool m_joined;
};
