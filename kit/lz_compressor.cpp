// Unpacks a kit container: the whole file is one raw deflate stream, mapped
// read-only and handed as a single input block to ISA-L's inflate, or, for a
// stream ISA-L does not end cleanly, to zlib's; the output goes to the target
// one buffer at a time. The unpacked kit is bounded by what can be used of
// it: the format cannot open 4 GiB or more, and the target's volume holds
// only its free space. Nothing here compresses.
#include "kit/lz_compressor.h"

#include <isa-l/igzip_lib.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "platform/file_system.h"

namespace {

// The largest unpacked kit the reader can open: its offsets are 32-bit.
const uint64_t kFormatLimit = 0xFFFFFFFFull;

// What the target's volume can still take, in bytes, as the writer sees it
// (root may fill the reserved blocks too); unknown counts as unbounded.
uint64_t free_bytes_of(HANDLE target) {
  struct statvfs volume;
  if (fstatvfs(static_cast<int>(target), &volume) != 0) return UINT64_MAX;
  const uint64_t blocks = geteuid() == 0 ? volume.f_bfree : volume.f_bavail;
  uint64_t bytes;
  if (__builtin_mul_overflow(static_cast<uint64_t>(volume.f_frsize), blocks, &bytes)) {
    return UINT64_MAX;
  }
  return bytes;
}

// inflate_fast's answer where ISA-L did not end cleanly at the end of the
// stream; never returned from unpack.
const uint32_t kNotClean = 0xFFFFFFFFu;

// Hashes the container as the inflate takes it: after each inflate call the
// bytes it has just read, still in the cache, so that the container is read
// from memory once. Without a hash (null) it does nothing.
class TrailingHash {
 public:
  TrailingHash(Sha256* hash, const void* base, uint32_t size)
      : m_hash(hash), m_base(static_cast<const uint8_t*>(base)), m_size(size) {}
  // Hashes up to `end` bytes from the start, never past the container;
  // bytes already hashed are not hashed again (the zlib retry reads the
  // container from its start anew).
  void upTo(uint64_t end) {
    // An inflate's input count is no bound: ISA-L, stopping at damaged data,
    // can leave its count of bytes left wrapped below zero.
    if (end > m_size) end = m_size;
    if (m_hash == nullptr || end <= m_done) return;
    m_hash->update(m_base + m_done, end - m_done);
    m_done = end;
  }

 private:
  Sha256* m_hash;
  const uint8_t* m_base;
  uint64_t m_size;
  uint64_t m_done = 0;
};

// Writes one buffer's output to the target, inside the bound. 0, the write's
// code, or overLimit once the output would pass the limit.
uint32_t put(HANDLE out, const uint8_t* data, uint32_t count, uint64_t* total, uint64_t limit,
             uint32_t overLimit) {
  if (count == 0) return 0;
  if (*total + count > limit) return overLimit;
  *total += count;
  uint32_t written = 0;
  return FileSystem::WriteFile(out, data, count, &written, nullptr);
}

// ISA-L's inflate, a few times faster than zlib's. It accepts every stream
// zlib accepts with the same bytes, but it is no authority on damage: it holds
// back decoded bytes at an error or at a cut, and it takes Huffman codes that
// leave some codes unused, which zlib refuses. So only a stream it ends
// cleanly (its final block decoded) is its to answer; for any other it
// answers kNotClean, a write failure or the bound.
uint32_t inflate_fast(inflate_state& stream, const void* input, uint32_t size, uint8_t* buffer,
                      HANDLE out, uint64_t limit, uint32_t overLimit, TrailingHash& hash) {
  isal_inflate_init(&stream);
  stream.crc_flag = ISAL_DEFLATE;  // raw deflate: no wrapper, no checksum
  stream.hist_bits = 15;           // the format's 32 KiB window
  stream.next_in = static_cast<uint8_t*>(const_cast<void*>(input));
  stream.avail_in = size;
  uint64_t total = 0;  // ISA-L's own count is 32-bit
  for (;;) {
    stream.next_out = buffer;
    stream.avail_out = LZCompressor::kBufferSize;
    const int ret = isal_inflate(&stream);
    hash.upTo(size - stream.avail_in);
    const uint32_t produced = LZCompressor::kBufferSize - stream.avail_out;
    uint32_t rc = put(out, buffer, produced, &total, limit, overLimit);
    if (rc != 0) return rc;
    if (ret != ISAL_DECOMP_OK) return kNotClean;
    if (stream.block_state == ISAL_BLOCK_FINISH) return 0;
    if (produced == 0 && stream.avail_in == 0) return kNotClean;
  }
}

// The target from its first byte again, empty.
uint32_t rewind_target(HANDLE out) {
  if (FileSystem::SetFilePointer(out, 0, nullptr, kFileBegin) != 0) {
    return FileSystem::GetLastError() != 0 ? FileSystem::GetLastError() : kErrorInvalidData;
  }
  return FileSystem::SetEndOfFile(out);
}

// zlib's raw inflate: kErrorInvalidData for damaged data and for a stream that stops before
// its final block (an interrupted download or copy: the short kit it gives
// may still open, or hold every table and some of the data, and must not be
// taken for the whole kit); bytes after the end of the stream are ignored.
uint32_t inflate_zlib(const void* input, uint32_t size, uint8_t* buffer, HANDLE out, uint64_t limit,
                      uint32_t overLimit, TrailingHash& hash) {
  z_stream stream;
  memset(&stream, 0, sizeof stream);  // zalloc/zfree/opaque null: zlib's own memory functions
  // A failed initialisation is not tested here: inflate() then answers
  // Z_STREAM_ERROR, which ends in kErrorInvalidData below.
  inflateInit2(&stream, -15);
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(input));
  stream.avail_in = size;
  uint64_t total = 0;
  uint32_t result = 0;
  int ret = Z_OK;
  do {
    stream.next_out = buffer;
    stream.avail_out = LZCompressor::kBufferSize;
    const uLong before = stream.total_out;
    ret = inflate(&stream, Z_NO_FLUSH);
    hash.upTo(size - stream.avail_in);
    result = put(out, buffer, static_cast<uint32_t>(stream.total_out - before), &total, limit,
                 overLimit);
  } while (result == 0 && ret == Z_OK && stream.avail_out == 0);
  inflateEnd(&stream);
  if (result != 0) return result;
  // Only the end of the final block makes a whole kit; everything else (an
  // error, input used up before that block, an empty container) is damage.
  return ret == Z_STREAM_END ? kErrorSuccess : kErrorInvalidData;
}

// The container's size. The high part is asked for only to refuse a file of
// 4 GiB or more: its low 32 bits would name a wrong, shorter container.
uint32_t container_size(HANDLE in, uint32_t* size) {
  int64_t high = 0;
  const uint32_t low = FileSystem::SetFilePointer(in, 0, &high, kFileEnd);
  if (low == 0xFFFFFFFFu && FileSystem::GetLastError() != 0) return FileSystem::GetLastError();
  if (high != 0) return kErrorInvalidData;
  *size = low;
  return 0;
}

}  // namespace

uint32_t LZCompressor::unpack(const WideString& source, const WideString& target) {
  return unpack(source, target, nullptr);
}

uint32_t LZCompressor::unpack(const WideString& source, const WideString& target,
                              ContainerHash* hash) {
  // Taken before anything is opened, so that running out of memory leaves
  // nothing open behind it. ISA-L's state (87 KiB) holds its output history.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBufferSize]);
  std::unique_ptr<inflate_state> stream(new inflate_state);
  std::unique_ptr<Sha256> sha(hash != nullptr ? new Sha256 : nullptr);
  if (hash != nullptr) hash->m_known = false;

  HANDLE in = kInvalidHandle;
  // A regular file only, opened without waiting: the kit reader asked the
  // same just before, and nothing swapped in since can hold the unpacking.
  uint32_t rc = FileSystem::OpenRegularFile(source, in);
  if (rc != 0) return rc;  // the target is not touched

  HANDLE out = kInvalidHandle;
  rc = FileSystem::CreateFile(target, kGenericWrite, 0, kCreateAlways, out);
  if (rc != 0) {
    FileSystem::CloseHandle(in);
    return rc;
  }

  uint32_t result = 0;
  void* mapping = nullptr;
  uint32_t size = 0;

  do {
    result = container_size(in, &size);
    if (result != 0) break;

    // An empty container needs no mapping and decompresses as zero bytes of
    // input. A container that cannot be mapped (not a regular file, no address
    // space) cannot be read as a kit at all, so it is reported like damaged
    // data: callers take any non-zero code as a failure of the kit.
    if (size != 0) {
      mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, static_cast<int>(in), 0);
      if (mapping == MAP_FAILED) {
        mapping = nullptr;
        result = kErrorInvalidData;
        break;
      }
      madvise(mapping, size, MADV_SEQUENTIAL);
    }

    // Whichever bound comes first ends the unpacking; which one it was stays
    // visible in the code (kErrorInvalidData: no kit this big exists, kErrorDiskFull: no room for
    // it).
    const uint64_t room = free_bytes_of(out);
    const uint64_t limit = room < kFormatLimit ? room : kFormatLimit;
    const uint32_t overLimit = room < kFormatLimit ? kErrorDiskFull : kErrorInvalidData;

    TrailingHash trailing(sha.get(), mapping, size);
    result = inflate_fast(*stream, mapping, size, buffer.get(), out, limit, overLimit, trailing);
    if (result == kNotClean) {
      // Only damaged or cut containers get here: zlib, which has always
      // decided what a damaged kit is, decides again from the first byte.
      result = rewind_target(out);
      if (result == 0) {
        result = inflate_zlib(mapping, size, buffer.get(), out, limit, overLimit, trailing);
      }
    }
    // The digest covers the whole file, as sha256sum reads it: what follows
    // the stream, and what an early stop of the inflate left unread.
    trailing.upTo(size);
    if (hash != nullptr) {
      hash->m_digest = sha->finish();
      hash->m_known = true;
    }
  } while (false);

  if (mapping) munmap(mapping, size);
  FileSystem::CloseHandle(out);
  FileSystem::CloseHandle(in);
  return result;
}

KitStream::KitStream()
    : m_state(new inflate_state), m_out(new uint8_t[LZCompressor::kBufferSize]) {}

namespace {

// The container's memory. A small one gets its pages made at once, which
// costs a fraction of faulting them in one by one as the reads fill them. A
// container of 2 MiB or more is given huge pages where the system lends them
// on request: the kernel then clears, maps and frees a few hundred pages
// instead of tens of thousands (a 65 MB container: about 40 -> 15 ms for the
// mapping, the read and the unmapping together). *mapped gets the length to
// unmap.
const size_t kHugePage = 2u << 20;

uint8_t* map_container(uint32_t size, size_t* mapped) {
  if (size < kHugePage) {
    void* at = mmap(nullptr, size != 0 ? size : 1, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    *mapped = size != 0 ? size : 1;
    return static_cast<uint8_t*>(at);
  }
  // Whole huge pages, aligned: one more page's length is reserved and what
  // lies outside the aligned part is given back at once.
  const size_t length = (static_cast<size_t>(size) + kHugePage - 1) & ~(kHugePage - 1);
  void* raw =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t(kHugePage) - 1);
  if (aligned != start) munmap(raw, aligned - start);
  const size_t tail = start + length + kHugePage - (aligned + length);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  uint8_t* at = reinterpret_cast<uint8_t*>(aligned);
  // A request: without it the pages are small, and the bytes are the same.
  // The pages are made as the read reaches them, so that the hash, a piece
  // behind the read, never waits for all of them to be cleared.
  madvise(at, length, MADV_HUGEPAGE);
  *mapped = length;
  return at;
}

void unmap_container(uint8_t* container, size_t mapped) {
  if (container != nullptr) munmap(container, mapped);
}

}  // namespace

KitStream::~KitStream() {
  // The hasher reads the container: it ends before the memory goes.
  ContainerHash unused;
  hashed(&unused);
  unmap_container(m_container, m_mapped);
  delete m_state;
  delete[] m_out;
}

void KitStream::publish(uint32_t size, bool stopped) {
  {
    std::lock_guard<std::mutex> hold(m_hashLock);
    m_published = size;
    m_readStopped = stopped;
  }
  m_hashWake.notify_one();
}

void KitStream::hashAsRead() {
  for (;;) {
    uint32_t upTo = 0;
    bool stopped = false;
    {
      std::unique_lock<std::mutex> hold(m_hashLock);
      m_hashWake.wait(hold, [this] { return m_published > m_hashedUpTo || m_readStopped; });
      upTo = m_published;
      stopped = m_readStopped;
    }
    if (upTo > m_hashedUpTo) {
      m_sha->update(m_container + m_hashedUpTo, upTo - m_hashedUpTo);
      m_hashedUpTo = upTo;
    } else if (stopped) {
      return;
    }
  }
}

void KitStream::hashed(ContainerHash* hash) {
  if (m_hasher.joinable()) m_hasher.join();
  if (!m_hashPending) {
    *hash = m_cachedHash;
    return;
  }
  // Without a thread of its own (none could be started) the hash is taken
  // here, of the same bytes.
  if (m_hashedUpTo < m_size) {
    m_sha->update(m_container + m_hashedUpTo, m_size - m_hashedUpTo);
    m_hashedUpTo = m_size;
  }
  m_cachedHash.m_digest = m_sha->finish();
  m_cachedHash.m_known = true;
  m_hashPending = false;
  *hash = m_cachedHash;
}

uint32_t KitStream::load(const WideString& source) {
  // A hash still running from an earlier load ends first.
  ContainerHash unused;
  hashed(&unused);
  m_cachedHash = ContainerHash();
  m_sha.reset(new Sha256);
  m_hashedUpTo = 0;
  m_failure = Failure();
  FileSystem::ClearLastErrorNumber();
  HANDLE in = kInvalidHandle;
  uint32_t rc = FileSystem::OpenRegularFile(source, in);
  if (rc != 0) {
    m_failure = failure_of_call(rc, source);
    return rc;
  }
  uint32_t result = 0;
  do {
    uint32_t low = 0;
    result = container_size(in, &low);
    if (result != 0) break;
    if (FileSystem::SetFilePointer(in, 0, nullptr, kFileBegin) != 0) {
      result = FileSystem::GetLastError() != 0 ? FileSystem::GetLastError() : kErrorInvalidData;
      break;
    }
    unmap_container(m_container, m_mapped);
    m_container = nullptr;
    m_size = 0;
    m_container = map_container(low, &m_mapped);
    m_published = 0;
    m_readStopped = false;
    try {
      m_hasher = std::thread([this] { hashAsRead(); });
    } catch (const std::system_error&) {
      // No second thread: hashed() takes the hash after the read.
    }
    // What the file holds now, up to the size asked: a file that shrank is
    // the shorter container, one that grew is taken as long as it was.
    while (m_size < low) {
      const uint32_t want = low - m_size < (1u << 20) ? low - m_size : (1u << 20);
      uint32_t got = 0;
      rc = FileSystem::ReadFile(in, m_container + m_size, want, &got, nullptr);
      if (rc != 0) {
        m_failure = failure_of_call(rc, source);
        result = rc;
        break;
      }
      if (got == 0) break;
      m_size += got;
      if (m_hasher.joinable()) publish(m_size, false);
    }
    if (m_hasher.joinable()) publish(m_size, true);
    if (result != 0) break;
    m_hashPending = true;
  } while (false);
  FileSystem::CloseHandle(in);
  if (result != 0 && m_hasher.joinable()) m_hasher.join();
  restart();
  return result;
}

void KitStream::restart() {
  isal_inflate_init(m_state);
  m_state->crc_flag = ISAL_DEFLATE;
  m_state->hist_bits = 15;
  m_state->next_in = m_container;
  m_state->avail_in = m_size;
  m_position = 0;
  m_ended = false;
  m_pending.clear();
  m_pendingTaken = 0;
  m_outTaken = 0;
  m_outFilled = 0;
  m_inflated = 0;
  m_error = 0;
}

void KitStream::unread(const uint8_t* data, uint32_t count) {
  std::vector<uint8_t> back(data, data + count);
  back.insert(back.end(), m_pending.begin() + m_pendingTaken, m_pending.end());
  m_pending.swap(back);
  m_pendingTaken = 0;
  m_position -= count;
}

uint32_t KitStream::read(uint8_t* into, uint32_t want, uint32_t* got) {
  *got = 0;
  if (want == 0) return 0;
  if (m_pendingTaken < m_pending.size()) {
    const size_t left = m_pending.size() - m_pendingTaken;
    const uint32_t piece = want < left ? want : static_cast<uint32_t>(left);
    memcpy(into, m_pending.data() + m_pendingTaken, piece);
    m_pendingTaken += piece;
    if (m_pendingTaken == m_pending.size()) {
      m_pending.clear();
      m_pendingTaken = 0;
    }
    m_position += piece;
    *got = piece;
    return 0;
  }
  if (m_outTaken == m_outFilled) {
    const uint32_t rc = refill();
    if (rc != 0) return rc;
    if (m_outFilled == 0) return 0;  // the clean end
  }
  const uint32_t left = m_outFilled - m_outTaken;
  const uint32_t piece = want < left ? want : left;
  memcpy(into, m_out + m_outTaken, piece);
  m_outTaken += piece;
  m_position += piece;
  *got = piece;
  return 0;
}

uint32_t KitStream::refill() {
  m_outTaken = 0;
  m_outFilled = 0;
  if (m_error != 0) return m_error;
  if (m_ended) return 0;
  // Large pieces: ISA-L is several times slower into a small output.
  m_state->next_out = m_out;
  m_state->avail_out = LZCompressor::kBufferSize;
  while (m_state->avail_out != 0) {
    const uint32_t before = m_state->avail_out;
    const uint32_t inBefore = m_state->avail_in;
    const int ret = isal_inflate(m_state);
    if (ret != ISAL_DECOMP_OK || (m_state->avail_out == before && m_state->avail_in == inBefore &&
                                  m_state->block_state != ISAL_BLOCK_FINISH)) {
      // What came out before the stop is handed out first.
      m_error = kStreamNotClean;
      break;
    }
    if (m_state->block_state == ISAL_BLOCK_FINISH) {
      m_ended = true;
      break;
    }
  }
  m_outFilled = LZCompressor::kBufferSize - m_state->avail_out;
  if (m_outFilled == 0 && m_error != 0) return m_error;
  m_inflated += m_outFilled;
  // The format cannot open 4 GiB or more: no kit is this big.
  if (m_inflated > kFormatLimit) return kErrorInvalidData;
  return 0;
}

uint32_t KitStream::skip(uint64_t count) {
  while (count != 0) {
    if (m_pendingTaken < m_pending.size()) {
      const size_t left = m_pending.size() - m_pendingTaken;
      const size_t piece = count < left ? static_cast<size_t>(count) : left;
      m_pendingTaken += piece;
      m_position += piece;
      count -= piece;
      continue;
    }
    if (m_outTaken == m_outFilled) {
      const uint32_t rc = refill();
      if (rc != 0) return rc;
      if (m_outFilled == 0) return kErrorInvalidData;
    }
    const uint32_t left = m_outFilled - m_outTaken;
    const uint32_t piece = count < left ? static_cast<uint32_t>(count) : left;
    m_outTaken += piece;
    m_position += piece;
    count -= piece;
  }
  return 0;
}

uint32_t KitStream::drain() {
  m_pending.clear();
  m_pendingTaken = 0;
  do {
    m_position += m_outFilled - m_outTaken;
    const uint32_t rc = refill();
    if (rc != 0) return rc;
  } while (m_outFilled != 0);
  return 0;
}

uint32_t LZCompressor::pack(const WideString&, const WideString&) { return kErrorInvalidFunction; }
