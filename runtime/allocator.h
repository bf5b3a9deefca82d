// Standard-library allocator over the process heap: containers and strings ask
// the heap's goodSize before they allocate and release through nuke::details.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // Throws std::bad_alloc, also when n elements do not fit in a size_t.
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    size_t bytes = memory_manager()->getHeap()->goodSize(n * sizeof(T));
    return static_cast<T*>(details::alloc(bytes));
  }
  void deallocate(T* p, size_t) noexcept { details::free(p); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const Allocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace nuke
