// Wide strings (16-bit code units) and their conversions to and from the
// locale's multibyte encoding, plus the small text, number and process helpers
// every subsystem shares. All free functions, no state but the process locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/allocator.h"

typedef std::basic_string<char16_t, std::char_traits<char16_t>, nuke::Allocator<char16_t> >
    WideString;

extern const WideString kPathSeparator;     // "/"
extern const WideString kBadPathSeparator;  // "\"

// Puts the environment's locale in force once; every conversion calls it, so
// the first conversion does it at the latest. Start-up calls it explicitly.
void ensure_process_locale();

// Win32-shaped conversions; code page, flags and the last two arguments are
// ignored. Results: the count the whole source needs, -1 when it cannot convert.
int WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* src, int srcLen,
                        char* dst, int dstSize, const char* defaultChar, int* defaultUsed);
int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLen,
                        char16_t* dst, int dstSize);

std::string narrow_lib(const WideString& text);
WideString widen_lib(const std::string& text);

WideString string_ito(int32_t value, int radix);
WideString string_uito(uint32_t value, int radix);
uint64_t string_toul(const WideString& text);

size_t replace_all(WideString& text, const WideString& pattern, const WideString& replacement);
int compare_nocase(const WideString& a, const WideString& b);
bool isDiskRoot(const WideString& path);

// Runs a command line through the shell: the caller quotes what it puts in.
int run_linux_command(const char* command);
WideString get_one_line_output(const WideString& command);

FILE* _wfopen(const char16_t* path, const char16_t* mode);
void Sleep(int milliseconds);

// Case-insensitive ordering for sorted containers (compare_nocase < 0).
struct NoCaseLess {
  bool operator()(const WideString& a, const WideString& b) const {
    return compare_nocase(a, b) < 0;
  }
};
