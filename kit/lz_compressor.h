// Unpacks a kit container (one raw deflate stream) into a file. Stateless.
#pragma once

#include <cstdint>

#include "kit/kit_digest.h"
#include "platform/text_utils.h"

class LZCompressor {
 public:
  // The output buffer, and so the largest write to the target: large enough
  // that the writes cost little beside the inflate (a quarter of the time
  // goes with 32 KiB), small enough to stay in the cache.
  static const uint32_t kBufferSize = 262144;
  // 0, an error of FileSystem::CreateFile/WriteFile, 13 for damaged data, a
  // stream that stops before the end of its final block (also an empty
  // container) or an unpacked kit of 4 GiB or more (which no reader can open), 112 when the
  // target's volume has no room for the rest. The target then holds a part.
  uint32_t unpack(const WideString& source, const WideString& target);
  // The same, and the SHA-256 of the whole container (bytes after the end of
  // the stream too) into `hash`, taken as the inflate reads it: the
  // container is read once. `hash` is known whenever the container could be
  // read, also when its data is damaged; not when it could not be opened.
  uint32_t unpack(const WideString& source, const WideString& target, ContainerHash* hash);
  // This system never compresses: always 1.
  uint32_t pack(const WideString& source, const WideString& target);
};
