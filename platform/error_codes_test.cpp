// The error codes keep their numbers (the run report, the log and the
// messages print them), and each thread has its own last error.
#include "platform/error_codes.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/file_system.h"

namespace {

// Sets each enumerator against a literal, so renumbering one fails here even though code that uses
// the names still compiles.
TEST(ErrorCodes, KeepTheirNumbers) {
  struct Case {
    uint32_t code;
    uint32_t number;
    const char* name;
  };
  const Case cases[] = {
      {kErrorSuccess, 0, "success"},
      {kErrorInvalidFunction, 1, "invalid function"},
      {kErrorFileNotFound, 2, "file not found"},
      {kErrorPathNotFound, 3, "path not found"},
      {kErrorTooManyOpenFiles, 4, "too many open files"},
      {kErrorAccessDenied, 5, "access denied"},
      {kErrorInvalidHandle, 6, "invalid handle"},
      {kErrorInvalidData, 13, "invalid data"},
      {kErrorNotSameDevice, 17, "not same device"},
      {kErrorDigestMismatch, 23, "digest mismatch"},
      {kErrorSharingViolation, 32, "sharing violation"},
      {kErrorInvalidParameter, 87, "invalid parameter"},
      {kErrorDiskFull, 112, "disk full"},
      {kErrorInvalidName, 123, "invalid name"},
      {kErrorDirNotEmpty, 145, "directory not empty"},
      {kErrorAlreadyExists, 183, "already exists"},
      {kErrorDirectory, 267, "not a directory"},
      {kErrorBadSignature, 577, "no good signature"},
      {kErrorCantWrite, 1013, "cannot write"},
      {kErrorCancelled, 1223, "cancelled"},
      {kErrorCantResolveFilename, 1921, "link not followed"},
      {kErrorConfigNotCreated, 1, "launcher file not created"},
      {kErrorConfigNotWritten, 2, "launcher file not written"},
  };
  for (const Case& c : cases) {
    // The numbers 1 and 2 each stand in the table twice under different enumerators; the name
    // tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.number, c.code);
  }
}

// The worker's failures never show up as the window thread's last error.
TEST(ErrorCodes, TheLastErrorIsEachThreadsOwn) {
  // 1223 differs both from the 0 a fresh thread should see and from the 2 the worker's failure
  // leaves, so a value shared between the threads shows up in either direction.
  FileSystem::SetLastError(kErrorCancelled);
  uint32_t seenThere = 0;
  uint32_t afterFailure = 0;
  std::thread worker([&] {
    // Read before the worker makes any call that could set it.
    seenThere = FileSystem::GetLastError();
    HANDLE handle = kInvalidHandle;
    // The parent directory is missing here, yet the code expected below is kErrorFileNotFound (2),
    // not kErrorPathNotFound (3).
    FileSystem::CreateFile(u"/nonexistent-dir-of-the-test/x", kGenericRead, 0, kOpenExisting,
                           handle);
    afterFailure = FileSystem::GetLastError();
  });
  // The worker writes both locals through references; only after the join can they be read without
  // a race.
  worker.join();
  EXPECT_EQ(0u, seenThere);
  EXPECT_EQ(kErrorFileNotFound, afterFailure);
  EXPECT_EQ(kErrorCancelled, FileSystem::GetLastError());
  // Leaves no error behind on this thread for tests that run later in the same process.
  FileSystem::SetLastError(0);
}

}  // namespace
