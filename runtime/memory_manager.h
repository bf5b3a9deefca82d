// The process's memory manager: one heap behind every allocation, chosen once at
// start-up, plus fixed-size buffer pools and an arena over pool buffers.
// The global allocation operators are replaced in memory_manager.cpp; the heap
// variants themselves are in memory_heaps.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "runtime/spin_mutex.h"

namespace nuke {

class IMemoryHeap {
 public:
  virtual ~IMemoryHeap() {}
  virtual void* alloc(size_t size) = 0;
  virtual void free(void* p) = 0;
  virtual size_t usableSize(void* p) = 0;
  // How many bytes an allocation of `size` really provides.
  virtual size_t goodSize(size_t size) = 0;
};

typedef bool (*AllocHook)(uint64_t usableSize);
typedef void (*ReleaseHook)(uint64_t usableSize);
typedef void (*OutOfMemoryHandler)();

class IMemoryManager {
 public:
  virtual ~IMemoryManager() {}
  virtual IMemoryHeap* getHeap() = 0;
  virtual void enableStatistics(bool on) = 0;
  // first: live blocks, second: live bytes (usable sizes).
  virtual void getStatistics(std::pair<uint64_t, uint64_t>& stats) = 0;
  virtual void setHooks(AllocHook onAlloc, ReleaseHook onRelease) = 0;
  virtual void setOutOfMemoryHandler(OutOfMemoryHandler handler) = 0;
};

// The manager of the process, created first if it does not exist yet. Never
// null and never destroyed.
IMemoryManager* memory_manager();

// Every allocation of the process goes through these. Each creates the
// manager first if it does not exist yet.
namespace details {
void* alloc(size_t size);          // throws std::bad_alloc when the heap yields null
void* alloc_nothrow(size_t size);  // the heap's answer, null on failure
void free(void* p);                // null does nothing
}  // namespace details

// Fixed-size buffers carved from 4 MiB chunks taken from the heap. A chunk's
// first buffer-sized slot holds its header, the rest are buffers; a free
// buffer's first word links to the next free one. Buffers return to the free
// list (last freed, first handed out), never to the heap one by one; chunks go
// back only when the pool is destroyed. Thread-safe.
class BufferPool {
 public:
  struct Chunk {
    Chunk* next;
    uint32_t reserved;
  };
  // Takes no memory yet. Throws std::invalid_argument unless the size is a
  // multiple of 8 that holds a chunk header and leaves room for one buffer.
  explicit BufferPool(uint64_t bufferSize);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer, taking a new chunk when none is free; throws std::bad_alloc.
  void* alloc();
  // Puts the buffer back on the free list; null does nothing.
  void free(void* buffer);
  // The head of the free list, or null when it is empty.
  void* poolAlloc();
  // Takes one more chunk and puts its buffers on the free list.
  void alloc0();
  // 4 MiB from the heap with a cleared header; throws std::bad_alloc.
  Chunk* allocChunk();
  void freeChunk(Chunk* chunk);
  uint64_t bufferSize() const { return m_bufferSize; }
  // Number of chunks the pool owns.
  size_t chunkCount();

  static const uint64_t kChunkSize = 4194304;

 private:
  SpinMutex m_lock;
  uint64_t m_bufferSize;
  Chunk* m_chunks;
  void* m_free;
};

// The three pools of 8192, 16384 and 32768 bytes; null if they could not be had.
BufferPool* buffer_pools();

// Arena allocator over pool buffers for one thread: blocks are 8-byte aligned
// pointer bumps, never freed one by one. Requests larger than a pool buffer get
// their own block from the array allocation operator.
class ObStack {
 public:
  explicit ObStack(BufferPool* pool);
  ~ObStack();
  ObStack(const ObStack&) = delete;
  ObStack& operator=(const ObStack&) = delete;

  // A block of at least `size` bytes (rounded up to a multiple of 8); throws
  // std::bad_alloc.
  void* alloc(size_t size);
  // The slow path of alloc: the next buffer, or a large block.
  void* alloc0(size_t size);
  // true: give every buffer back to the pool and start afresh; false: keep the
  // buffers and use them again from the start, free the large blocks.
  void clear(bool release);
  void init();
  // Gives everything back; alloc afterwards starts afresh.
  void destroy();
  // Free bytes left at the end of the current buffer.
  uint64_t remaining() const { return m_remaining; }

 private:
  BufferPool* m_pool;
  uint64_t m_remaining;
  void** m_current;
  void** m_buffersBegin;
  void** m_buffersEnd;
  void** m_largeEnd;
  void** m_largeBegin;
  void** m_largeCap;
};

}  // namespace nuke

extern "C" void create_memory_manager();
