// Locale-free UTF-8 conversions and the terminal's form of a text.
#include "platform/utf8_text.h"

#include <langinfo.h>

#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>

namespace {

// Text passes between UTF-8 bytes and UTF-16 units one character at a time, and a malformed part
// costs a replacement mark instead of failing the whole conversion. Both encoding directions read
// characters through character_at, which marks a lone surrogate so that each caller picks its own
// substitute. The terminal form sets up the process locale first, because the checks after it read
// that global state, and uses wcrtomb only for a locale that is neither plain C nor UTF-8.
const char16_t kReplacement = 0xFFFD;

// Callers replace the lone surrogate mark first: 0xFFFFFFFF would fall into the four-byte branch.
// 0x20AC takes the three-byte one and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// The character at text[i]: a surrogate pair joined (i moves past its second
// half), a lone surrogate as 0xFFFFFFFF.
uint32_t character_at(const WideString& text, size_t& i) {
  const char16_t unit = text[i];
  if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
      text[i + 1] <= 0xDFFF) {
    ++i;
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((unit - 0xD800u) << 10) + (text[i] - 0xDC00u);
  }
  return is_surrogate(unit) ? 0xFFFFFFFFu : unit;
}

// The C and POSIX locales (and a process that never chose one) write ASCII only.
bool locale_is_plain_c() {
  // A null locale argument only queries the setting and changes nothing.
  const char* name = setlocale(LC_CTYPE, nullptr);
  return name == nullptr || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
}

bool locale_is_utf8() {
  const char* set = nl_langinfo(CODESET);
  return set != nullptr && (strcmp(set, "UTF-8") == 0 || strcmp(set, "utf8") == 0);
}

}  // namespace

WideString utf8_to_wide(const std::string& text) {
  WideString out;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.c_str());
  // The length ends at the first NUL, so text after an embedded one is dropped, as in
  // wide_to_utf8.
  const size_t n = strlen(text.c_str());
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    // Stray continuation bytes, C0, C1 and F5 upwards match no range, so len stays 0 and marks
    // them invalid.
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4, cp = lead & 0x07, min = 0x10000;
    }
    bool valid = len != 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        valid = false;
      } else {
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
    }
    // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
    if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (!valid) {
      // One replacement for the lead byte; what follows is read afresh.
      out.push_back(kReplacement);
      // Only one byte is skipped, so E2 82 41 gives two replacements and still keeps the "A".
      ++i;
      continue;
    }
    if (cp > 0xFFFF) {  // the surrogate pair, as widen_lib gives it
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string wide_to_utf8(const WideString& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size() && text[i] != 0; ++i) {
    const uint32_t c = character_at(text, i);
    append_utf8(out, c == 0xFFFFFFFFu ? kReplacement : c);
  }
  return out;
}

std::string terminal_text(const WideString& text) {
  ensure_process_locale();
  // In the plain C locale wcrtomb would lose non-ASCII characters to "?", so UTF-8 is written
  // there too.
  if (locale_is_plain_c() || locale_is_utf8()) return wide_to_utf8(text);
  std::string out;
  mbstate_t state;
  memset(&state, 0, sizeof state);
  char bytes[MB_LEN_MAX];
  for (size_t i = 0; i < text.size() && text[i] != 0; ++i) {
    const uint32_t c = character_at(text, i);
    size_t len = c == 0xFFFFFFFFu ? static_cast<size_t>(-1)
                                  : wcrtomb(bytes, static_cast<wchar_t>(c), &state);
    if (len == static_cast<size_t>(-1)) {
      // A failed wcrtomb leaves the shift state unspecified, so it starts afresh before the next
      // character.
      memset(&state, 0, sizeof state);
      out.push_back('?');
    } else {
      out.append(bytes, len);
    }
  }
  return out;
}
