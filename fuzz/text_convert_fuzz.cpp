// Fuzzes the conversions between wide (UTF-16) and narrow text with no locale
// in force, where they take text as UTF-8 with their own decoder, against
// glibc's C.UTF-8 conversions as the oracle:
//   1. bytes widen exactly as the oracle decodes them (a character above
//      U+FFFF as its surrogate pair), or to nothing when they are not UTF-8,
//      and narrow back to the same bytes;
//   2. 16-bit units (the input as UTF-16LE) narrow exactly as the oracle
//      encodes them, pairs joined, or to nothing when a surrogate stands
//      alone, and widen back to the same units;
//   3. a conversion into a destination too small for the whole text stores
//      only whole characters, never half of a pair, and counts the whole text.
#include <locale.h>
#include <wchar.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

locale_t utf8_locale() {
  static locale_t s_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  FUZZ_CHECK(s_locale != static_cast<locale_t>(0));
  return s_locale;
}

// The oracle's decoding of bytes (up to the first NUL) into UTF-16 units;
// false when they are not UTF-8 or name a code point UTF-16 has not.
bool oracle_widen(const std::string& bytes, WideString& out) {
  locale_t previous = uselocale(utf8_locale());
  mbstate_t state;
  memset(&state, 0, sizeof state);
  bool ok = true;
  for (size_t i = 0; i < bytes.size() && bytes[i] != '\0';) {
    wchar_t wc;
    size_t n = mbrtowc(&wc, bytes.data() + i, bytes.size() - i, &state);
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      ok = false;
      break;
    }
    uint32_t c = static_cast<uint32_t>(wc);
    // glibc reads forms up to 0x7FFFFFFF; UTF-16 ends at U+10FFFF.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      ok = false;
      break;
    }
    if (c > 0xFFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += n;
  }
  uselocale(previous);
  return ok;
}

// The oracle's encoding of units (up to the first NUL); false for a lone
// surrogate.
bool oracle_narrow(const WideString& units, std::string& out) {
  locale_t previous = uselocale(utf8_locale());
  mbstate_t state;
  memset(&state, 0, sizeof state);
  bool ok = true;
  for (size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      ok = false;
      break;
    }
    char buffer[MB_LEN_MAX];
    size_t n = wcrtomb(buffer, static_cast<wchar_t>(c), &state);
    if (n == static_cast<size_t>(-1)) {
      ok = false;
      break;
    }
    out.append(buffer, n);
  }
  uselocale(previous);
  return ok;
}

std::string until_nul(const std::string& text) { return text.substr(0, text.find('\0')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzDir dir(false);
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // 1. bytes -> units -> bytes
  WideString want;
  const bool valid = oracle_widen(bytes, want);
  const WideString wide = widen_lib(bytes);
  if (valid) {
    FUZZ_CHECK(wide == want);
    FUZZ_CHECK(narrow_lib(wide) == until_nul(bytes));
    FUZZ_CHECK(round_trips(until_nul(bytes)) == !wide.empty());
  } else {
    FUZZ_CHECK(wide.empty());
    FUZZ_CHECK(!round_trips(until_nul(bytes)));
  }

  // 3. small destinations: whole characters only, the whole count returned
  const std::string text = until_nul(bytes);
  if (valid && !want.empty()) {
    const int room = static_cast<int>(data[0] % (want.size() + 1));
    std::vector<char16_t> out(want.size() + 1, 0x7777);
    const int count = MultiByteToWideChar(0, 0, text.c_str(), static_cast<int>(text.size()),
                                          out.data(), room);
    FUZZ_CHECK(count == static_cast<int>(want.size()));
    int stored = 0;
    while (stored < room && out[stored] != 0x7777) ++stored;
    FUZZ_CHECK(stored >= room - 1);  // at most the half of a pair left out
    for (int i = 0; i < stored; ++i) FUZZ_CHECK(out[i] == want[i]);
    if (stored > 0) FUZZ_CHECK(!(want[stored - 1] >= 0xD800 && want[stored - 1] <= 0xDBFF));
  }

  // 2. units -> bytes -> units
  WideString units;
  for (size_t i = 0; i + 1 < size; i += 2)
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  std::string encoded;
  const bool representable = oracle_narrow(units, encoded);
  const std::string narrow = narrow_lib(units);
  if (representable) {
    FUZZ_CHECK(narrow == encoded);
    WideString prefix = units.substr(0, units.find(u'\0'));
    FUZZ_CHECK(widen_lib(narrow) == prefix);
  } else {
    FUZZ_CHECK(narrow.empty());
  }
  return 0;
}
