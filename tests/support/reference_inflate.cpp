// The reference raw inflate of the tests: zlib's inflate over the whole
// container at once, the simplest reading of a raw deflate stream.
#include "tests/support/reference_inflate.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace {

// The reference inflate; `complaint` gets zlib's message of a refusal.
bool inflate_with_complaint(const std::string& container, std::string& unpacked,
                            std::string* complaint) {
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
  // Only a stream that reaches the end of its final block is whole: one that
  // stops early (Z_BUF_ERROR with all input taken) is a cut kit.
  const bool sound = ret == Z_STREAM_END;
  if (!sound && complaint != nullptr && zs.msg != nullptr) *complaint = zs.msg;
  inflateEnd(&zs);
  return sound;
}

}  // namespace

bool inflate_raw(const std::string& container, std::string& unpacked) {
  return inflate_with_complaint(container, unpacked, nullptr);
}

bool refused_for_its_code_set(const std::string& container) {
  std::string unpacked, complaint;
  if (inflate_with_complaint(container, unpacked, &complaint)) return false;
  return complaint == "invalid code lengths set" || complaint == "invalid literal/lengths set" ||
         complaint == "invalid distances set";
}

