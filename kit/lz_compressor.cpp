// Unpacks a kit container: the whole file is one raw deflate stream, mapped
// read-only and handed to zlib as a single input block; the output goes to the
// target 32 KiB at a time. Nothing here compresses.
#include "kit/lz_compressor.h"

#include <sys/mman.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "platform/file_system.h"

uint32_t LZCompressor::unpack(const WideString& source, const WideString& target) {
  // Taken before anything is opened, so that running out of memory leaves
  // nothing open behind it.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBufferSize]);

  HANDLE in = kInvalidHandle;
  uint32_t rc = FileSystem::CreateFile(source, kGenericRead, 0, kOpenExisting, in);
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
  z_stream stream;
  memset(&stream, 0, sizeof stream);  // zalloc/zfree/opaque null: zlib's own memory functions
  bool streamStarted = false;

  do {
    // The container's size. The high part is asked for only to refuse a file
    // of 4 GiB or more: its low 32 bits would name a wrong, shorter container.
    int64_t high = 0;
    uint32_t low = FileSystem::SetFilePointer(in, 0, &high, kFileEnd);
    if (low == 0xFFFFFFFFu && FileSystem::GetLastError() != 0) {
      result = FileSystem::GetLastError();
      break;
    }
    if (high != 0) {
      result = kErrorInvalidData;
      break;
    }
    size = low;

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
    }

    // A failed initialisation is not tested here: inflate() then answers
    // Z_STREAM_ERROR, which ends in 13 below.
    inflateInit2(&stream, -15);
    streamStarted = true;
    stream.next_in = static_cast<Bytef*>(mapping);
    stream.avail_in = size;

    int ret = Z_OK;
    do {
      stream.next_out = buffer.get();
      stream.avail_out = kBufferSize;
      uLong before = stream.total_out;
      ret = inflate(&stream, Z_NO_FLUSH);
      // No progress because the input is used up: a stream that stops early is
      // not an error here; the reader meets the short kit as a short read.
      if (ret == Z_BUF_ERROR && stream.avail_in == 0) ret = Z_OK;
      uint32_t produced = static_cast<uint32_t>(stream.total_out - before);
      if (produced != 0) {
        uint32_t written = 0;
        uint32_t wrc = FileSystem::WriteFile(out, buffer.get(), produced, &written, nullptr);
        if (wrc != 0) {
          result = wrc;
          break;
        }
      }
    } while (ret == Z_OK && stream.avail_out == 0);
    if (result != 0) break;

    result = ret < 0 ? kErrorInvalidData : 0;
  } while (false);

  if (streamStarted) inflateEnd(&stream);
  if (mapping) munmap(mapping, size);
  FileSystem::CloseHandle(out);
  FileSystem::CloseHandle(in);
  return result;
}

uint32_t LZCompressor::pack(const WideString&, const WideString&) { return kErrorInvalidFunction; }
