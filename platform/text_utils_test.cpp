// Conversions, number formatting and parsing, replacement, comparison and the
// process helpers.
#include "platform/text_utils.h"

#include <gtest/gtest.h>
#include <langinfo.h>
#include <sys/wait.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// The conversions take their encoding from the environment the first time
// they run; every test of this executable expects UTF-8, so the environment
// says so before any test (and any conversion) runs.
const bool kUtf8Environment = [] {
  setenv("LC_ALL", "C.UTF-8", 1);
  return true;
}();

WideString W(const char16_t* text) { return WideString(text); }

std::string hex(const std::string& bytes) {
  std::string out;
  char part[4];
  for (unsigned char c : bytes) {
    snprintf(part, sizeof part, "%02X ", c);
    out += part;
  }
  return out;
}

TEST(TextUtils, LocaleIsTakenFromTheEnvironment) {
  ASSERT_TRUE(kUtf8Environment);
  ensure_process_locale();
  EXPECT_STREQ("UTF-8", nl_langinfo(CODESET));
}

TEST(TextUtils, NarrowAndWidenRoundTrip) {
  struct Case {
    WideString wide;
    std::string narrow;
    const char* note;
  };
  const Case cases[] = {
      {W(u""), "", "empty"},
      {W(u"abc"), "abc", "ascii"},
      {W(u"\x0436\x0020\x20AC"), "\xD0\xB6\x20\xE2\x82\xAC", "two- and three-byte forms"},
      {W(u"/home/\x00FC" u"ber/x"), "/home/\xC3\xBC" "ber/x", "path"},
      {W(u"\xFFFF"), "\xEF\xBF\xBF", "last BMP unit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(hex(c.narrow), hex(narrow_lib(c.wide)));
    EXPECT_TRUE(c.wide == widen_lib(c.narrow));
  }
}

TEST(TextUtils, NarrowFailuresAndCuts) {
  struct Case {
    WideString wide;
    std::string want;
    const char* note;
  };
  WideString embedded(u"ab");
  embedded.push_back(0);
  embedded += u"cd";
  const Case cases[] = {
      {W(u"\xD800"), "", "lone high surrogate"},
      {W(u"abc\xDC00"), "", "low surrogate after text gives nothing, not a prefix"},
      {W(u"/home/u/\xD83D\xDE00/x"), "", "surrogate pair"},
      {embedded, "ab", "embedded NUL ends the text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(hex(c.want), hex(narrow_lib(c.wide)));
  }
}

TEST(TextUtils, WidenFailuresAndCuts) {
  struct Case {
    std::string narrow;
    WideString want;
    const char* note;
  };
  const Case cases[] = {
      {"\xF0\x9F\x98\x80", W(u"\xF600"), "U+1F600 keeps its low 16 bits"},
      {"a\xF0\x90\x80\x80z", WideString{u'a', u'\0', u'z'}, "U+10000 becomes a NUL unit"},
      {"abc\xFF", W(u""), "invalid byte gives nothing"},
      {"\xC3", W(u""), "truncated sequence"},
      {"\xED\xA0\x80", W(u""), "encoded surrogate is not UTF-8"},
      {std::string("ab\0cd", 5), W(u"ab"), "embedded NUL ends the text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    WideString got = widen_lib(c.narrow);
    EXPECT_EQ(c.want.size(), got.size());
    EXPECT_TRUE(c.want == got);
  }
}

TEST(TextUtils, WideCharToMultiByteCountsAndFills) {
  const char16_t* src = u"\x0436\x0020\x20AC";
  char dst[8];
  memset(dst, 'x', sizeof dst);
  EXPECT_EQ(6, WideCharToMultiByte(0, 0, src, 3, dst, 8, nullptr, nullptr));
  EXPECT_EQ(0, memcmp(dst, "\xD0\xB6\x20\xE2\x82\xAC\0\0", 8));

  // Too small: whole characters only, the rest zero, the full count returned.
  memset(dst, 'x', sizeof dst);
  EXPECT_EQ(6, WideCharToMultiByte(0, 0, src, 3, dst, 4, nullptr, nullptr));
  EXPECT_EQ(0, memcmp(dst, "\xD0\xB6\x20\0xxxx", 8));

  // A pure count writes nothing.
  EXPECT_EQ(6, WideCharToMultiByte(0, 0, src, 3, nullptr, 0, nullptr, nullptr));

  // Empty text leaves the destination untouched.
  memset(dst, 'x', sizeof dst);
  EXPECT_EQ(0, WideCharToMultiByte(0, 0, u"", 0, dst, 8, nullptr, nullptr));
  EXPECT_EQ('x', dst[0]);

  // A surrogate: -1, the converted prefix and zeros.
  memset(dst, 'x', sizeof dst);
  EXPECT_EQ(-1, WideCharToMultiByte(0, 0, u"ab\xD800" u"c", 4, dst, 8, nullptr, nullptr));
  EXPECT_EQ(0, memcmp(dst, "ab\0\0\0\0\0\0", 8));

  // The length bounds the reading even when no NUL comes within it.
  const char16_t unterminated[3] = {u'a', u'b', u'c'};
  EXPECT_EQ(2, WideCharToMultiByte(0, 0, unterminated, 2, nullptr, 0, nullptr, nullptr));
}

TEST(TextUtils, MultiByteToWideCharCountsAndStores) {
  const char* src = "\xD0\xB6\x20\xE2\x82\xAC";
  char16_t dst[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(3, MultiByteToWideChar(0, 0, src, 6, dst, 0));
  EXPECT_EQ(9, dst[0]);
  EXPECT_EQ(3, MultiByteToWideChar(0, 0, src, 6, dst, 5));
  EXPECT_EQ(0x0436, dst[0]);
  EXPECT_EQ(0x0020, dst[1]);
  EXPECT_EQ(0x20AC, dst[2]);
  EXPECT_EQ(9, dst[3]) << "no terminating NUL is written";

  char16_t two[3] = {9, 9, 9};
  EXPECT_EQ(3, MultiByteToWideChar(0, 0, src, 6, two, 2));
  EXPECT_EQ(0x0020, two[1]);
  EXPECT_EQ(9, two[2]);

  char16_t untouched[3] = {9, 9, 9};
  EXPECT_EQ(-1, MultiByteToWideChar(0, 0, "ab\xFF", 3, untouched, 3));
  EXPECT_EQ(9, untouched[0]) << "invalid text writes nothing";
  EXPECT_EQ(0, MultiByteToWideChar(0, 0, "", 0, untouched, 3));
}

TEST(TextUtils, NumberFormatting) {
  struct Case {
    bool isSigned;
    int64_t value;
    int radix;
    const char16_t* want;
  };
  const Case cases[] = {
      {true, 0, 10, u"0"},
      {true, 42, 10, u"42"},
      {true, -7, 10, u"-7"},
      {true, INT32_MIN, 10, u"-2147483648"},
      {true, INT32_MAX, 10, u"2147483647"},
      {true, -1, 16, u"ffffffff"},
      {true, 5, 2, u"101"},
      {true, 35, 36, u"z"},
      {true, INT32_MIN, 2, u"10000000000000000000000000000000"},
      {true, 10, 1, u""},
      {true, 10, 37, u""},
      {false, 4294967295LL, 10, u"4294967295"},
      {false, 0, 10, u"0"},
      {false, 255, 16, u"ff"},
      {false, 10, 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow_lib(c.want) + " radix " + std::to_string(c.radix));
    WideString got = c.isSigned ? string_ito(static_cast<int32_t>(c.value), c.radix)
                                : string_uito(static_cast<uint32_t>(c.value), c.radix);
    EXPECT_EQ(narrow_lib(c.want), narrow_lib(got));
  }
}

TEST(TextUtils, NumberParsing) {
  struct Case {
    const char16_t* text;
    uint64_t want;
  };
  const Case cases[] = {
      {u"0042abc", 42},
      {u"", 0},
      {u"-5", 0},
      {u" 5", 0},
      {u"18446744073709551615", 18446744073709551615ull},
      {u"18446744073709551616", 0},
      {u"18446744073709551617x", 1},
      {u"\x0661", 0},  // digits of other scripts are not digits here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow_lib(c.text));
    EXPECT_EQ(c.want, string_toul(c.text));
  }
}

TEST(TextUtils, ReplaceAll) {
  struct Case {
    const char16_t* text;
    WideString pattern;
    WideString replacement;
    const char16_t* want;
    size_t count;
  };
  const Case cases[] = {
      {u"a\\b\\\\c", kBadPathSeparator, kPathSeparator, u"a/b//c", 3},
      {u"aaaa", W(u"aa"), W(u"b"), u"bb", 2},
      {u"aaa", W(u"aa"), W(u"b"), u"ba", 1},
      {u"aa", W(u"a"), W(u"aa"), u"aaaa", 2},
      {u"abc", W(u""), W(u"x"), u"abc", 0},
      {u"", W(u"a"), W(u"x"), u"", 0},
      {u"abc", W(u"x"), W(u"yy"), u"abc", 0},
      {u"xaxbx", W(u"x"), W(u""), u"ab", 3},
      {u"abab", W(u"ab"), W(u"ba"), u"baba", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow_lib(c.text) + " / " + narrow_lib(c.pattern));
    WideString text(c.text);
    EXPECT_EQ(c.count, replace_all(text, c.pattern, c.replacement));
    EXPECT_EQ(narrow_lib(c.want), narrow_lib(text));
  }
}

TEST(TextUtils, CompareNocase) {
  EXPECT_EQ(0, compare_nocase(u"Version", u"VERSION"));
  EXPECT_LT(compare_nocase(u"a", u"B"), 0);
  EXPECT_GT(compare_nocase(u"b", u"A"), 0);
  EXPECT_EQ(0, compare_nocase(u"", u""));
  // Only ASCII letters fold in a UTF-8 locale.
  EXPECT_NE(0, compare_nocase(u"\x00FC", u"\x00DC"));
  NoCaseLess less;
  EXPECT_FALSE(less(u"de", u"DE"));
  EXPECT_TRUE(less(u"de", u"EN"));
}

TEST(TextUtils, IsDiskRoot) {
  EXPECT_TRUE(isDiskRoot(kPathSeparator));
  EXPECT_FALSE(isDiskRoot(u""));
  EXPECT_FALSE(isDiskRoot(u"//"));
  EXPECT_FALSE(isDiskRoot(u"/home"));
  EXPECT_FALSE(isDiskRoot(kBadPathSeparator));
}

TEST(TextUtils, RunLinuxCommandGivesTheWaitStatus) {
  int status = run_linux_command("exit 3");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(3, WEXITSTATUS(status));
  EXPECT_EQ(0, run_linux_command("true"));
  EXPECT_EQ(-1, run_linux_command(nullptr));
}

TEST(TextUtils, OneLineOutput) {
  struct Case {
    const char16_t* command;
    const char16_t* want;
  };
  const Case cases[] = {
      {u"printf 'abc\\n'", u"abc"},
      {u"printf abc", u"abc"},
      {u"true", u""},
      {u"printf 'one\\ntwo\\n'", u"one"},
      {u"printf '\\320\\266'", u"\x0436"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow_lib(c.command));
    EXPECT_EQ(narrow_lib(c.want), narrow_lib(get_one_line_output(c.command)));
  }
  // A long line is cut to 254 bytes.
  EXPECT_EQ(254u, get_one_line_output(u"head -c 400 /dev/zero | tr '\\0' x").size());
}

TEST(TextUtils, WfopenReadsRawBytesWhateverTheMode) {
  TempDir dir;
  const std::string bytes("\xFF\xFE" "a\0b\r\n", 7);
  write_file(dir.sub("c\xC3\xBC.cfg"), bytes);
  WideString path = widen_lib(dir.sub("c\xC3\xBC.cfg"));
  for (const char16_t* mode : {u"rt, ccs=UNICODE", u"rt, ccs=UTF-8", u"rb"}) {
    SCOPED_TRACE(narrow_lib(mode));
    FILE* f = _wfopen(path.c_str(), mode);
    ASSERT_NE(nullptr, f);
    char buffer[16];
    size_t got = fread(buffer, 1, sizeof buffer, f);
    fclose(f);
    EXPECT_EQ(bytes, std::string(buffer, got));
  }
  EXPECT_EQ(nullptr, _wfopen(widen_lib(dir.sub("missing")).c_str(), u"r"));
  EXPECT_EQ(ENOENT, errno);
}

TEST(TextUtils, SleepReturns) {
  Sleep(0);
  Sleep(-5);
  Sleep(2);
}

}  // namespace
