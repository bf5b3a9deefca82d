// The shared state between the window thread and the install worker.
//
// Invariants:
//   1. Every member is read and written only while m_semaphore is held, and it
//      is held for a few assignments only: never while a file is touched and
//      never while another lock is taken, so no lock order arises.
//   2. The semaphore is taken and given back by a scoped guard, so an
//      exception (a failed allocation while a string is copied) releases it.
//   3. (m_state, m_message, m_progress) change together, as one unit.
//   4. The pause is m_paused (and m_final) under m_pauseMutex; the worker
//      waits on it holding nothing else, so the window can always take the
//      semaphore (to read the state, to set the cancel) while the worker
//      waits. The lock order is m_pauseMutex, then the semaphore (makeFinal).
#include "engine/install_process_data.h"

#include <errno.h>

#include <utility>

namespace {

class SemaphoreGuard {
 public:
  explicit SemaphoreGuard(sem_t& semaphore) : m_semaphore(semaphore) {
    // A signal may end the wait early; the lock is not ours until it succeeds.
    while (sem_wait(&m_semaphore) != 0 && errno == EINTR) {
    }
  }
  ~SemaphoreGuard() { sem_post(&m_semaphore); }
  SemaphoreGuard(const SemaphoreGuard&) = delete;
  SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

 private:
  sem_t& m_semaphore;
};

}  // namespace

InstallProcessData::InstallProcessData() : m_cancel(false), m_state(0), m_progress(0) {
  sem_init(&m_semaphore, 0, 1);
}

InstallProcessData::~InstallProcessData() { sem_destroy(&m_semaphore); }

void InstallProcessData::reset() {
  {
    std::lock_guard<std::mutex> lock(m_pauseMutex);
    m_paused = false;
    m_final = false;
  }
  InstallTally fresh;  // the old tally is freed after the lock is given back
  SemaphoreGuard guard(m_semaphore);
  m_cancel = false;
  m_state = 0;
  m_progress = 0;
  m_fileNumber = 0;
  std::swap(m_tally, fresh);
  m_filesDone.store(0, std::memory_order_relaxed);
}

void InstallProcessData::setInstallState(uint32_t state, const WideString& message,
                                         int32_t progress, uint64_t fileNumber) {
  // The copy is the only step that can throw: made before the lock is taken,
  // a failure leaves the old triple whole, and the old text is freed after the
  // lock is given back.
  WideString copy = message;
  SemaphoreGuard guard(m_semaphore);
  m_message.swap(copy);
  m_state = state;
  m_progress = progress;
  m_fileNumber = fileNumber;
}

void InstallProcessData::getInstallState(uint32_t& state, WideString& message,
                                         int32_t& progress) const {
  uint64_t fileNumber = 0;
  getInstallState(state, message, progress, fileNumber);
}

void InstallProcessData::getInstallState(uint32_t& state, WideString& message, int32_t& progress,
                                         uint64_t& fileNumber) const {
  SemaphoreGuard guard(m_semaphore);
  message = m_message;
  state = m_state;
  progress = m_progress;
  fileNumber = m_fileNumber;
}

void InstallProcessData::setCancel(bool cancel) {
  SemaphoreGuard guard(m_semaphore);
  m_cancel = cancel;
}

bool InstallProcessData::isCancelled() const {
  SemaphoreGuard guard(m_semaphore);
  return m_cancel;
}

void InstallProcessData::setTally(const InstallTally& tally) {
  InstallTally copy = tally;  // as in setInstallState: no allocation under the lock
  SemaphoreGuard guard(m_semaphore);
  std::swap(m_tally, copy);
}

InstallTally InstallProcessData::tally() const {
  SemaphoreGuard guard(m_semaphore);
  return m_tally;
}

bool InstallProcessData::pause() {
  std::lock_guard<std::mutex> lock(m_pauseMutex);
  if (m_final) return false;
  m_paused = true;
  return true;
}

void InstallProcessData::endPause() {
  {
    std::lock_guard<std::mutex> lock(m_pauseMutex);
    m_paused = false;
  }
  m_pauseLifted.notify_all();
}

InstallProcessData::PauseObserver InstallProcessData::s_onPauseWait = nullptr;

void InstallProcessData::waitOutPause(std::unique_lock<std::mutex>& lock) {
  if (m_paused && s_onPauseWait != nullptr) s_onPauseWait();
  m_pauseLifted.wait(lock, [this] { return !m_paused; });
}

bool InstallProcessData::waitWhilePaused() {
  {
    std::unique_lock<std::mutex> lock(m_pauseMutex);
    waitOutPause(lock);
  }
  return isCancelled();
}

bool InstallProcessData::makeFinal() {
  std::unique_lock<std::mutex> lock(m_pauseMutex);
  waitOutPause(lock);
  // The semaphore under the pause's lock: the one place both are held, always
  // in this order, and the window never takes the pause's lock holding the
  // semaphore.
  if (isCancelled()) return false;
  m_final = true;
  return true;
}

void InstallProcessData::noteFile() { m_filesDone.fetch_add(1, std::memory_order_relaxed); }
