// Fuzzes the launcher configuration reader on arbitrary file bytes in a UTF-8
// locale, with a round trip: what was read, written and read again must give
// the same entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "launcher_config/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzDir dir;
  std::string path = dir.path + "/vornstart.cfg";
  write_whole(path, std::string(reinterpret_cast<const char*>(data), size));
  ConfigFile first;
  read_config_file(widen_lib(path), first);
  std::string copy = dir.path + "/copy.cfg";
  write_config_file(widen_lib(copy), first);
  ConfigFile second;
  read_config_file(widen_lib(copy), second);
  if (first.entries() != second.entries()) {
    fprintf(stderr, "round trip changed the entries\n");
    abort();
  }
  return 0;
}
