// Counting and limiting a test process's descriptors.
#include "tests/support/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <cstdlib>

#include "platform/file_system.h"
#include "platform/work_groups.h"

namespace {

std::mutex g_counting;
size_t g_peak = 0;
size_t g_observed = 0;

// One count at a time: each holds a descriptor of its own for the listing,
// which must not show up in another thread's count.
void note_count(const char*, const WideString*, const WideString*, HANDLE) {
  std::lock_guard<std::mutex> hold(g_counting);
  const size_t now = open_descriptors();
  if (now > g_peak) g_peak = now;
  ++g_observed;
}

// The lowest descriptor number that is not open.
size_t lowest_free_descriptor() {
  for (int fd = 0;; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) return static_cast<size_t>(fd);
  }
}

}  // namespace

size_t open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) abort();  // the count is what the test is about
  size_t count = 0;
  while (const struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;
}

OpenFileLimit::OpenFileLimit(size_t more) {
  getrlimit(RLIMIT_NOFILE, &m_old);
  struct rlimit lowered = m_old;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor() + more);
  if (lowered.rlim_cur > m_old.rlim_cur) lowered.rlim_cur = m_old.rlim_cur;
  if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) abort();
}

OpenFileLimit::~OpenFileLimit() { setrlimit(RLIMIT_NOFILE, &m_old); }

DescriptorPeak::DescriptorPeak() {
  {
    std::lock_guard<std::mutex> hold(g_counting);
    g_peak = open_descriptors();
    g_observed = 0;
  }
  g_workGroupsUnderSeams.store(true);
  FileSystem::SetOperationObserver(note_count);
}

DescriptorPeak::~DescriptorPeak() {
  FileSystem::SetOperationObserver(nullptr);
  g_workGroupsUnderSeams.store(false);
}

size_t DescriptorPeak::peak() const {
  std::lock_guard<std::mutex> hold(g_counting);
  return g_peak;
}

size_t DescriptorPeak::observed() const {
  std::lock_guard<std::mutex> hold(g_counting);
  return g_observed;
}
