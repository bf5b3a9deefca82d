// The process's memory manager: one heap behind every allocation, chosen once at
// start-up, plus fixed-size buffer pools and an arena over pool buffers.
// The global allocation operators are replaced in memory_manager.cpp.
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
  // Kept for the interface's shape; nothing calls it and both heaps ignore it.
  virtual void trim(void* p, size_t size) = 0;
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

IMemoryManager* memory_manager();

namespace details {
void* alloc(size_t size);          // throws std::bad_alloc on failure
void* alloc_nothrow(size_t size);  // null on failure; manager must exist
void free(void* p);
}  // namespace details

// Fixed-size buffers carved from 4 MiB chunks; buffers return to the free list,
// never to the heap one by one.
class BufferPool {
 public:
  struct Chunk {
    Chunk* next;
    uint32_t reserved;
  };
  explicit BufferPool(uint64_t bufferSize);
  ~BufferPool();
  void* alloc();
  void free(void* buffer);
  void* poolAlloc();
  void alloc0();
  Chunk* allocChunk();
  void freeChunk(Chunk* chunk);
  uint64_t bufferSize() const { return m_bufferSize; }

  static const uint64_t kChunkSize = 4194304;

 private:
  SpinMutex m_lock;
  uint64_t m_bufferSize;
  Chunk* m_chunks;
  void* m_free;
};

// The three pools of 8192, 16384 and 32768 bytes; null if they could not be had.
BufferPool* buffer_pools();

// Arena allocator over pool buffers; blocks are never freed one by one.
class ObStack {
 public:
  explicit ObStack(BufferPool* pool);
  ~ObStack();
  void* alloc(size_t size);
  void* alloc0(size_t size);
  void clear(bool release);
  void init();
  void destroy();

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
