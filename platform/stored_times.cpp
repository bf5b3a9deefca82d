// What a file system keeps of the latest time, asked of a file of the
// process's own that has no name and so never shows.
#include "platform/stored_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace {

// The latest time a kit's 64-bit count of 100 ns since 1601 can name.
const int64_t kLatestKitTime =
    static_cast<int64_t>(UINT64_MAX / 10000000ull) - static_cast<int64_t>(11644473600ll);

// A few file systems per run at most: the template directory's, a share
// linked into it. Past the fixed size the answer is asked again each time.
const size_t kKnownDevices = 16;
struct Known {
  uint64_t device;
  int64_t latest;
};
std::mutex g_knownMutex;
Known g_known[kKnownDevices];
size_t g_knownCount = 0;

int64_t ask(const std::string& dir, uint64_t device) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return INT64_MAX;
  struct stat status;
  const struct timespec times[2] = {{kLatestKitTime, 0}, {kLatestKitTime, 0}};
  int64_t latest = INT64_MAX;
  if (fstat(fd, &status) == 0 && static_cast<uint64_t>(status.st_dev) == device &&
      futimens(fd, times) == 0 && fstat(fd, &status) == 0) {
    latest = static_cast<int64_t>(status.st_mtim.tv_sec);
  }
  close(fd);
  return latest;
}

}  // namespace

int64_t latest_stored_time(const std::string& dir, uint64_t device) {
  {
    std::lock_guard<std::mutex> hold(g_knownMutex);
    for (size_t i = 0; i < g_knownCount; ++i) {
      if (g_known[i].device == device) return g_known[i].latest;
    }
  }
  const int64_t latest = ask(dir, device);
  // An answer that could not be had (a descriptor short, a directory of
  // another device) is no property of the file system: not kept.
  if (latest == INT64_MAX) return latest;
  std::lock_guard<std::mutex> hold(g_knownMutex);
  for (size_t i = 0; i < g_knownCount; ++i) {
    if (g_known[i].device == device) return latest;  // another thread asked too
  }
  if (g_knownCount < kKnownDevices) g_known[g_knownCount++] = Known{device, latest};
  return latest;
}
