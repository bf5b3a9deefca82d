// The system's error codes: Win32's numbering, 0 for success. Every failure
// travels as one of these, stored and returned as a uint32_t; where the user
// must be told why, the system's error number (errno) goes beside the code as
// its reason, with the path, in one value (platform/failure.h; the launcher
// file's ConfigWriteFailure) and is worded by resources/system_reasons.h. The
// numbers are fixed: the run report, the log and the messages print them.
#pragma once

#include <cstdint>

enum ErrorCode : uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,      // nothing at the path
  kErrorPathNotFound = 3,      // a directory of the path is missing or unusable
  kErrorTooManyOpenFiles = 4,  // no descriptor to be had (EMFILE, ENFILE)
  kErrorAccessDenied = 5,      // refused: the user may not, or another user's tree
  kErrorInvalidHandle = 6,
  kErrorInvalidData = 13,       // a damaged kit; not a regular file where one must be
  kErrorNotSameDevice = 17,     // a rename across file systems
  kErrorDigestMismatch = 23,    // the kit is not the one its digest file names (ERROR_CRC)
  kErrorSharingViolation = 32,  // another living installer holds the directory
  kErrorInvalidParameter = 87,  // every other failure of an operation
  kErrorDiskFull = 112,         // too little room (the kit's unpacking, a reservation)
  kErrorInvalidName = 123,      // a name leaves the template directory, or names nothing
  kErrorDirNotEmpty = 145,
  kErrorAlreadyExists = 183,
  kErrorDirectory = 267,     // a component that must be a directory is not one
  kErrorBadSignature = 577,  // no good signature by a trusted key (ERROR_INVALID_IMAGE_HASH)
  kErrorCantWrite = 1013,
  kErrorCancelled = 1223,
  kErrorCantResolveFilename = 1921,  // a link stands where none is followed

  // The launcher file writer's two failures keep the numbers the writer has
  // always answered (not Win32's meanings of 1 and 2).
  kErrorConfigNotCreated = 1,  // nothing could be created there, or the read was not whole
  kErrorConfigNotWritten = 2,  // the content could not be written or put in place
};
