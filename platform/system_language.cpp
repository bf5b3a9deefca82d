// Message catalogs in the interface language. The reasons are looked up under
// a locale of their own with a UTF-8 character set, so that they arrive
// whole whatever the process locale's set, and are decoded from UTF-8.
#include "platform/system_language.h"

#include <locale.h>

#include <cstdlib>
#include <cstring>

#include "platform/utf8_text.h"

namespace {

bool is_plain_c(const char* name) {
  return name == nullptr || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
}

// Created once, never freed: every thread may use it for the life of the
// process. Null where the system has no C.UTF-8.
locale_t reason_locale() {
  static locale_t s_locale = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return s_locale;
}

}  // namespace

void use_language_for_system_texts(const std::string& code) {
  ensure_process_locale();
  if (code.empty()) return;
  setenv("LANGUAGE", code.c_str(), 1);
  if (is_plain_c(setlocale(LC_MESSAGES, nullptr))) setlocale(LC_MESSAGES, "C.UTF-8");
  reason_locale();
}

WideString system_reason(int errnum) {
  const locale_t locale = reason_locale();
  if (locale != static_cast<locale_t>(0)) {
    const char* text = strerror_l(errnum, locale);
    if (text != nullptr && *text != '\0') return utf8_to_wide(text);
  }
  char buffer[256];
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return widen_lib(text != nullptr ? text : "");
}
