// Standard-library allocator over the process heap: containers and strings ask
// the heap's goodSize before they allocate and release through nuke::details.
#pragma once

#include <cstddef>
#include <new>

#include "runtime/memory_manager.h"

namespace nuke {

template <class T>
class Allocator {
 public:
  typedef T value_type;
  Allocator() noexcept {}
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(size_t n) {
    size_t bytes = memory_manager()->getHeap()->goodSize(n * sizeof(T));
    return static_cast<T*>(details::alloc(bytes));
  }
  void deallocate(T* p, size_t) noexcept { details::free(p); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const Allocator<U>&) const noexcept { return false; }
};

}  // namespace nuke
