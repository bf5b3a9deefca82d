// The system's own words in the interface language: the C library's reasons
// for a failure (strerror) and the toolkit's stock texts both come from the
// system's message catalogs, chosen by the process's message locale and the
// LANGUAGE variable, not by the wizard's -L. This makes them follow it.
#pragma once

#include <string>

#include "platform/text_utils.h"

// Asks for the catalogs of `code` (a two-letter language code): LANGUAGE =
// code, and where the message locale is C or POSIX, under which the catalogs
// ignore LANGUAGE, C.UTF-8 for LC_MESSAGES alone (character conversions keep
// the process locale). The programs the wizard starts inherit the choice.
// Start-up only: before any second thread and before the toolkit starts.
void use_language_for_system_texts(const std::string& code);

// The system's reason for `errnum` in the language asked for, in English
// where the system has no translation; never empty. Any thread.
WideString system_reason(int errnum);
