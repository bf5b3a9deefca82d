// Times the kit's inflate (LZCompressor: ISA-L, zlib for a stream ISA-L does
// not end cleanly) against zlib's alone, both from the mapped container into
// a file in the same directory with the same buffer, and checks that the two
// files hold the same bytes; then the kit's inflate once more taking the
// container's SHA-256 on the way (what the installer's open does), and the
// SHA-256 of the mapped container alone, as a second pass would cost it.
// Prints: kit_s zlib_s same unpacked_bytes kit_hashed_s sha256_alone_s
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kit/lz_compressor.h"
#include "platform/text_utils.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The inflate the kit used before, as a reference: zlib over the whole
// mapped container, each buffer written out. False for damaged data.
bool zlib_unpack(const char* kit, const char* target) {
  int in = open(kit, O_RDONLY);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) return false;
  void* map = st.st_size ? mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, in, 0) : nullptr;
  int out = open(target, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  inflateInit2(&zs, -15);
  zs.next_in = static_cast<Bytef*>(map);
  zs.avail_in = static_cast<uInt>(st.st_size);
  std::vector<unsigned char> buffer(LZCompressor::kBufferSize);
  int ret;
  bool written = true;
  do {
    zs.next_out = buffer.data();
    zs.avail_out = buffer.size();
    ret = inflate(&zs, Z_NO_FLUSH);
    size_t n = buffer.size() - zs.avail_out;
    written = written && write(out, buffer.data(), n) == static_cast<ssize_t>(n);
  } while (ret == Z_OK && zs.avail_out == 0);
  inflateEnd(&zs);
  if (map) munmap(map, st.st_size);
  close(out);
  close(in);
  return written && ret == Z_STREAM_END;  // a cut stream is damaged too
}

// The SHA-256 of the mapped file in one separate pass; seconds.
double hash_alone(const char* kit) {
  int in = open(kit, O_RDONLY);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) return -1;
  void* map = st.st_size ? mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, in, 0) : nullptr;
  const double t0 = now();
  Sha256 hash;
  hash.update(map, static_cast<size_t>(st.st_size));
  hash.finish();
  const double t1 = now();
  if (map) munmap(map, st.st_size);
  close(in);
  return t1 - t0;
}

bool same_files(const char* a, const char* b, long long* size) {
  FILE* fa = fopen(a, "rb");
  FILE* fb = fopen(b, "rb");
  bool same = fa && fb;
  *size = 0;
  std::vector<char> x(1 << 20), y(1 << 20);
  while (same) {
    size_t na = fread(x.data(), 1, x.size(), fa);
    size_t nb = fread(y.data(), 1, y.size(), fb);
    same = na == nb && memcmp(x.data(), y.data(), na) == 0;
    *size += na;
    if (na == 0) break;
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: inflate_bench KIT WORK_DIR\n");
    return 2;
  }
  ensure_process_locale();
  const std::string fast = std::string(argv[2]) + "/inflate-kit.bin";
  const std::string reference = std::string(argv[2]) + "/inflate-zlib.bin";
  double t0 = now();
  uint32_t rc = LZCompressor().unpack(widen_lib(argv[1]), widen_lib(fast));
  double t1 = now();
  bool sound = zlib_unpack(argv[1], reference.c_str());
  double t2 = now();
  long long size = 0;
  bool same = (rc == 0) == sound && same_files(fast.c_str(), reference.c_str(), &size);
  unlink(fast.c_str());
  unlink(reference.c_str());
  ContainerHash hash;
  double t3 = now();
  uint32_t hashedRc = LZCompressor().unpack(widen_lib(argv[1]), widen_lib(fast), &hash);
  double t4 = now();
  unlink(fast.c_str());
  same = same && hashedRc == rc && hash.m_known;
  const double alone = hash_alone(argv[1]);
  printf("%.4f %.4f %d %lld %.4f %.4f\n", t1 - t0, t2 - t1, same ? 1 : 0, size, t4 - t3, alone);
  return same ? 0 : 1;
}
