// Fuzzes the launcher configuration reader on arbitrary file bytes in a UTF-8
// locale, and the writer behind it:
//   1. read, write, read again gives the same entries (nothing the reader
//      accepts is lost or changed by a write);
//   2. writing what was read back gives the same bytes (the written form is
//      a fixed point), and, nothing being changed, the bytes of the file;
//   3. reading the same file twice into one object changes nothing the
//      second time (reading merges under the rules of addValue);
//   4. the writer leaves no temporary file beside its target and never throws
//      into a writable directory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "launcher_config/config_file.h"

namespace {

// The entries as key: values, each unit in hex, for the report of a mismatch.
void dump(const char* title, const ConfigFile& config) {
  fprintf(stderr, "%s:\n", title);
  for (const ConfigFile::Entry& entry : config.entries()) {
    fprintf(stderr, " ");
    for (char16_t u : entry.first) fprintf(stderr, " %04x", static_cast<unsigned>(u));
    fprintf(stderr, "  =");
    for (const WideString& value : entry.second) {
      fprintf(stderr, "  [");
      for (char16_t u : value) fprintf(stderr, " %04x", static_cast<unsigned>(u));
      fprintf(stderr, " ]");
    }
    fprintf(stderr, "\n");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzDir dir;
  // Thousands of writes a second into a RAM-backed directory: syncing each
  // would make the disk, not the code, the subject.
  static const bool s_noSync = (set_config_file_sync(false), true);
  (void)s_noSync;
  const std::string path = dir.path + "/vornstart.cfg";
  const std::string copy = dir.path + "/copy.cfg";
  write_whole(path, std::string(reinterpret_cast<const char*>(data), size));

  ConfigFile first;
  read_config_file(widen_lib(path), first);
  if (const uint32_t code = write_config_file(widen_lib(copy), first)) {
    fprintf(stderr, "write_config_file failed with %u\n", code);
    abort();
  }
  ConfigFile second;
  read_config_file(widen_lib(copy), second);
  if (first.entries() != second.entries()) {
    fprintf(stderr, "round trip changed the entries\n");
    dump("read", first);
    dump("read back", second);
    abort();
  }

  const std::string written = read_whole(copy);
  FUZZ_CHECK(written == std::string(reinterpret_cast<const char*>(data), size));
  if (const uint32_t code = write_config_file(widen_lib(copy), second)) {
    fprintf(stderr, "second write_config_file failed with %u\n", code);
    abort();
  }
  FUZZ_CHECK(read_whole(copy) == written);

  ConfigFile twice = first;  // the file read once already
  read_config_file(widen_lib(path), twice);
  FUZZ_CHECK(twice.entries() == first.entries());

  std::set<std::string> names = list_dir(dir.path);
  names.erase("tmp");
  names.erase("vornstart.cfg");
  names.erase("copy.cfg");
  for (const std::string& n : names) fprintf(stderr, "left beside the file: %s\n", n.c_str());
  FUZZ_CHECK(names.empty());
  dir.expect_tmp_empty();
  return 0;
}
