// Fixed-size buffer pools over 4 MiB chunks from the process heap.
//
// Invariants:
//  1. Every buffer on the free list lies in a chunk on the chunk list, and its
//     first word holds the next free buffer (null at the end).
//  2. Both lists change only under m_lock; a new chunk's buffers are linked
//     outside the lock and published with one push of each list.
//  3. Chunks go back to the heap only in the destructor.
#include <stdexcept>

#include "runtime/memory_manager.h"

namespace nuke {

BufferPool::BufferPool(uint64_t bufferSize)
    : m_bufferSize(bufferSize), m_chunks(nullptr), m_free(nullptr) {
  // A smaller buffer could not hold the header; a larger one would leave a
  // chunk without buffers; an odd one would misalign the links.
  if (bufferSize < sizeof(Chunk) || bufferSize > kChunkSize / 2 ||
      bufferSize % sizeof(void*) != 0) {
    throw std::invalid_argument("BufferPool: unusable buffer size");
  }
}

BufferPool::~BufferPool() {
  Chunk* chunk = m_chunks;
  while (chunk) {
    Chunk* next = chunk->next;
    freeChunk(chunk);
    chunk = next;
  }
}

void* BufferPool::alloc() {
  for (;;) {
    void* buffer = poolAlloc();
    if (buffer) return buffer;
    alloc0();
  }
}

void BufferPool::free(void* buffer) {
  if (!buffer) return;
  m_lock.lock();
  *static_cast<void**>(buffer) = m_free;
  m_free = buffer;
  m_lock.unlock();
}

void* BufferPool::poolAlloc() {
  m_lock.lock();
  void* buffer = m_free;
  if (buffer) m_free = *static_cast<void**>(buffer);
  m_lock.unlock();
  return buffer;
}

void BufferPool::alloc0() {
  Chunk* chunk = allocChunk();
  char* first = reinterpret_cast<char*>(chunk) + m_bufferSize;
  const uint64_t count = kChunkSize / m_bufferSize - 1;
  char* last = first + (count - 1) * m_bufferSize;
  for (char* buffer = first; buffer != last; buffer += m_bufferSize) {
    *reinterpret_cast<void**>(buffer) = buffer + m_bufferSize;
  }
  m_lock.lock();
  *reinterpret_cast<void**>(last) = m_free;
  chunk->next = m_chunks;
  m_chunks = chunk;
  m_free = first;
  m_lock.unlock();
}

BufferPool::Chunk* BufferPool::allocChunk() {
  void* raw = memory_manager()->getHeap()->alloc(kChunkSize);
  if (!raw) throw std::bad_alloc();
  Chunk* chunk = static_cast<Chunk*>(raw);
  chunk->next = nullptr;
  chunk->reserved = 0;
  return chunk;
}

void BufferPool::freeChunk(Chunk* chunk) { memory_manager()->getHeap()->free(chunk); }

size_t BufferPool::chunkCount() {
  m_lock.lock();
  size_t count = 0;
  for (Chunk* chunk = m_chunks; chunk; chunk = chunk->next) ++count;
  m_lock.unlock();
  return count;
}

}  // namespace nuke
