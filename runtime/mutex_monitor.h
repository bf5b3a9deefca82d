// A debugging aid for read/write mutexes: a monitor that a mutex calls around
// each of its lock and unlock primitives and that throws on every misuse
// (recursive locking, unlocking without holding, exclusive and shared holders
// at once, destroying a held mutex). Off unless "qx_use_mutex_monitor" is set
// in the environment at start-up.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace nuke {

// Thrown on every misuse; the kind is not carried.
class DebugMonitorException {};

class IMutexMonitor {
 public:
  // The mutex's own primitive, called with the mutex.
  typedef void (*Operation)(void* mutex);

  // A monitor's destructor may throw when its mutex is still held.
  virtual ~IMutexMonitor() noexcept(false) {}
  virtual void lock(void* mutex, Operation operation) = 0;
  virtual void unlock(void* mutex, Operation operation) = 0;
  virtual void lockShared(void* mutex, Operation operation) = 0;
  virtual void unlockShared(void* mutex, Operation operation) = 0;
};

// Each operation checks, calls the primitive exactly once (a null primitive is
// skipped) and checks again; a failed check throws DebugMonitorException. When
// lock or lockShared throws after the primitive ran, the mutex stays taken.
// Each thread keeps the monitors whose mutex it holds shared in its own reader
// set, under the thread-specific key s_slot.
class DebugMutexMonitor : public IMutexMonitor {
 public:
  enum Error {
    BadReaderState = 0,
    ReadersPresent = 1,
    AlreadyOwner = 2,
    WriterPresent = 3,
    NotOwner = 4,
  };

  DebugMutexMonitor();
  // Throws (ReadersPresent, then WriterPresent) when the mutex is still held.
  ~DebugMutexMonitor() noexcept(false) override;
  DebugMutexMonitor(const DebugMutexMonitor&) = delete;
  DebugMutexMonitor& operator=(const DebugMutexMonitor&) = delete;

  void lock(void* mutex, Operation operation) override;
  void unlock(void* mutex, Operation operation) override;
  void lockShared(void* mutex, Operation operation) override;
  void unlockShared(void* mutex, Operation operation) override;

  // True when "qx_use_mutex_monitor" is set (to any value, also empty).
  static bool useMonitors();
  // Throws DebugMonitorException. The kind is kept in lastError() for a
  // debugger or a test, and reported nowhere else.
  [[noreturn]] static void raiseError(Error error);
  // The kind of the most recent raiseError of the process, -1 before any.
  static int lastError();

  // The calling thread's reader set: is this monitor in it, put it in (throws
  // BadReaderState if it is there already), take it out (the set is released
  // when it becomes empty).
  bool hasThreadReader() const;
  void setThreadReader();
  void clearThreadReader();

  int32_t readers() const;
  uint32_t owner() const;

  static bool s_use;
  static pthread_key_t s_slot;

 private:
  mutable std::atomic<int32_t> m_readers;
  mutable std::atomic<uint32_t> m_owner;
};

// Whether monitors are handed out (fixed at start-up).
bool use_mutex_monitor();
// A new DebugMutexMonitor when monitors are in use, else null. Both arguments
// are accepted for the interface and not used.
IMutexMonitor* create_mutex_monitor(void* mutex, unsigned int kind);
// Destroys and frees the monitor; null does nothing. Throws like the
// monitor's destructor (the memory is freed all the same).
void delete_mutex_monitor(IMutexMonitor* monitor);

}  // namespace nuke
