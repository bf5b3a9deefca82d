// The reasons of the failures the installer can meet, in the interface
// language: our own words for the system's error numbers that the file
// system facade and the write diagnosis give, so that a reason never comes
// in another language than the rest of the screen (the C library has no
// translation for several of the wizard's languages).
#pragma once

#include "platform/text_utils.h"

// The resource key of `errnum`'s reason; null for a number without one.
const char* reason_key(int errnum);
// The reason for `errnum` in the interface language; the C library's own
// text (platform/system_language.h) only for a number we have no words for.
// Never empty.
WideString reason_text(int errnum);
