// Starts the install worker thread over an object whose runPass() it calls
// until that returns false (or over one body it runs once: the
// installation, engine/run_installation.h), and lets the owner wait for the
// worker to end.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>

// What the worker runs, pass by pass.
class WorkerPass {
 public:
  virtual ~WorkerPass() {}
  // One pass of the worker; true asks for another one.
  virtual bool runPass() = 0;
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
  int start(WorkerPass* dlg);
  // The same over `body`, run once.
  int start(std::function<void()> body);
  // Waits for a started worker to end; does nothing when none was started or
  // it was joined already.
  void join();
  // The worker's body; returns (null) instead of ending the thread, so it can
  // also be run on the calling thread.
  static void* thread_func(void* self);

 private:
  // The body of start(body), as a single pass.
  class OncePass : public WorkerPass {
   public:
    bool runPass() override {
      if (m_body) m_body();
      return false;
    }
    std::function<void()> m_body;
  };

  WorkerPass* m_dlg;
  OncePass m_once;
  pthread_t m_thread;
  int32_t m_error;
  bool m_joined;
};
