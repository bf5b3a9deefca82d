// The two heap variants behind the memory manager and the manager template that
// embeds one of them. Both sit on the platform allocator; only the statistics
// heap counts blocks and runs hooks. Which one the process uses is decided once,
// when the manager is created (memory_manager.cpp).
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "runtime/memory_manager.h"

namespace nuke {

// Backend policy of both heaps: the platform's allocator.
struct JEMalloc {
  static void* malloc(size_t size) { return ::malloc(size); }
  static void free(void* p) { ::free(p); }
  static size_t usableSize(void* p) { return ::malloc_usable_size(p); }
};

// The plain heap: the backend and nothing else. The manager's statistics and
// hook controls are accepted and ignored.
template <class Backend>
class MemoryHeap : public IMemoryHeap {
 public:
  void* alloc(size_t size) override { return Backend::malloc(size); }
  void free(void* p) override {
    if (p) Backend::free(p);
  }
  size_t usableSize(void* p) override { return Backend::usableSize(p); }
  size_t goodSize(size_t size) override { return size; }

  void enableStatistics(bool) {}
  void getStatistics(std::pair<uint64_t, uint64_t>& stats) {
    stats.first = 0;
    stats.second = 0;
  }
  void setHooks(AllocHook, ReleaseHook) {}
  void setOutOfMemoryHandler(OutOfMemoryHandler) {}
};

// The heap with statistics and hooks. The counters change only atomically, so
// any thread may allocate and free; the flag, the hooks and the handler are
// meant to be set before other threads allocate (they are read relaxed).
// Hooks and the handler must not allocate from this heap themselves.
template <class Backend>
class StatMemoryHeap : public IMemoryHeap {
 public:
  StatMemoryHeap()
      : m_statistics(false),
        m_blocks(0),
        m_bytes(0),
        m_onAlloc(nullptr),
        m_onRelease(nullptr),
        m_onOutOfMemory(nullptr) {}

  // A refusal by the allocation hook counts as a failure of the backend: the
  // out-of-memory handler runs once and the allocation is tried once more.
  void* alloc(size_t size) override {
    void* p = accept(Backend::malloc(size));
    if (p) return p;
    OutOfMemoryHandler handler = m_onOutOfMemory.load(std::memory_order_relaxed);
    if (!handler) return nullptr;
    handler();
    return accept(Backend::malloc(size));
  }

  void free(void* p) override {
    if (!p) return;
    bool counting = m_statistics.load(std::memory_order_relaxed);
    ReleaseHook hook = m_onRelease.load(std::memory_order_relaxed);
    uint64_t usable = (counting || hook) ? Backend::usableSize(p) : 0;
    Backend::free(p);
    if (counting) {
      m_blocks.fetch_sub(1, std::memory_order_relaxed);
      m_bytes.fetch_sub(usable, std::memory_order_relaxed);
    }
    if (hook) hook(usable);
  }

  size_t usableSize(void* p) override { return Backend::usableSize(p); }
  size_t goodSize(size_t size) override { return size; }

  void enableStatistics(bool on) { m_statistics.store(on, std::memory_order_relaxed); }
  // A block allocated while the flag was off and freed while it is on is
  // subtracted without having been added, so the counters are meaningful as
  // differences taken while the flag stays on.
  void getStatistics(std::pair<uint64_t, uint64_t>& stats) {
    stats.first = m_blocks.load(std::memory_order_relaxed);
    stats.second = m_bytes.load(std::memory_order_relaxed);
  }
  void setHooks(AllocHook onAlloc, ReleaseHook onRelease) {
    m_onAlloc.store(onAlloc, std::memory_order_relaxed);
    m_onRelease.store(onRelease, std::memory_order_relaxed);
  }
  void setOutOfMemoryHandler(OutOfMemoryHandler handler) {
    m_onOutOfMemory.store(handler, std::memory_order_relaxed);
  }

 private:
  // Runs the allocation hook and the counting on a fresh block; null when
  // there was no block or the hook refused it.
  void* accept(void* p) {
    if (!p) return nullptr;
    bool counting = m_statistics.load(std::memory_order_relaxed);
    AllocHook hook = m_onAlloc.load(std::memory_order_relaxed);
    if (!counting && !hook) return p;
    uint64_t usable = Backend::usableSize(p);
    if (hook && !hook(usable)) {
      Backend::free(p);
      return nullptr;
    }
    if (counting) {
      m_blocks.fetch_add(1, std::memory_order_relaxed);
      m_bytes.fetch_add(usable, std::memory_order_relaxed);
    }
    return p;
  }

  std::atomic<bool> m_statistics;
  std::atomic<uint64_t> m_blocks;
  std::atomic<uint64_t> m_bytes;
  std::atomic<AllocHook> m_onAlloc;
  std::atomic<ReleaseHook> m_onRelease;
  std::atomic<OutOfMemoryHandler> m_onOutOfMemory;
};

// A manager holding its heap as a member and passing the controls on to it.
template <class Heap>
class MemoryManager : public IMemoryManager {
 public:
  IMemoryHeap* getHeap() override { return &m_heap; }
  void enableStatistics(bool on) override { m_heap.enableStatistics(on); }
  void getStatistics(std::pair<uint64_t, uint64_t>& stats) override { m_heap.getStatistics(stats); }
  void setHooks(AllocHook onAlloc, ReleaseHook onRelease) override {
    m_heap.setHooks(onAlloc, onRelease);
  }
  void setOutOfMemoryHandler(OutOfMemoryHandler handler) override {
    m_heap.setOutOfMemoryHandler(handler);
  }

 private:
  Heap m_heap;
};

typedef MemoryManager<MemoryHeap<JEMalloc> > PlainMemoryManager;
typedef MemoryManager<StatMemoryHeap<JEMalloc> > StatMemoryManager;

}  // namespace nuke
