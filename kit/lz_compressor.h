// Unpacks a kit container (one raw deflate stream) into a file. Stateless.
#pragma once

#include <cstdint>

#include "platform/text_utils.h"

class LZCompressor {
 public:
  static const uint32_t kBufferSize = 32768;
  // 0, an error of FileSystem::CreateFile/WriteFile, or 13 for damaged data.
  uint32_t unpack(const WideString& source, const WideString& target);
  // This system never compresses: always 1.
  uint32_t pack(const WideString& source, const WideString& target);
};
