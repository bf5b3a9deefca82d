// Small helpers shared by the kit tests: paths as wide strings, a private
// TMPDIR for the duration of a test, and directory listings (list_names).
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/text_utils.h"
#include "tests/support/dir_tree.h"
#include "tests/support/test_env.h"

inline WideString wide(const std::string& text) { return widen_lib(text); }

// Points TMPDIR at `dir` (made if missing) and puts the old value back.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& dir) : m_env("TMPDIR", dir.c_str()) {
    mkdir(dir.c_str(), 0700);
  }

 private:
  ScopedEnv m_env;
};

// Bytes that compress badly, so that containers stay large.
inline std::string noise(size_t size, uint32_t seed = 12345) {
  std::string out(size, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 23);
  }
  return out;
}

// The unpacked kit of the format's worked example: one English description
// (P, V, r.htm) and a.txt = "abc" last written 2000-01-01 00:00:00 UTC.
inline std::string example_kit_bytes() {
  static const unsigned char kBytes[] = {
      0x01, 0x00, 0x00, 0x00,                                                  // list layout
      0x01, 0x00, 0x00, 0x00,                                                  // 1 description
      0x26, 0x00, 0x00, 0x00,                                                  // record size 38
      0x02, 0x00, 0x00, 0x00, 0x65, 0x00, 0x6E, 0x00,                          // "en"
      0x01, 0x00, 0x00, 0x00, 0x50, 0x00,                                      // "P"
      0x01, 0x00, 0x00, 0x00, 0x56, 0x00,                                      // "V"
      0x05, 0x00, 0x00, 0x00, 0x72, 0x00, 0x2E, 0x00, 0x68, 0x00, 0x74, 0x00,  // "r.ht
      0x6D, 0x00,                                                              //  m"
      0x01, 0x00, 0x00, 0x00,                                                  // 1 file
      0x22, 0x00, 0x00, 0x00,                                                  // record size 34
      0x05, 0x00, 0x00, 0x00, 0x61, 0x00, 0x2E, 0x00, 0x74, 0x00, 0x78, 0x00,  // "a.tx
      0x74, 0x00,                                                              //  t"
      0x00, 0x40, 0x6D, 0x25,                                                  // time low
      0xEB, 0x53, 0xBF, 0x01,                                                  // time high
      0x00, 0x00, 0x00, 0x00,                                                  // offset 0
      0x03, 0x00, 0x00, 0x00,                                                  // size 3
      0x61, 0x62, 0x63,                                                        // "abc"
  };
  return std::string(reinterpret_cast<const char*>(kBytes), sizeof kBytes);
}

const int64_t kEpoch2000 = 946684800;  // 2000-01-01 00:00:00 UTC
