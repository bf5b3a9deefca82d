// The errno table of the reasons. One row per number; the texts are in
// resources/string_tables.cpp under "IDS_REASON_...".
#include "resources/system_reasons.h"

#include <cerrno>
#include <cstring>

#include "platform/display_name.h"
#include "platform/system_language.h"
#include "platform/utf8_text.h"
#include "resources/resources.h"

namespace {

// Turns an errno value into words in two steps, number to resource key through a table, then key
// to text in the current interface language, with the system's own text where either step gives
// nothing. The screen wording of a failure is built on that lookup; the log wording goes round it
// and takes strerror and the unescaped path.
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
    {EFBIG, "IDS_REASON_FILE_TOO_LARGE"},  {EAGAIN, "IDS_REASON_AGAIN"},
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
    // A key whose text is empty is treated like a missing key: both end at the system's text.
    if (!text.empty()) return text;
  }
  return system_reason(errnum);
}

WideString failure_line(const Failure& failure) {
  // 0 stands for no reason and is not looked up: it has no row, so reason_text would go on to ask
  // the system for a text.
  const WideString reason = failure.m_errno != 0 ? reason_text(failure.m_errno) : WideString();
  if (failure.m_path.empty()) return reason;
  const WideString where = display_name(failure.m_path);
  return reason.empty() ? where : where + u": " + reason;
}

WideString with_failure(const WideString& text, const Failure& failure) {
  const WideString line = failure_line(failure);
  return line.empty() ? text : text + u"\n" + line;
}

std::string failure_log_text(const Failure& failure) {
  std::string text = "error " + std::to_string(failure.m_code);
  if (!failure.m_path.empty()) text += " at " + wide_to_utf8(failure.m_path);
  // strerror may reuse its buffer on a later call, so the words are copied into a string at once.
  if (failure.m_errno != 0) text += " (" + std::string(strerror(failure.m_errno)) + ")";
  return text;
}
