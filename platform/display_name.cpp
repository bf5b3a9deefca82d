// Escaped names for lines of text.
#include "platform/display_name.h"

#include <cstdio>

namespace {

// C0 controls, DEL, C1 controls and the line and paragraph separators.
bool is_control(char16_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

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
      // Line feed, carriage return and tab lie below 0x20 too; they must be tested earlier, or a
      // line feed would come out as \x0A.
      snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
    } else if (is_control(c)) {
      snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
    } else {
      shown.push_back(c);
      continue;
    }
    for (const char* p = escape; *p != '\0'; ++p) shown.push_back(static_cast<char16_t>(*p));
  }
  return shown;
}

bool has_control_character(const WideString& name) {
  for (char16_t c : name) {
    if (is_control(c)) return true;
  }
  return false;
}

WideString display_bytes(const std::string& bytes) {
  // The longest character of the encodings the wizard runs in takes 4 bytes.
  const size_t kLongestCharacter = 4;
  WideString shown;
  std::string run;  // bytes that convert, not shown yet
  for (size_t pos = 0; pos < bytes.size();) {
    size_t length = 0;
    for (size_t n = 1; n <= kLongestCharacter && pos + n <= bytes.size(); ++n) {
      // Tries the shortest prefix first, an empty result meaning no conversion: for C3 A9 in
      // UTF-8, one byte fails and two succeed, so length becomes 2.
      if (!widen_lib(bytes.substr(pos, n)).empty()) {
        length = n;
        break;
      }
    }
    if (length != 0) {
      run += bytes.substr(pos, length);
      pos += length;
      continue;
    }
    // The text before the bad byte goes out first, which keeps the order. The escape is appended
    // after display_name has run, or its backslash would be doubled.
    shown += display_name(widen_lib(run));
    run.clear();
    char escape[8];
    // Without the cast a negative char would be sign-extended, and FF would print as FFFFFFFF, cut
    // off by the buffer.
    snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(bytes[pos]));
    for (const char* p = escape; *p != '\0'; ++p) shown.push_back(static_cast<char16_t>(*p));
    ++pos;
  }
  // Shows what was collected after the last bad byte, or the whole name when there was none.
  return shown + display_name(widen_lib(run));
}
