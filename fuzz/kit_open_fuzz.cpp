// Fuzzes the kit reader's open() on arbitrary unpacked-kit bytes (deflated on
// the way in) or, with VORN_FUZZ_CONTAINER, on arbitrary container bytes; every
// file the reader reports is extracted too. Nothing may crash, leak or read out
// of bounds, and the reader's temporary file must be gone afterwards.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "kit/install_data.h"

namespace {

std::string deflate_raw(const uint8_t* data, size_t size) {
  z_stream z = {};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, size) + 16, '\0');
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzDir dir;
  std::string container;
#ifdef VORN_FUZZ_CONTAINER
  container.assign(reinterpret_cast<const char*>(data), size);
#else
  container = deflate_raw(data, size);
#endif
  std::string kit = dir.path + "/vornx8.efd";
  write_whole(kit, container);
  {
    KitReader reader;
    if (reader.open(widen_lib(kit)) == 0) {
      for (size_t i = 0; i < reader.m_files.size() && i < 8; ++i) {
        reader.copy(i, widen_lib(dir.path + "/out"));
      }
    }
  }
  unlink((dir.path + "/out").c_str());
  dir.expect_only_kit_left();
  return 0;
}
