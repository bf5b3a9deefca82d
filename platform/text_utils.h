// Wide strings (16-bit code units) and their conversions to and from the
// locale's multibyte encoding, plus the small text, number and process helpers
// every subsystem shares. All free functions, no state but the process locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include "runtime/allocator.h"

typedef std::basic_string<char16_t, std::char_traits<char16_t>, nuke::Allocator<char16_t> >
    WideString;

// Defined in text_utils.cpp; like every namespace-scope object they are not
// ready during other files' static initialisation.
extern const WideString kPathSeparator;     // "/"
extern const WideString kBadPathSeparator;  // "\"

// Puts the environment's locale in force once; every conversion calls it, so
// the first conversion does it at the latest. Start-up calls it explicitly.
// Where the locale's character set is ASCII (the C and POSIX locales, no
// locale at all), every conversion takes text as UTF-8 instead; every other
// locale keeps its own encoding.
void ensure_process_locale();
// True when conversions take text as UTF-8 because the locale is ASCII.
bool text_is_utf8_without_locale();

// True when the conversions read each byte 0x01..0x7F as that one character
// (ASCII, UTF-8 and every other stateless ASCII-compatible encoding).
bool ascii_reads_as_itself();

// One character of the conversions' multibyte encoding at the front of
// bytes[0, size), as mbrtowc answers: its length, 0 for a NUL, -1 invalid
// (also for a surrogate or a code point past U+10FFFF), -2 cut short.
size_t decode_multibyte_char(const char* bytes, size_t size, uint32_t* codePoint, mbstate_t* state);

// Win32-shaped conversions; code page, flags and the last two arguments are
// ignored. Results: the count the whole source needs (bytes, or 16-bit
// units), -1 when it cannot convert.
int WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* src, int srcLen,
                        char* dst, int dstSize, const char* defaultChar, int* defaultUsed);
// Stores only whole characters: a surrogate pair that does not fit is left out.
int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLen,
                        char16_t* dst, int dstSize);

// Wide strings are UTF-16: a character above U+FFFF is a surrogate pair,
// which converts whole both ways. Both stop at the first NUL.
// Text the locale's encoding cannot represent (a lone surrogate unit, bytes
// that are not valid multibyte text) gives the empty string, never a part of
// it: a path cut short can name an existing parent, an empty path names
// nothing, so every operating-system call on it fails harmlessly.
std::string narrow_lib(const WideString& text);
WideString widen_lib(const std::string& text);
// True when the bytes widen and narrow back to themselves: only such a name
// can be handed on as a wide string and still name the same file.
bool round_trips(const std::string& text);

// Digits "0"-"9" then "a"-"z", no prefix, no leading zeros. string_ito puts a
// "-" in front of negative values in radix 10 only; in any other radix it
// prints the 32-bit pattern. A radix outside 2..36 gives the empty string.
WideString string_ito(int32_t value, int radix);
WideString string_uito(uint32_t value, int radix);

// Non-overlapping occurrences from the left; the replacement is never searched.
// Returns how many were replaced (0 for an empty pattern or text).
size_t replace_all(WideString& text, const WideString& pattern, const WideString& replacement);
// strcasecmp of the narrowed texts: only the locale's single-byte letters fold.
int compare_nocase(const WideString& a, const WideString& b);
// True only for the single unit "/".
bool isDiskRoot(const WideString& path);

// Suspends the calling thread; values <= 0 return at once.
void Sleep(int milliseconds);

// Case-insensitive ordering for sorted containers (compare_nocase < 0).
struct NoCaseLess {
  bool operator()(const WideString& a, const WideString& b) const {
    return compare_nocase(a, b) < 0;
  }
};
