// Arena allocation over pool buffers.
//
// Invariants (while initialised, i.e. m_buffersBegin is not null):
//  1. m_buffersBegin <= m_current < m_buffersEnd, and every slot up to and
//     including m_current holds a pool buffer; slots after it may be null.
//  2. The current buffer's bytes from (buffer size - m_remaining) on are free;
//     m_remaining is a multiple of 8, so every block is 8-byte aligned.
//  3. m_largeBegin <= m_largeEnd <= m_largeCap; the blocks in
//     [m_largeBegin, m_largeEnd) came from operator new[].
#include <cstdint>
#include <cstring>
#include <new>

#include "runtime/memory_manager.h"

namespace nuke {
namespace {

// Rounds up to a multiple of 8; sizes that cannot be rounded cannot be had.
size_t round8(size_t size) {
  if (size > SIZE_MAX - 7) throw std::bad_alloc();
  return (size + 7) & ~static_cast<size_t>(7);
}

// A copy of the `count` slots at `slots` in an array twice as long whose new
// half is zero; the old array is freed.
void** double_slots(void** slots, size_t count) {
  if (count > SIZE_MAX / (2 * sizeof(void*))) throw std::bad_alloc();
  void** bigger = static_cast<void**>(details::alloc(2 * count * sizeof(void*)));
  memcpy(bigger, slots, count * sizeof(void*));
  memset(bigger + count, 0, count * sizeof(void*));
  details::free(slots);
  return bigger;
}

}  // namespace

ObStack::ObStack(BufferPool* pool)
    : m_pool(pool),
      m_remaining(0),
      m_current(nullptr),
      m_buffersBegin(nullptr),
      m_buffersEnd(nullptr),
      m_largeEnd(nullptr),
      m_largeBegin(nullptr),
      m_largeCap(nullptr) {
  init();
}

ObStack::~ObStack() { destroy(); }

void ObStack::init() {
  if (m_buffersBegin) destroy();
  void** slots = static_cast<void**>(details::alloc(sizeof(void*)));
  void** large = nullptr;
  void* buffer = nullptr;
  try {
    large = static_cast<void**>(details::alloc(sizeof(void*)));
    buffer = m_pool->alloc();
  } catch (...) {
    details::free(large);
    details::free(slots);
    throw;
  }
  slots[0] = buffer;
  m_buffersBegin = slots;
  m_buffersEnd = slots + 1;
  m_current = slots;
  m_remaining = m_pool->bufferSize();
  large[0] = nullptr;
  m_largeBegin = large;
  m_largeEnd = large;
  m_largeCap = large + 1;
}

void* ObStack::alloc(size_t size) {
  if (!m_buffersBegin) init();
  size_t rounded = round8(size);
  if (rounded <= m_remaining) {
    char* block = static_cast<char*>(*m_current) + (m_pool->bufferSize() - m_remaining);
    m_remaining -= rounded;
    return block;
  }
  return alloc0(rounded);
}

void* ObStack::alloc0(size_t size) {
  if (!m_buffersBegin) init();
  size = round8(size);
  const uint64_t bufferSize = m_pool->bufferSize();
  if (size > bufferSize) {
    if (m_largeEnd == m_largeCap) {
      size_t count = m_largeCap - m_largeBegin;
      m_largeBegin = double_slots(m_largeBegin, count);
      m_largeEnd = m_largeBegin + count;
      m_largeCap = m_largeBegin + 2 * count;
    }
    void* block = ::operator new[](size);
    *m_largeEnd++ = block;
    return block;
  }
  // The rest of the current buffer is given up.
  if (m_current + 1 == m_buffersEnd) {
    size_t count = m_buffersEnd - m_buffersBegin;
    m_buffersBegin = double_slots(m_buffersBegin, count);
    m_buffersEnd = m_buffersBegin + 2 * count;
    m_current = m_buffersBegin + count - 1;
  }
  // Fill the slot before moving on to it, so that a failure leaves the stack
  // as it was.
  if (!m_current[1]) m_current[1] = m_pool->alloc();
  ++m_current;
  m_remaining = bufferSize - size;
  return *m_current;
}

void ObStack::clear(bool release) {
  if (release) {
    destroy();
    init();
    return;
  }
  if (!m_buffersBegin) {
    init();
    return;
  }
  m_remaining = m_pool->bufferSize();
  m_current = m_buffersBegin;
  for (void** block = m_largeBegin; block != m_largeEnd; ++block) {
    ::operator delete[](*block);
    *block = nullptr;
  }
  m_largeEnd = m_largeBegin;
}

void ObStack::destroy() {
  for (void** slot = m_buffersBegin; slot != m_buffersEnd; ++slot) {
    if (*slot) m_pool->free(*slot);
  }
  details::free(m_buffersBegin);
  for (void** block = m_largeBegin; block != m_largeEnd; ++block) ::operator delete[](*block);
  details::free(m_largeBegin);
  m_remaining = 0;
  m_current = nullptr;
  m_buffersBegin = nullptr;
  m_buffersEnd = nullptr;
  m_largeEnd = nullptr;
  m_largeBegin = nullptr;
  m_largeCap = nullptr;
}

}  // namespace nuke
