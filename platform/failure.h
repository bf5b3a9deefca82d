// One failure as one value, from where it happens to what the user reads: the
// facade's code, the system's reason (errno) as the failing call met it, and
// the path it happened at. Taken at the call that failed, on the thread that
// made it, and carried from there (worker threads included); it is worded in
// one place (resources/system_reasons.h), never guessed later from the disk.
#pragma once

#include <cstdint>

#include "platform/error_codes.h"
#include "platform/text_utils.h"

struct Failure {
  uint32_t m_code = kErrorSuccess;  // 0: no failure
  int m_errno = 0;                  // 0 where the failure has no system reason
  WideString m_path;                // where it happened; empty when nowhere in particular

  bool failed() const { return m_code != kErrorSuccess; }
};

// The failure `code` of the facade call this thread made last, at `path`:
// its reason is that call's errno (FileSystem::GetLastErrorNumber). Codes
// that name their own cause (damaged data, a name that leaves the
// directory, a link, a directory in use, a cancel) carry no errno.
[[nodiscard]] Failure failure_of_call(uint32_t code, const WideString& path);
// The same with the reason known already (a worker's, the C library's).
[[nodiscard]] Failure failure_with(uint32_t code, int errnum, const WideString& path);
