// The descriptors of a test process: how many are open, the most that were
// open at once while the file system facade was busy, and a scoped limit on
// how many more can be opened, as a desktop session's limit would set it.
#pragma once

#include <sys/resource.h>

#include <cstddef>

// Entries of /proc/self/fd, less the one that lists them.
size_t open_descriptors();

// Lowers the process's soft RLIMIT_NOFILE for its scope, so that only the
// descriptor numbers from the lowest free one up to `more` of them can be
// opened; restores the old limit when it goes. Descriptors open already
// stay usable. Like any process-wide state, for tests that run alone in
// their process (each gtest case is its own ctest test).
class OpenFileLimit {
 public:
  explicit OpenFileLimit(size_t more);
  ~OpenFileLimit();
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

 private:
  struct rlimit m_old;
};

// While it lives, counts the open descriptors at every operation the
// facade's observer is told of (each create, write, rename and removal, on
// whatever thread), and keeps the largest count; the work stays on its
// threads meanwhile (g_workGroupsUnderSeams). One at a time.
class DescriptorPeak {
 public:
  DescriptorPeak();
  ~DescriptorPeak();
  DescriptorPeak(const DescriptorPeak&) = delete;
  DescriptorPeak& operator=(const DescriptorPeak&) = delete;

  // The most open at once since it began (at least those open then).
  size_t peak() const;
  // Operations observed so far.
  size_t observed() const;
};
