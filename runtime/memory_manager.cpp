// Creation of the process's memory manager, the functions every allocation
// goes through, and the replacement of all global allocation and deallocation
// operators. They live in one object file, so whatever pulls in the manager
// pulls in the operators too.
//
// Invariants:
//  1. Once g_heap is set it never changes; the manager and the pools are never
//     destroyed, so blocks may be freed from static destructors and other
//     threads until the process ends.
//  2. Nothing in this file allocates through the operators it defines: the
//     manager and the pools are built in memory from malloc/calloc (or static
//     storage) with placement new, and the heaps call the backend directly.
//  3. Every block the operators hand out comes from nuke::details::alloc and
//     goes back through nuke::details::free; an aligned block is a larger heap
//     block whose start is stored in the word just before the aligned address.
#include "runtime/memory_manager.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "runtime/memory_heaps.h"

namespace nuke {
namespace {

IMemoryManager* g_manager = nullptr;
IMemoryHeap* g_heap = nullptr;
BufferPool* g_pools = nullptr;

const uint64_t kPoolSizes[3] = {8192, 16384, 32768};

// Where the manager goes if the platform cannot spare the few bytes for it at
// start-up: every later allocation needs a manager, and the heap can still
// serve requests once memory is available again.
constexpr size_t kManagerSize = sizeof(PlainMemoryManager) > sizeof(StatMemoryManager)
                                    ? sizeof(PlainMemoryManager)
                                    : sizeof(StatMemoryManager);
constexpr size_t kManagerAlign = alignof(PlainMemoryManager) > alignof(StatMemoryManager)
                                     ? alignof(PlainMemoryManager)
                                     : alignof(StatMemoryManager);
alignas(kManagerAlign) unsigned char s_managerFallback[kManagerSize];

inline IMemoryHeap* heap() {
  if (!g_heap) create_memory_manager();
  return g_heap;
}

// Runs ahead of every other static object of the process.
struct StartUp {
  StartUp() { create_memory_manager(); }
};
StartUp g_startUp __attribute__((init_priority(101)));

}  // namespace

IMemoryManager* memory_manager() {
  if (!g_manager) create_memory_manager();
  return g_manager;
}

BufferPool* buffer_pools() {
  if (!g_manager) create_memory_manager();
  return g_pools;
}

namespace details {

void* alloc(size_t size) {
  void* p = heap()->alloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

void* alloc_nothrow(size_t size) { return heap()->alloc(size); }

void free(void* p) {
  if (p) heap()->free(p);
}

}  // namespace details
}  // namespace nuke

// Not locked: it runs in the first static initialiser, before any second
// thread exists, or from the first allocation, which comes even earlier.
extern "C" void create_memory_manager() {
  using namespace nuke;
  if (g_manager) return;
  IMemoryManager* manager;
  if (getenv("qx_dont_use_memory_stat")) {
    void* raw = ::malloc(sizeof(PlainMemoryManager));
    manager = new (raw ? raw : s_managerFallback) PlainMemoryManager();
  } else {
    // Zero-filled: statistics off, counters zero, no hooks, no handler.
    void* raw = ::calloc(1, sizeof(StatMemoryManager));
    manager = new (raw ? raw : s_managerFallback) StatMemoryManager();
  }
  g_manager = manager;
  g_heap = manager->getHeap();

  void* raw = ::calloc(3, sizeof(BufferPool));
  if (raw) {
    BufferPool* pools = static_cast<BufferPool*>(raw);
    for (int i = 0; i < 3; ++i) new (pools + i) BufferPool(kPoolSizes[i]);
    g_pools = pools;
  }
}

// ---------------------------------------------------------------------------
// Global allocation and deallocation operators.

namespace {

// The throwing allocation: the heap, and while it fails, the standard new
// handler if one is installed (as every operator new must), else bad_alloc.
void* allocate(size_t size) {
  for (;;) {
    try {
      return nuke::details::alloc(size);
    } catch (const std::bad_alloc&) {
      std::new_handler handler = std::get_new_handler();
      if (!handler) throw;
      handler();
    }
  }
}

// Over-allocates from the heap, so that aligned blocks are counted and hooked
// like all others, and keeps the heap block's start in the word in front of
// the aligned address.
void* allocate_aligned(size_t size, std::align_val_t alignment) {
  size_t align = static_cast<size_t>(alignment);
  if (align == 0 || (align & (align - 1)) != 0) throw std::bad_alloc();
  if (align < alignof(void*)) align = alignof(void*);
  const size_t extra = align - 1 + sizeof(void*);
  if (size > SIZE_MAX - extra) throw std::bad_alloc();
  void* raw = allocate(size + extra);
  uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
  uintptr_t aligned = (start + align - 1) & ~static_cast<uintptr_t>(align - 1);
  reinterpret_cast<void**>(aligned)[-1] = raw;
  return reinterpret_cast<void*>(aligned);
}

void release_aligned(void* p) noexcept {
  if (p) nuke::details::free(static_cast<void**>(p)[-1]);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }

void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new(size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* p) noexcept { nuke::details::free(p); }
void operator delete[](void* p) noexcept { nuke::details::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { nuke::details::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { nuke::details::free(p); }
void operator delete(void* p, size_t) noexcept { nuke::details::free(p); }
void operator delete[](void* p, size_t) noexcept { nuke::details::free(p); }

void operator delete(void* p, std::align_val_t) noexcept { release_aligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release_aligned(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release_aligned(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release_aligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release_aligned(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release_aligned(p);
}
