// The reference raw inflate of the tests: zlib's inflate over the whole
// container at once, the simplest reading of a raw deflate stream.
#include "tests/support/reference_inflate.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

bool inflate_raw(const std::string& container, std::string& unpacked) {
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, -15) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(container.data()));
  zs.avail_in = static_cast<uInt>(container.size());
  unsigned char buffer[65536];
  int ret;
  do {
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    ret = inflate(&zs, Z_NO_FLUSH);
    unpacked.append(reinterpret_cast<char*>(buffer), sizeof buffer - zs.avail_out);
  } while (ret == Z_OK);
  inflateEnd(&zs);
  // Z_BUF_ERROR with all input taken: the stream just stops early.
  return !(ret < 0 && !(ret == Z_BUF_ERROR && zs.avail_in == 0));
}

