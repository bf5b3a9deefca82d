// The temporary-name generator. Names need not be secret, only unlikely to
// be taken: O_EXCL keeps every attempt safe, the randomness only keeps the
// attempts few and the names hard to guess.
#include "platform/temp_names.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

const int kTempNameAttempts = 100;

std::atomic<TempSuffixSource> g_suffixSource(nullptr);

void random_suffix(char* suffix, size_t length) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<uint64_t> s_counter(0);
  unsigned char random[16];
  if (length > sizeof random) length = sizeof random;
  if (getrandom(random, length, GRND_NONBLOCK) != static_cast<ssize_t>(length)) {
    // No kernel randomness yet: mix clock, process and a counter. O_EXCL
    // keeps this safe; randomness only makes names hard to guess.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                 (static_cast<uint64_t>(getpid()) << 40) ^
                 (s_counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
    for (size_t i = 0; i < length; ++i) {
      x ^= x >> 31;
      x *= 0xBF58476D1CE4E5B9ull;
      x ^= x >> 27;
      random[i] = static_cast<unsigned char>(x >> 32);
    }
  }
  for (size_t i = 0; i < length; ++i) suffix[i] = kAlphabet[random[i] % 62];
}

}  // namespace

int create_unique_file(const std::string& stem, mode_t mode, std::string& path) {
  TempSuffixSource source = g_suffixSource.load(std::memory_order_acquire);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    char suffix[kTempSuffixLength];
    (source != nullptr ? source : random_suffix)(suffix, kTempSuffixLength);
    path = stem + std::string(suffix, kTempSuffixLength);
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST && errno != EINTR) return -1;
  }
  errno = EEXIST;
  return -1;
}

std::string random_name(size_t length) {
  TempSuffixSource source = g_suffixSource.load(std::memory_order_acquire);
  std::string name;
  while (name.size() < length) {
    char suffix[kTempSuffixLength];
    (source != nullptr ? source : random_suffix)(suffix, kTempSuffixLength);
    name.append(suffix, kTempSuffixLength);
  }
  name.resize(length);
  return name;
}

void set_temp_suffix_source(TempSuffixSource source) {
  g_suffixSource.store(source, std::memory_order_release);
}
