// Escaped names for lines of text.
#include "platform/display_name.h"

#include <cstdio>

// Walks the name one UTF-16 unit at a time and appends either the unit itself or an ASCII escape.
// Surrogate halves fall in no escaped range, so a pair passes through unchanged.
WideString display_name(const WideString& name) {
  WideString shown;
  shown.reserve(name.size());
  for (char16_t c : name) {
    char escape[8] = {0};
    if (c == u'\\') {
      snprintf(escape, sizeof escape, "\\\\");
    } else if (c == u'\n') {
      snprintf(escape, sizeof escape, "\\n");
    } else if (c == u'\r') {
      snprintf(escape, sizeof escape, "\\r");
    } else if (c == u'\t') {
      snprintf(escape, sizeof escape, "\\t");
    } else if (c < 0x20 || c == 0x7F) {
      snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
    } else {
      shown.push_back(c);
      continue;
    }
    for (const char* p = escape; *p != '\0'; ++p) shown.push_back(static_cast<char16_t>(*p));
  }
  return shown;
}
