// Unpacks a kit container (one raw deflate stream) into a file. Stateless.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/kit_digest.h"
#include "platform/failure.h"
#include "platform/text_utils.h"

class LZCompressor {
 public:
  // The output buffer, and so the largest write to the target: large enough
  // that the writes cost little beside the inflate (a quarter of the time
  // goes with 32 KiB), small enough to stay in the cache.
  static const uint32_t kBufferSize = 262144;
  // 0, an error of FileSystem::CreateFile/WriteFile, kErrorInvalidData for damaged data, a
  // stream that stops before the end of its final block (also an empty
  // container) or an unpacked kit of 4 GiB or more (which no reader can open), kErrorDiskFull when
  // the target's volume has no room for the rest. The target then holds a part.
  uint32_t unpack(const WideString& source, const WideString& target);
  // The same, and the SHA-256 of the whole container (bytes after the end of
  // the stream too) into `hash`, taken as the inflate reads it: the
  // container is read once. `hash` is known whenever the container could be
  // read, also when its data is damaged; not when it could not be opened.
  uint32_t unpack(const WideString& source, const WideString& target, ContainerHash* hash);
  // This system never compresses: always 1.
  uint32_t pack(const WideString& source, const WideString& target);
};

struct inflate_state;

// The unpacked kit in order, inflated piece by piece from a container held
// in memory (read, not mapped: the bytes hashed are the bytes inflated,
// whatever happens to the file meanwhile). ISA-L's inflate only: a stream it
// does not take cleanly is answered kStreamNotClean, and the caller lets the
// whole-file unpacking (where zlib decides) answer instead.
class KitStream {
 public:
  // ISA-L stopped before the end of its final block: damage or a cut, or a
  // stream only zlib can judge.
  static const uint32_t kStreamNotClean = 0xFFFFFFFEu;

  KitStream();
  ~KitStream();
  KitStream(const KitStream&) = delete;
  KitStream& operator=(const KitStream&) = delete;

  // Reads the container (a regular file, opened without waiting) whole. Its
  // SHA-256 is taken on a second thread that follows the read, a piece
  // behind it, and goes on after load() has returned, so that the hash
  // overlaps the read and whatever the caller does next; hashed() waits for
  // it. 0; kErrorInvalidData for a container of 4 GiB or more; else the
  // facade's code (the hash is then unknown).
  uint32_t load(const WideString& source);
  // After a load that failed to open or read the container: that call's
  // failure with its reason and the container's path; none otherwise (a
  // container that was read, whatever it holds).
  const Failure& failure() const { return m_failure; }
  // Waits for the hash of what load() read: `hash` known after a load that
  // returned 0, unknown otherwise. Nothing taken from the stream may be
  // trusted before this has been compared with the digest beside the kit.
  void hashed(ContainerHash* hash);
  // From the first byte of the stream again.
  void restart();
  // Up to `want` bytes of the unpacked kit from the position on (fewer
  // where a piece of the inflate's output ends). 0 with *got > 0; 0 with *got == 0 once the stream
  // has ended cleanly; kStreamNotClean; kErrorInvalidData once the unpacked kit would reach 4 GiB.
  uint32_t read(uint8_t* into, uint32_t want, uint32_t* got);
  // Puts back the last `count` bytes read (`data`, at most one read's worth):
  // the next read starts with them.
  void unread(const uint8_t* data, uint32_t count);
  // Passes over `count` bytes (the same answers; a clean end before them is kErrorInvalidData).
  uint32_t skip(uint64_t count);
  // Inflates the rest, writing nothing: 0 at a clean end.
  uint32_t drain();
  // Bytes of the unpacked kit delivered so far.
  uint64_t position() const { return m_position; }

 private:
  uint8_t* m_container = nullptr;
  size_t m_mapped = 0;  // the length m_container was mapped with
  uint32_t m_size = 0;
  inflate_state* m_state = nullptr;
  uint64_t m_position = 0;
  bool m_ended = false;
  std::vector<uint8_t> m_pending;  // put back by unread(), read first
  size_t m_pendingTaken = 0;
  uint8_t* m_out = nullptr;  // the inflate's output, handed out from m_outTaken
  uint32_t m_outTaken = 0;
  uint32_t m_outFilled = 0;
  uint64_t m_inflated = 0;  // bytes the inflate has given since the start
  uint32_t m_error = 0;     // where the inflate stopped unclean, once its output is out

  // The next piece of output; none (m_outFilled 0) at the clean end.
  uint32_t refill();

  // The hash that follows load()'s read. The reader publishes how far the
  // container is in memory (m_published) and when it has stopped; the
  // hasher takes every byte published, and only those.
  void hashAsRead();
  void publish(uint32_t size, bool stopped);
  std::unique_ptr<Sha256> m_sha;
  std::thread m_hasher;  // not joinable: no hash running (or none could start)
  std::mutex m_hashLock;
  std::condition_variable m_hashWake;
  uint32_t m_published = 0;    // under m_hashLock
  bool m_readStopped = false;  // under m_hashLock
  uint32_t m_hashedUpTo = 0;   // the hasher's own
  bool m_hashPending = false;  // load() read the whole container: hashed() may name it
  ContainerHash m_cachedHash;  // what hashed() found, for a later call
  Failure m_failure;
};
