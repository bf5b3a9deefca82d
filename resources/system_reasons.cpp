// The errno table of the reasons. One row per number; the texts are in
// resources/string_tables.cpp under "IDS_REASON_...".
#include "resources/system_reasons.h"

#include <cerrno>

#include "platform/system_language.h"
#include "resources/resources.h"

namespace {

struct ReasonRow {
  int errnum;
  const char* key;
};

const ReasonRow kReasons[] = {
    {EACCES, "IDS_REASON_ACCESS"},         {EPERM, "IDS_REASON_NOT_PERMITTED"},
    {ENOTDIR, "IDS_REASON_NOT_DIRECTORY"}, {EISDIR, "IDS_REASON_IS_DIRECTORY"},
    {ENOSPC, "IDS_REASON_NO_SPACE"},       {EDQUOT, "IDS_REASON_QUOTA"},
    {EROFS, "IDS_REASON_READ_ONLY"},       {ENAMETOOLONG, "IDS_REASON_NAME_TOO_LONG"},
    {ENOENT, "IDS_REASON_NOT_FOUND"},      {ELOOP, "IDS_REASON_LINK_LOOP"},
    {EMLINK, "IDS_REASON_TOO_MANY_LINKS"}, {EIO, "IDS_REASON_IO"},
    {EEXIST, "IDS_REASON_EXISTS"},         {EBUSY, "IDS_REASON_BUSY"},
    {EMFILE, "IDS_REASON_TOO_MANY_FILES"}, {ENFILE, "IDS_REASON_SYSTEM_FILES"},
};

}  // namespace

const char* reason_key(int errnum) {
  for (const ReasonRow& row : kReasons) {
    if (row.errnum == errnum) return row.key;
  }
  return nullptr;
}

WideString reason_text(int errnum) {
  const char* key = reason_key(errnum);
  if (key != nullptr) {
    const WideString text = LoadResString(key);
    if (!text.empty()) return text;
  }
  return system_reason(errnum);
}
