// The failure value's making: the reason comes from the failing call's thread.
#include "platform/failure.h"

#include <cerrno>

#include "platform/file_system.h"

namespace {

// Codes whose cause is the code itself (damaged data, a name that leaves the
// directory, ...): an errno beside them would be one of an earlier call.
bool names_its_own_cause(uint32_t code) {
  return code == kErrorInvalidName || code == kErrorCantResolveFilename ||
         code == kErrorSharingViolation || code == kErrorCancelled ||
         code == kErrorDigestMismatch || code == kErrorBadSignature || code == kErrorInvalidData;
}

}  // namespace

Failure failure_with(uint32_t code, int errnum, const WideString& path) {
  Failure f;
  f.m_code = code;
  f.m_errno = code == kErrorSuccess || names_its_own_cause(code) ? 0 : errnum;
  // No descriptor to be had is its own reason, whichever call met it.
  if (code == kErrorTooManyOpenFiles) f.m_errno = reason_of_code(code, errnum);
  f.m_path = path;
  return f;
}

Failure failure_of_call(uint32_t code, const WideString& path) {
  return failure_with(code, FileSystem::GetLastErrorNumber(), path);
}
