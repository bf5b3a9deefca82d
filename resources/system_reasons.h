// The reasons of the failures the installer can meet, in the interface
// language: our own words for the system's error numbers that the file
// system facade and the write diagnosis give, so that a reason never comes
// in another language than the rest of the screen (the C library has no
// translation for several of the wizard's languages).
#pragma once

#include <string>

#include "platform/failure.h"
#include "platform/text_utils.h"

// The resource key of `errnum`'s reason; null for a number without one.
const char* reason_key(int errnum);
// The reason for `errnum` in the interface language; the C library's own
// text (platform/system_language.h) only for a number we have no words for.
// Never empty.
WideString reason_text(int errnum);

// The one wording of a failure, for every place that tells it (the message
// of the window and the terminal, the report, the log).
// "path: reason" in the interface language, the path escaped as every name
// on screen; the path alone where the failure has no reason, the reason alone
// where it has no path; empty for neither.
WideString failure_line(const Failure& failure);
// `text`, and under it the failure's line where it has one.
WideString with_failure(const WideString& text, const Failure& failure);
// The log's words (its keywords are English, its reasons the C library's):
// "error N at PATH (reason)", without the parts the failure lacks.
std::string failure_log_text(const Failure& failure);
