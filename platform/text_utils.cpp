// Conversions between wide strings and the locale's multibyte text, number
// formatting and parsing, replacement, case-insensitive comparison and the
// small process helpers. Nothing here keeps state but the process locale,
// which is put in force once and never changed afterwards.
#include "platform/text_utils.h"

#include <errno.h>
#include <langinfo.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <vector>

const WideString kPathSeparator(u"/");
const WideString kBadPathSeparator(u"\\");

namespace {

// Set once, together with the locale: true when the locale's encoding writes
// each of U+0001..U+007F as that one byte and stays in its initial shift
// state, so that a text of such units converts to its units as bytes. Not so
// in every encoding (some put other signs at 0x5C or 0x7E); there the
// conversions always go through wcrtomb.
bool g_asciiIsIdentity = false;
// Set once, together with the locale: the locale's character set is plain
// ASCII (the C and POSIX locales, where a script started by cron, a service
// manager or "ssh -T" runs). File names and texts are then taken as UTF-8,
// as current language runtimes do for the same case: ASCII text reads the
// same either way, and a name with an accent still converts.
bool g_utf8ForAscii = false;

bool ascii_is_identity_in_locale() {
  mbstate_t state;
  memset(&state, 0, sizeof state);
  char bytes[MB_LEN_MAX];
  for (wchar_t c = 1; c < 0x80; ++c) {
    if (wcrtomb(bytes, c, &state) != 1 || bytes[0] != static_cast<char>(c)) return false;
    if (!mbsinit(&state)) return false;
  }
  return true;
}

bool codeset_is_ascii() {
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr) return false;
  return strcmp(codeset, "ANSI_X3.4-1968") == 0 || strcmp(codeset, "ASCII") == 0 ||
         strcmp(codeset, "US-ASCII") == 0;
}

bool is_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-8 of one code point (no surrogate, at most U+10FFFF); the byte count.
size_t utf8_encode(uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Strict UTF-8 as glibc's UTF-8 locales read it: shortest forms only, no
// encoded surrogates, nothing above U+10FFFF. Results as mbrtowc's: the
// length, 0 for NUL, -1 invalid, -2 cut short (all bytes there fit so far).
size_t utf8_decode(const char* s, size_t n, uint32_t* c) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  if (n == 0) return static_cast<size_t>(-2);
  unsigned char b = p[0];
  if (b < 0x80) {
    *c = b;
    return b == 0 ? 0 : 1;
  }
  size_t length;
  uint32_t value;
  uint32_t least;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2, value = b & 0x1F, least = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3, value = b & 0x0F, least = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4, value = b & 0x07, least = 0x10000;
  } else {
    return static_cast<size_t>(-1);
  }
  for (size_t i = 1; i < length; ++i) {
    if (i >= n) return static_cast<size_t>(-2);
    if ((p[i] & 0xC0) != 0x80) return static_cast<size_t>(-1);
    value = (value << 6) | (p[i] & 0x3F);
  }
  if (value < least || value > 0x10FFFF || is_surrogate(value)) return static_cast<size_t>(-1);
  *c = value;
  return length;
}

// One character of the process encoding to bytes; -1 when it has none.
// Callers have put the locale in force.
size_t encode_char(uint32_t c, char* out, mbstate_t* state) {
  if (g_utf8ForAscii) return utf8_encode(c, out);
  return wcrtomb(out, static_cast<wchar_t>(c), state);
}

// Units before the first NUL, never more than `limit` when limit >= 0.
size_t wide_length(const char16_t* src, int limit) {
  size_t n = 0;
  if (limit < 0) {
    while (src[n] != 0) ++n;
  } else {
    while (n < static_cast<size_t>(limit) && src[n] != 0) ++n;
  }
  return n;
}

// True when the first n units are all below 0x80 and the locale writes those
// as themselves: then the text's multibyte form is its units, one byte each.
// Callers have put the locale in force.
bool converts_as_ascii(const char16_t* src, size_t n) {
  if (!g_asciiIsIdentity) return false;
  char16_t any = 0;
  for (size_t i = 0; i < n; ++i) any |= src[i];
  return any < 0x80;
}

}  // namespace

void ensure_process_locale() {
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    setlocale(LC_ALL, "");
    g_utf8ForAscii = codeset_is_ascii();
    g_asciiIsIdentity = g_utf8ForAscii || ascii_is_identity_in_locale();
  });
}

bool ascii_reads_as_itself() {
  ensure_process_locale();
  return g_asciiIsIdentity;
}

bool text_is_utf8_without_locale() {
  ensure_process_locale();
  return g_utf8ForAscii;
}

size_t decode_multibyte_char(const char* bytes, size_t size, uint32_t* codePoint,
                             mbstate_t* state) {
  ensure_process_locale();
  uint32_t c = 0;
  size_t length;
  if (g_utf8ForAscii) {
    length = utf8_decode(bytes, size, &c);
  } else {
    wchar_t wc = 0;
    length = mbrtowc(&wc, bytes, size, state);
    c = static_cast<uint32_t>(wc);
  }
  if (length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2)) return length;
  // No UTF-16 form: a surrogate code point or one past U+10FFFF, whatever
  // the locale made of the bytes.
  if (is_surrogate(c) || c > 0x10FFFF) return static_cast<size_t>(-1);
  *codePoint = c;
  return length;
}

int WideCharToMultiByte(uint32_t, uint32_t, const char16_t* src, int srcLen, char* dst, int dstSize,
                        const char*, int*) {
  ensure_process_locale();
  if (src == nullptr) return 0;
  // The length only bounds the reading: the text ends at its first NUL, and a
  // negative length means "up to the NUL".
  const size_t n = wide_length(src, srcLen);
  if (n == 0) return 0;
  const size_t room = (dst != nullptr && dstSize > 0) ? static_cast<size_t>(dstSize) : 0;
  if (room > 0) memset(dst, 0, room);

  if (converts_as_ascii(src, n)) {
    // One byte per unit: the same bytes, count and -1 for an oversized text
    // as the loop below gives.
    const size_t stored = std::min(n, room);
    for (size_t i = 0; i < stored; ++i) dst[i] = static_cast<char>(src[i]);
    return n > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(n);
  }

  mbstate_t state;
  memset(&state, 0, sizeof state);
  char bytes[MB_LEN_MAX > 4 ? MB_LEN_MAX : 4];
  size_t count = 0;
  bool writing = room > 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = src[i];
    // A character above U+FFFF comes as a surrogate pair and converts whole;
    // half of a pair stands for no character and has no multibyte form.
    if (is_high_surrogate(c) && i + 1 < n && is_low_surrogate(src[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (src[i + 1] - 0xDC00u);
      ++i;
    } else if (is_surrogate(c)) {
      return -1;
    }
    size_t len = encode_char(c, bytes, &state);
    if (len == static_cast<size_t>(-1)) return -1;
    // Only whole characters go into the destination; once one does not fit,
    // the rest is counted but not written.
    if (writing && count + len <= room) {
      memcpy(dst + count, bytes, len);
    } else {
      writing = false;
    }
    count += len;
    if (count > static_cast<size_t>(INT_MAX)) return -1;
  }
  return static_cast<int>(count);
}

int MultiByteToWideChar(uint32_t, uint32_t, const char* src, int, char16_t* dst, int dstSize) {
  ensure_process_locale();
  if (src == nullptr) return 0;
  const size_t total = strlen(src);

  // First pass validates and counts units (two for a character above
  // U+FFFF), so that invalid text writes nothing.
  mbstate_t state;
  memset(&state, 0, sizeof state);
  size_t count = 0;
  for (size_t pos = 0; pos < total;) {
    // Where the locale reads U+0001..U+007F as those bytes, an ASCII byte is
    // its own character in the initial state: no call needed.
    if (g_asciiIsIdentity && static_cast<unsigned char>(src[pos]) < 0x80) {
      ++pos;
      ++count;
      continue;
    }
    uint32_t c;
    size_t len = decode_multibyte_char(src + pos, total - pos, &c, &state);
    if (len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2) || len == 0) return -1;
    pos += len;
    count += c > 0xFFFF ? 2 : 1;
  }
  if (count == 0) return 0;
  if (count > static_cast<size_t>(INT_MAX)) return -1;

  const size_t room = (dst != nullptr && dstSize > 0) ? static_cast<size_t>(dstSize) : 0;
  memset(&state, 0, sizeof state);
  size_t pos = 0;
  size_t stored = 0;
  while (stored < room && pos < total) {
    uint32_t c = static_cast<unsigned char>(src[pos]);
    if (g_asciiIsIdentity && c < 0x80) {
      ++pos;
    } else {
      pos += decode_multibyte_char(src + pos, total - pos, &c, &state);
    }
    if (c <= 0xFFFF) {
      dst[stored++] = static_cast<char16_t>(c);
    } else {
      // Both halves of the pair or neither: half a pair names no character.
      if (stored + 2 > room) break;
      c -= 0x10000;
      dst[stored++] = static_cast<char16_t>(0xD800 + (c >> 10));
      dst[stored++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
  }
  return static_cast<int>(count);
}

std::string narrow_lib(const WideString& text) {
  const size_t n = text.size();
  if (n == 0 || n > static_cast<size_t>(INT_MAX / 4 - 1)) return std::string();
  // Most paths are plain ASCII: their bytes are their units, and neither the
  // work buffer nor a conversion per unit is needed.
  ensure_process_locale();
  const char16_t* units = text.data();
  const size_t length = wide_length(units, static_cast<int>(n));
  if (converts_as_ascii(units, length)) return std::string(units, units + length);

  std::string buffer(4 * n + 1, '\0');
  int count = WideCharToMultiByte(0, 0, text.c_str(), static_cast<int>(n), &buffer[0],
                                  static_cast<int>(buffer.size()), nullptr, nullptr);
  // A text that cannot be represented gives the empty string, never a
  // prefix: a cut path can name an existing parent directory.
  if (count <= 0) return std::string();
  if (static_cast<size_t>(count) >= buffer.size()) {
    // Encodings with more than four bytes for one unit: convert again.
    buffer.assign(static_cast<size_t>(count) + 1, '\0');
    count = WideCharToMultiByte(0, 0, text.c_str(), static_cast<int>(n), &buffer[0],
                                static_cast<int>(buffer.size()), nullptr, nullptr);
    if (count <= 0) return std::string();
  }
  buffer.resize(static_cast<size_t>(count));
  return buffer;
}

WideString widen_lib(const std::string& text) {
  const size_t n = text.size();
  if (n == 0 || n > static_cast<size_t>(INT_MAX - 1)) return WideString();
  // A character takes at least one byte and at most two units; the count
  // comes first so that no encoding can outgrow the buffer.
  const int count = MultiByteToWideChar(0, 0, text.c_str(), static_cast<int>(n), nullptr, 0);
  if (count <= 0) return WideString();
  WideString buffer(static_cast<size_t>(count), u'\0');
  if (MultiByteToWideChar(0, 0, text.c_str(), static_cast<int>(n), &buffer[0], count) != count)
    return WideString();
  return buffer;
}

bool round_trips(const std::string& text) {
  return !text.empty() && narrow_lib(widen_lib(text)) == text;
}

namespace {

WideString format_digits(uint32_t value, int radix, bool negative) {
  if (radix < 2 || radix > 36) return WideString();
  char16_t digits[34];
  size_t pos = sizeof digits / sizeof digits[0];
  do {
    uint32_t digit = value % static_cast<uint32_t>(radix);
    digits[--pos] = static_cast<char16_t>(digit < 10 ? u'0' + digit : u'a' + (digit - 10));
    value /= static_cast<uint32_t>(radix);
  } while (value != 0);
  if (negative) digits[--pos] = u'-';
  return WideString(digits + pos, digits + sizeof digits / sizeof digits[0]);
}

}  // namespace

WideString string_ito(int32_t value, int radix) {
  if (value < 0 && radix == 10) {
    return format_digits(0u - static_cast<uint32_t>(value), radix, true);
  }
  return format_digits(static_cast<uint32_t>(value), radix, false);
}

WideString string_uito(uint32_t value, int radix) { return format_digits(value, radix, false); }

size_t replace_all(WideString& text, const WideString& pattern, const WideString& replacement) {
  if (pattern.empty() || text.empty()) return 0;
  if (pattern.size() == replacement.size()) {
    size_t count = 0;
    for (size_t pos = text.find(pattern); pos != WideString::npos;
         pos = text.find(pattern, pos + pattern.size())) {
      text.replace(pos, pattern.size(), replacement);
      ++count;
    }
    return count;
  }
  std::vector<size_t> hits;
  for (size_t pos = text.find(pattern); pos != WideString::npos;
       pos = text.find(pattern, pos + pattern.size())) {
    hits.push_back(pos);
  }
  if (hits.empty()) return 0;
  WideString result;
  result.reserve(text.size() + hits.size() * replacement.size() - hits.size() * pattern.size());
  size_t from = 0;
  for (size_t hit : hits) {
    result.append(text, from, hit - from);
    result.append(replacement);
    from = hit + pattern.size();
  }
  result.append(text, from, WideString::npos);
  text.swap(result);
  return hits.size();
}

int compare_nocase(const WideString& a, const WideString& b) {
  return strcasecmp(narrow_lib(a).c_str(), narrow_lib(b).c_str());
}

bool isDiskRoot(const WideString& path) { return path.size() == 1 && path[0] == u'/'; }

void Sleep(int milliseconds) {
  if (milliseconds <= 0) return;
  struct timespec left;
  left.tv_sec = milliseconds / 1000;
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
