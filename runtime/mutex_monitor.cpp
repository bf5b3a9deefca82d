// The debug mutex monitor and its per-thread reader sets.
//
// States of a monitored mutex (anything else is a misuse and throws):
//  1. free: owner 0, readers 0;
//  2. held exclusively: owner = the holder's thread identity, readers 0;
//  3. held shared: owner 0, readers = number of holders, and the monitor in
//     the reader set of each holding thread.
// A thread's reader set is private to it; the slot holds null when the set is
// empty. Thread identities are kernel thread ids, which are 32 bits wide, never
// 0 and unique among live threads.
#include "runtime/mutex_monitor.h"

#include <unistd.h>

#include <cstdlib>
#include <new>

#include "runtime/memory_manager.h"

// The table's own memory comes from the process heap, and a failed allocation
// is reported to us instead of ending the process.
#define HASH_NONFATAL_OOM 1
#define uthash_malloc(size) nuke::details::alloc_nothrow(size)
#define uthash_free(ptr, size) nuke::details::free(ptr)
#include <uthash.h>

namespace nuke {
namespace {

struct ReaderEntry {
  const DebugMutexMonitor* monitor;
  UT_hash_handle hh;
};

std::atomic<int> s_lastError(-1);

uint32_t thread_identity() { return static_cast<uint32_t>(gettid()); }

ReaderEntry* reader_set() {
  return static_cast<ReaderEntry*>(pthread_getspecific(DebugMutexMonitor::s_slot));
}

ReaderEntry* find_reader(ReaderEntry* set, const DebugMutexMonitor* monitor) {
  ReaderEntry* found = nullptr;
  if (set) HASH_FIND(hh, set, &monitor, sizeof(monitor), found);
  return found;
}

// Reads without changing: a compare-and-exchange that stores what it found.
template <class T>
T read_field(std::atomic<T>& field) {
  T value = 0;
  field.compare_exchange_strong(value, value);
  return value;
}

void delete_slot() { pthread_key_delete(DebugMutexMonitor::s_slot); }

// The key first, so that no monitor is handed out without one.
struct MonitorStatics {
  MonitorStatics() {
    if (pthread_key_create(&DebugMutexMonitor::s_slot, nullptr) != 0) return;
    atexit(delete_slot);
    DebugMutexMonitor::s_use = DebugMutexMonitor::useMonitors();
  }
};
MonitorStatics g_monitorStatics;

inline void call(IMutexMonitor::Operation operation, void* mutex) {
  if (operation) operation(mutex);
}

}  // namespace

bool DebugMutexMonitor::s_use = false;
pthread_key_t DebugMutexMonitor::s_slot;

DebugMutexMonitor::DebugMutexMonitor() : m_readers(0), m_owner(0) {}

DebugMutexMonitor::~DebugMutexMonitor() noexcept(false) {
  if (read_field(m_readers) != 0) raiseError(ReadersPresent);
  if (read_field(m_owner) != 0) raiseError(WriterPresent);
}

void DebugMutexMonitor::lock(void* mutex, Operation operation) {
  const uint32_t self = thread_identity();
  if (read_field(m_owner) == self) raiseError(AlreadyOwner);
  if (hasThreadReader()) raiseError(BadReaderState);
  call(operation, mutex);
  if (read_field(m_readers) != 0) raiseError(ReadersPresent);
  uint32_t expected = 0;
  if (!m_owner.compare_exchange_strong(expected, self)) raiseError(WriterPresent);
}

void DebugMutexMonitor::unlock(void* mutex, Operation operation) {
  if (hasThreadReader()) raiseError(BadReaderState);
  if (read_field(m_readers) != 0) raiseError(ReadersPresent);
  uint32_t expected = thread_identity();
  if (!m_owner.compare_exchange_strong(expected, 0)) raiseError(NotOwner);
  call(operation, mutex);
}

void DebugMutexMonitor::lockShared(void* mutex, Operation operation) {
  if (read_field(m_owner) == thread_identity()) raiseError(AlreadyOwner);
  if (hasThreadReader()) raiseError(BadReaderState);
  call(operation, mutex);
  if (read_field(m_owner) != 0) raiseError(WriterPresent);
  m_readers.fetch_add(1);
  setThreadReader();
}

void DebugMutexMonitor::unlockShared(void* mutex, Operation operation) {
  if (read_field(m_owner) != 0) raiseError(WriterPresent);
  if (!hasThreadReader()) raiseError(BadReaderState);
  m_readers.fetch_sub(1);
  clearThreadReader();
  call(operation, mutex);
}

bool DebugMutexMonitor::useMonitors() { return getenv("qx_use_mutex_monitor") != nullptr; }

void DebugMutexMonitor::raiseError(Error error) {
  s_lastError.store(error);
  throw DebugMonitorException();
}

int DebugMutexMonitor::lastError() { return s_lastError.load(); }

bool DebugMutexMonitor::hasThreadReader() const {
  return find_reader(reader_set(), this) != nullptr;
}

void DebugMutexMonitor::setThreadReader() {
  ReaderEntry* set = reader_set();
  if (find_reader(set, this)) raiseError(BadReaderState);
  ReaderEntry* entry = new ReaderEntry();
  entry->monitor = this;
  HASH_ADD(hh, set, monitor, sizeof(entry->monitor), entry);
  if (!entry->hh.tbl) {  // the table could not grow; the set is unchanged
    delete entry;
    throw std::bad_alloc();
  }
  if (pthread_setspecific(s_slot, set) != 0) {
    HASH_DEL(set, entry);
    delete entry;
    throw std::bad_alloc();
  }
}

void DebugMutexMonitor::clearThreadReader() {
  ReaderEntry* set = reader_set();
  ReaderEntry* entry = find_reader(set, this);
  if (!entry) return;
  HASH_DEL(set, entry);  // releases the table with its last element
  delete entry;
  pthread_setspecific(s_slot, set);
}

int32_t DebugMutexMonitor::readers() const { return read_field(m_readers); }

uint32_t DebugMutexMonitor::owner() const { return read_field(m_owner); }

bool use_mutex_monitor() { return DebugMutexMonitor::s_use; }

IMutexMonitor* create_mutex_monitor(void*, unsigned int) {
  if (!DebugMutexMonitor::s_use) return nullptr;
  return new DebugMutexMonitor();
}

void delete_mutex_monitor(IMutexMonitor* monitor) { delete monitor; }

}  // namespace nuke
