// File operations with Win32 names, argument orders, flag values and error
// numbering, implemented on POSIX. Handle operations work on a descriptor;
// directory creation, removal and moves start external commands directly
// (never through a shell). The only state is the process-wide last error.
#pragma once

#include <cstdint>

#include "platform/text_utils.h"

struct _FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

struct _OVERLAPPED {
  uint64_t reserved;
};

typedef intptr_t HANDLE;
const HANDLE kInvalidHandle = static_cast<HANDLE>(-1);

// Win32 error codes used across the system.
const uint32_t kErrorInvalidFunction = 1;
const uint32_t kErrorFileNotFound = 2;
const uint32_t kErrorPathNotFound = 3;
const uint32_t kErrorInvalidHandle = 6;
const uint32_t kErrorInvalidData = 13;
const uint32_t kErrorInvalidParameter = 87;
const uint32_t kErrorInvalidName = 123;
const uint32_t kErrorAlreadyExists = 183;
const uint32_t kErrorCantWrite = 1013;
const uint32_t kErrorCancelled = 1223;

const uint32_t kGenericRead = 0x80000000u;
const uint32_t kGenericWrite = 0x40000000u;
const uint32_t kCreateNew = 1;
const uint32_t kCreateAlways = 2;
const uint32_t kOpenExisting = 3;
const uint32_t kOpenAlways = 4;
const uint32_t kTruncateExisting = 5;
const uint32_t kFileBegin = 0;
const uint32_t kFileCurrent = 1;
const uint32_t kFileEnd = 2;

class FileSystem {
 public:
  static uint32_t CreateFile(const WideString& path, uint32_t access, uint32_t shareMode,
                             uint32_t disposition, HANDLE& handle);
  static uint32_t ReadFile(HANDLE handle, void* buffer, uint32_t count, uint32_t* bytesRead,
                           _OVERLAPPED* overlapped);
  static uint32_t WriteFile(HANDLE handle, const void* data, uint32_t count,
                            uint32_t* bytesWritten, _OVERLAPPED* overlapped);
  // New position (low 32 bits), 0xFFFFFFFF on failure (see GetLastError).
  static uint32_t SetFilePointer(HANDLE handle, int64_t distance, int64_t* high,
                                 uint32_t moveMethod);
  static uint32_t SetEndOfFile(HANDLE handle);
  static uint32_t GetFileTime(HANDLE handle, _FILETIME* creation, _FILETIME* lastAccess,
                              _FILETIME* lastWrite);
  static uint32_t SetFileTime(HANDLE handle, const _FILETIME* creation,
                              const _FILETIME* lastAccess, const _FILETIME* lastWrite);
  static uint32_t CloseHandle(HANDLE handle);
  // 0 on success, 1 on failure; links followed.
  static uint32_t GetFileSize(const WideString& path, uint32_t* size);
  // TMPDIR when it is a directory, else /tmp; always ends in "/".
  static uint32_t GetTempPath(WideString& path);
  // Creates a new empty file (exclusively, mode 0600) named dir/prefix[0..5)+suffix.
  // 0 when this call created it, 1013 otherwise; the name is stored either way.
  static uint32_t GetTempFileName(const WideString& dir, const WideString& prefix,
                                  WideString& fileName);
  static uint32_t GetFreeSpaceTmpDir(uint32_t* freeBytes);
  // 183 when the path is a directory already, 0 created (parents too), 2 failed,
  // 87 the command could not be started.
  static uint32_t CreateDirectory(const WideString& path);
  static uint32_t RemoveDirectory(const WideString& path);  // always 0
  // 0 moved, 2 nothing to move or the move failed, 87 not started.
  static uint32_t MoveFile(const WideString& existing, const WideString& newPath);
  static uint32_t DeleteFile(const WideString& path);  // always 0
  static uint32_t GetLastError();

  static uint32_t ms_lastError;

  // Test seam: the nth facade operation from now on (1 = the next one) fails
  // with `code` and touches nothing. 0 disarms. Counting costs one branch.
  static void InjectFault(uint64_t nth, uint32_t code);
  // Facade operations counted since the last InjectFault/ResetOperationCount.
  static uint64_t OperationCount();
  static void ResetOperationCount();
};

uint32_t setLastErrorByErrNo(int errnoValue);
int64_t FileTimeToEpoch(const _FILETIME& time);
_FILETIME EpochToFileTime(const long& seconds);
