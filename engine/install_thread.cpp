// The install worker thread. The two threads share nothing here: what they
// share is the updater's. The worker is joinable and is joined by join() or
// the destructor, so it never outlives its owner.
#include "engine/install_thread.h"

#include <utility>

#include "platform/console.h"

InstallThread::InstallThread() : m_dlg(nullptr), m_thread(), m_error(-1), m_joined(false) {}

InstallThread::~InstallThread() { join(); }

int InstallThread::start(std::function<void()> body) {
  join();  // the earlier worker may still run the earlier body
  m_once.m_body = std::move(body);
  return start(&m_once);
}

int InstallThread::start(WorkerPass* dlg) {
  join();
  m_dlg = dlg;
  m_error = -1;
  m_joined = false;
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0) return rc;
  m_error = pthread_create(&m_thread, &attributes, &InstallThread::thread_func, this);
  pthread_attr_destroy(&attributes);
  return m_error;
}

void InstallThread::join() {
  if (m_error != 0 || m_joined) return;
  pthread_join(m_thread, nullptr);
  m_joined = true;
}

void* InstallThread::thread_func(void* self) {
  InstallThread* thread = static_cast<InstallThread*>(self);
  if (!thread->m_dlg) return nullptr;
  while (thread->m_dlg->runPass()) {
  }
  // A view waiting for the outcome takes it up now, not at its next tick.
  wake_waiting_thread();
  return nullptr;
}
