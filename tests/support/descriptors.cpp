// Counting and limiting a test process's descriptors.
#include "tests/support/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/file_system.h"
#include "platform/work_groups.h"

namespace {

std::atomic<size_t> g_peak(0);
std::atomic<size_t> g_observed(0);

void note_count(const char*, const WideString*, const WideString*, HANDLE) {
  const size_t now = open_descriptors();
  size_t seen = g_peak.load();
  while (now > seen && !g_peak.compare_exchange_weak(seen, now)) {
  }
  g_observed.fetch_add(1);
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
  g_peak.store(open_descriptors());
  g_observed.store(0);
  g_workGroupsUnderSeams.store(true);
  FileSystem::SetOperationObserver(note_count);
}

DescriptorPeak::~DescriptorPeak() {
  FileSystem::SetOperationObserver(nullptr);
  g_workGroupsUnderSeams.store(false);
}

size_t DescriptorPeak::peak() const { return g_peak.load(); }

size_t DescriptorPeak::observed() const { return g_observed.load(); }
