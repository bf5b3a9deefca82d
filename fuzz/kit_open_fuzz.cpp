// Fuzzes the kit reader's open() and copy(). Built twice:
//   kit_open_fuzz       the input is an unpacked kit; it is deflated on the way
//                       in, so the mutations hit the tables, not the deflate
//                       stream;
//   kit_container_fuzz  (VORN_FUZZ_CONTAINER) the input is the container itself.
// Nothing may crash, leak or read out of bounds. Beyond that the reader is
// checked against what the bytes say: after a failed open() nothing is left
// (no table, no handle, no temporary file); after a successful one the
// temporary file holds the unpacked kit, and each file either extracts to
// exactly its bytes of the unpacked kit or, when they run past its end, fails.
// Whatever the input, the SHA-256 taken on the way is that of the container
// (the digest beside a kit is checked against it), and a stream that zlib
// does not take to its end (damaged, or cut short) never opens.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "kit/install_data.h"
#include "kit/kit_digest.h"
#include "kit/kit_writer.h"
#include "tests/support/reference_inflate.h"

namespace {

// Extracting every file is what the installer does; eight are enough to reach
// every path of copy() without letting one input take long.
const size_t kFilesToExtract = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzDir dir;
  std::string container;
  std::string unpacked;
  bool inflatable = true;
#ifdef VORN_FUZZ_CONTAINER
  container.assign(reinterpret_cast<const char*>(data), size);
  inflatable = inflate_raw(container, unpacked);
#else
  unpacked.assign(reinterpret_cast<const char*>(data), size);
  container = deflate_raw(unpacked, 1);  // the fastest level keeps each input quick
  std::string check;
  FUZZ_CHECK(inflate_raw(container, check) && check == unpacked);
#endif
  const std::string kit = dir.path + "/vornx8.efd";
  const std::string out = dir.path + "/out";
  write_whole(kit, container);
  {
    KitReader reader;
    uint32_t rc = reader.open(widen_lib(kit));
    Sha256 whole;
    whole.update(container.data(), container.size());
    FUZZ_CHECK(reader.m_containerHash.m_known && reader.m_containerHash.m_digest == whole.finish());
    // The one stream the kit's inflate takes where zlib refuses: a Huffman
    // code that leaves patterns unused. Its bytes begin with zlib's.
    if (!inflatable && rc == 0) {
      FUZZ_CHECK(refused_for_its_code_set(container));
      const std::string taken = read_whole(narrow_lib(reader.m_tempPath));
      FUZZ_CHECK(taken.compare(0, unpacked.size(), unpacked) == 0);
      unpacked = taken;
    }
    if (rc != 0) {
      FUZZ_CHECK(reader.m_files.empty());
      FUZZ_CHECK(reader.m_handle == kInvalidHandle);
      FUZZ_CHECK(reader.m_tempPath.empty());
      dir.expect_tmp_empty();
    } else {
      // The unpacked kit has no name; its handle holds exactly the bytes.
      dir.expect_tmp_empty();
      FUZZ_CHECK(read_whole(narrow_lib(FileSystem::GetHandlePath(reader.m_handle))) == unpacked);
      for (size_t i = 0; i < reader.m_files.size() && i < kFilesToExtract; ++i) {
        const KitFileRecord& file = reader.m_files[i];
        unlink(out.c_str());
        uint32_t copied = reader.copy(i, widen_lib(out));
        uint64_t end = static_cast<uint64_t>(file.m_offset) + file.m_size;
        // A file of no bytes reads nothing, wherever its offset points.
        if (file.m_size == 0) {
          FUZZ_CHECK(copied == 0);
          FUZZ_CHECK(read_whole(out).empty());
        } else if (end <= unpacked.size()) {
          FUZZ_CHECK(copied == 0);
          FUZZ_CHECK(read_whole(out) == unpacked.substr(file.m_offset, file.m_size));
        } else {
          FUZZ_CHECK(copied != 0);
        }
      }
      // An index past the table is refused, not read.
      FUZZ_CHECK(reader.copy(reader.m_files.size(), widen_lib(out)) != 0);
    }
  }
  unlink(out.c_str());
  dir.expect_tmp_empty();
  return 0;
}
