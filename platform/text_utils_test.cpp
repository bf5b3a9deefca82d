// Conversions, number formatting and parsing, replacement, comparison and the
// process helpers.
#include "platform/text_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <langinfo.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// The conversions take their encoding from the environment the first time
// they run; every test of this executable expects UTF-8, so the environment
// says so before any test (and any conversion) runs.
// A child started by AsciiShortcutOnlyWhereAsciiIsItself keeps the locale
// that its parent chose for it.
const char kChildLocaleVariable[] = "VORN_TEXT_TEST_CHILD_LOCALE";
const bool kUtf8Environment = [] {
  if (getenv(kChildLocaleVariable) == nullptr) setenv("LC_ALL", "C.UTF-8", 1);
  return true;
}();

// The conversion one unit at a time, as the locale writes each (what every
// text took before plain ASCII had its shortcut); empty when a unit has no
// multibyte form.
std::string converted_unit_by_unit(const WideString& text) {
  ensure_process_locale();
  std::string out;
  mbstate_t state;
  memset(&state, 0, sizeof state);
  char bytes[MB_LEN_MAX];
  for (char16_t unit : text) {
    if (unit == 0) break;
    if (unit >= 0xD800 && unit <= 0xDFFF) return std::string();
    size_t len = wcrtomb(bytes, static_cast<wchar_t>(unit), &state);
    if (len == static_cast<size_t>(-1)) return std::string();
    out.append(bytes, len);
  }
  return out;
}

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
      {W(u"/home/\x00FC"
         u"ber/x"),
       "/home/\xC3\xBC"
       "ber/x",
       "path"},
      {W(u"\xFFFF"), "\xEF\xBF\xBF", "last BMP unit"},
      {W(u"/home/u/\xD83D\xDE00/x"), "/home/u/\xF0\x9F\x98\x80/x", "a pair is one character"},
      {W(u"a\xD800\xDC00"), "a\xF0\x90\x80\x80", "U+10000, the first above U+FFFF"},
      {W(u"\xDBFF\xDFFF"), "\xF4\x8F\xBF\xBF", "U+10FFFF, the last character"},
      {W(u"Sch\x00E4tze \xD83D\xDCC1"), "Sch\xC3\xA4tze \xF0\x9F\x93\x81", "mixed"},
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
      {W(u"/home/u/\xDE00\xD83D/x"), "", "a pair in the wrong order is two lone halves"},
      {W(u"\xD83D\xD83D\xDE00"), "", "a high half before a pair"},
      {W(u"\xD83Dx\xDE00"), "", "halves apart"},
      {embedded, "ab", "embedded NUL ends the text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(hex(c.want), hex(narrow_lib(c.wide)));
  }
}

WideString all_ascii() {
  WideString text;
  for (char16_t unit = 1; unit < 0x80; ++unit) text.push_back(unit);
  return text;
}

// Plain ASCII takes a shortcut; every text must still narrow to the bytes
// that the conversion unit by unit gives.
TEST(TextUtils, AsciiShortcutGivesTheBytesOfTheConversion) {
  WideString embedded(u"abc");
  embedded.push_back(0);
  embedded += u"\x00FC";
  WideString leadingNul(1, u'\0');
  leadingNul += u"abc";
  WideString longPath;
  std::string longBytes;
  for (int i = 0; i < 200; ++i) {
    longPath += u"/dir" + string_ito(i, 10);
    longBytes += "/dir" + std::to_string(i);
  }
  std::string asciiBytes;
  for (int c = 1; c < 0x80; ++c) asciiBytes.push_back(static_cast<char>(c));
  struct Case {
    WideString text;
    std::string want;
    const char* note;
  };
  const Case cases[] = {
      {W(u"/home/user/.vornx8/Vorn/vornx8/tmplts/dir07/file0042.txt"),
       "/home/user/.vornx8/Vorn/vornx8/tmplts/dir07/file0042.txt", "ASCII path"},
      {all_ascii(), asciiBytes, "every ASCII unit"},
      {longPath, longBytes, "long ASCII path"},
      {W(u"abc\x007F"), "abc\x7F", "DEL is ASCII"},
      {W(u"abc\x0080"), "abc\xC2\x80", "U+0080 is not"},
      {W(u"/tmp/\x00FC"
         u"ber"),
       "/tmp/\xC3\xBC"
       "ber",
       "mixed"},
      {W(u"\x20AC"
         u"abc"),
       "\xE2\x82\xAC"
       "abc",
       "not ASCII at the start"},
      {W(u"abc\xD800"), "", "surrogate after ASCII gives nothing"},
      {W(u"\xDFFF"
         u"abc"),
       "", "surrogate before ASCII"},
      {embedded, "abc", "embedded NUL ends the text"},
      {leadingNul, "", "a NUL first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const std::string got = narrow_lib(c.text);
    EXPECT_EQ(hex(c.want), hex(got));
    EXPECT_EQ(hex(converted_unit_by_unit(c.text)), hex(got));
    // The Win32-shaped call gives the same bytes and their count.
    std::vector<char> out(4 * c.text.size() + 1, 'x');
    int count = WideCharToMultiByte(0, 0, c.text.c_str(), static_cast<int>(c.text.size()),
                                    out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    if (got.empty()) continue;
    ASSERT_EQ(static_cast<int>(got.size()), count);
    EXPECT_EQ(got, std::string(out.data(), got.size()));
    EXPECT_EQ(std::string(out.size() - got.size(), '\0'),
              std::string(out.data() + got.size(), out.size() - got.size()))
        << "the rest of the destination is zero";
  }
}

TEST(TextUtils, WideCharToMultiByteAsciiDestinations) {
  char dst[8];
  memset(dst, 'x', sizeof dst);
  EXPECT_EQ(5, WideCharToMultiByte(0, 0, u"hello", 5, dst, 8, nullptr, nullptr));
  EXPECT_EQ(0, memcmp(dst, "hello\0\0\0", 8));
  // Too small: what fits, the full count returned.
  memset(dst, 'x', sizeof dst);
  EXPECT_EQ(5, WideCharToMultiByte(0, 0, u"hello", 5, dst, 3, nullptr, nullptr));
  EXPECT_EQ(0, memcmp(dst, "helxxxxx", 8));
  EXPECT_EQ(5, WideCharToMultiByte(0, 0, u"hello", -1, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(3, WideCharToMultiByte(0, 0, u"hello", 3, nullptr, 0, nullptr, nullptr))
      << "the length bounds the reading";
  memset(dst, 'x', sizeof dst);
  EXPECT_EQ(2, WideCharToMultiByte(0, 0, u"ab\0cd", 5, dst, 8, nullptr, nullptr));
  EXPECT_EQ(0, memcmp(dst, "ab\0\0\0\0\0\0", 8));
}

// Runs one test of this executable again in a child whose environment holds
// only `environment` (and the marker that makes the test check, not spawn):
// the locale is put in force once per process, so each locale needs its own.
void run_in_child(const std::string& test, const std::vector<std::string>& environment) {
  TempDir dir;
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {self, &filter[0], nullptr};
  std::vector<std::string> vars = {std::string(kChildLocaleVariable) + "=1", "PATH=/usr/bin:/bin"};
  vars.insert(vars.end(), environment.begin(), environment.end());
  std::vector<char*> env;
  for (std::string& v : vars) env.push_back(&v[0]);
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, dir.sub("out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  ASSERT_EQ(0, posix_spawn(&pid, self, &actions, nullptr, argv, env.data()));
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  const std::string out = read_file(dir.sub("out"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
}

// Where the locale's encoding puts other signs at ASCII places (ISO 646
// for Britain writes U+00A3 as 0x23 and has no "#"), the shortcut must not
// be taken. Checked in a child process with such a locale, built here.
TEST(TextUtils, AsciiShortcutOnlyWhereAsciiIsItself) {
  const char* child = getenv(kChildLocaleVariable);
  if (child != nullptr) {
    ensure_process_locale();
    ASSERT_STREQ("BS_4730", nl_langinfo(CODESET));
    EXPECT_EQ("abc", narrow_lib(u"abc")) << "letters stand where ASCII has them";
    EXPECT_EQ("", narrow_lib(u"a#b")) << "no \"#\" in this encoding";
    EXPECT_EQ("", narrow_lib(u"~")) << "no \"~\" either";
    EXPECT_EQ("#5", narrow_lib(u"\x00A3"
                               u"5"))
        << "the pound sign at 0x23";
    EXPECT_EQ(-1, WideCharToMultiByte(0, 0, u"x#", 2, nullptr, 0, nullptr, nullptr));
    const WideString every = all_ascii();
    EXPECT_EQ(hex(converted_unit_by_unit(every)), hex(narrow_lib(every)));
    return;
  }
  TempDir dir;
  const std::string build =
      "localedef -c -i C -f ISO646-GB '" + dir.sub("gb_iso646") + "' >/dev/null 2>&1";
  if (system(build.c_str()) == -1) GTEST_SKIP() << "no shell";
  struct stat st;
  if (stat(dir.sub("gb_iso646/LC_CTYPE").c_str(), &st) != 0) {
    GTEST_SKIP() << "localedef cannot build an ISO 646 locale here";
  }
  run_in_child("TextUtils.AsciiShortcutOnlyWhereAsciiIsItself",
               {"LOCPATH=" + dir.path(), "LC_CTYPE=gb_iso646"});
}

// Without a locale (the C and POSIX locales, or none set: cron, "ssh -T", a
// service) names and texts are UTF-8, so an accent or a character above
// U+FFFF still converts, both ways, as it does under C.UTF-8.
TEST(TextUtils, NoLocaleMeansUtf8) {
  if (getenv(kChildLocaleVariable) != nullptr) {
    ensure_process_locale();
    ASSERT_STREQ("ANSI_X3.4-1968", nl_langinfo(CODESET));
    EXPECT_TRUE(text_is_utf8_without_locale());
    const WideString wide(u"/opt/V\x00F6rn \xD83D\xDE00/\x041A\x043B\x044E\x0447");
    const std::string bytes("/opt/V\xC3\xB6rn \xF0\x9F\x98\x80/\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87");
    EXPECT_EQ(hex(bytes), hex(narrow_lib(wide)));
    EXPECT_TRUE(wide == widen_lib(bytes));
    EXPECT_EQ("", narrow_lib(u"a\xD800")) << "a lone surrogate stays an error";
    EXPECT_TRUE(widen_lib("C:\\M\xFCller").empty()) << "a Latin-1 byte is no UTF-8";
    EXPECT_EQ(0, compare_nocase(u"\x00C4bc", u"\x00C4BC")) << "ASCII letters still fold";
    EXPECT_NE(0, compare_nocase(u"\x00C4", u"\x00E4")) << "and only they";
    return;
  }
  const std::vector<std::vector<std::string>> environments = {
      {}, {"LC_ALL=C"}, {"LANG=POSIX"}, {"LC_ALL=C", "LANG=C.UTF-8"}};
  for (const std::vector<std::string>& environment : environments) {
    SCOPED_TRACE(environment.empty() ? std::string("no locale variable") : environment[0]);
    run_in_child("TextUtils.NoLocaleMeansUtf8", environment);
  }
}

// A locale of its own encoding keeps it: Latin-1 text converts to Latin-1
// bytes, and what Latin-1 cannot write fails as before.
TEST(TextUtils, Latin1LocaleKeepsItsEncoding) {
  if (getenv(kChildLocaleVariable) != nullptr) {
    ensure_process_locale();
    ASSERT_STREQ("ISO-8859-1", nl_langinfo(CODESET));
    EXPECT_FALSE(text_is_utf8_without_locale());
    EXPECT_EQ(hex("C:\\M\xFCller"), hex(narrow_lib(u"C:\\M\x00FCller")));
    EXPECT_TRUE(WideString(u"C:\\M\x00FCller") == widen_lib("C:\\M\xFCller"));
    EXPECT_EQ("", narrow_lib(u"\xD83D\xDE00")) << "no Latin-1 form";
    EXPECT_EQ("", narrow_lib(u"\x20AC"));
    return;
  }
  TempDir dir;
  const std::string build =
      "localedef -c -i de_DE -f ISO-8859-1 '" + dir.sub("de_latin1") + "' >/dev/null 2>&1";
  if (system(build.c_str()) == -1) GTEST_SKIP() << "no shell";
  struct stat st;
  if (stat(dir.sub("de_latin1/LC_CTYPE").c_str(), &st) != 0) {
    GTEST_SKIP() << "localedef cannot build a Latin-1 locale here";
  }
  run_in_child("TextUtils.Latin1LocaleKeepsItsEncoding",
               {"LOCPATH=" + dir.path(), "LC_ALL=de_latin1"});
}

TEST(TextUtils, WidenFailuresAndCuts) {
  struct Case {
    std::string narrow;
    WideString want;
    const char* note;
  };
  const Case cases[] = {
      {"\xF4\x90\x80\x80", W(u""), "past U+10FFFF is not UTF-8"},
      {"\xF0\x80\x80\x80", W(u""), "overlong form"},
      {"\xF0\x9F\x98", W(u""), "four-byte form cut short"},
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

  // A pair is one character of four bytes, written whole or not at all.
  memset(dst, 'x', sizeof dst);
  EXPECT_EQ(5, WideCharToMultiByte(0, 0, u"a\xD83D\xDE00", 3, dst, 4, nullptr, nullptr));
  EXPECT_EQ(0, memcmp(dst, "a\0\0\0xxxx", 8));
  EXPECT_EQ(5, WideCharToMultiByte(0, 0, u"a\xD83D\xDE00", 3, dst, 5, nullptr, nullptr));
  EXPECT_EQ(0, memcmp(dst, "a\xF0\x9F\x98\x80xxx", 8));

  // A surrogate: -1, the converted prefix and zeros.
  memset(dst, 'x', sizeof dst);
  EXPECT_EQ(-1, WideCharToMultiByte(0, 0,
                                    u"ab\xD800"
                                    u"c",
                                    4, dst, 8, nullptr, nullptr));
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

  // A character above U+FFFF takes two units, both or neither.
  const char* pair = "a\xF0\x9F\x98\x80";
  char16_t room[4] = {9, 9, 9, 9};
  EXPECT_EQ(3, MultiByteToWideChar(0, 0, pair, 5, room, 0));
  EXPECT_EQ(3, MultiByteToWideChar(0, 0, pair, 5, room, 2));
  EXPECT_EQ(u'a', room[0]);
  EXPECT_EQ(9, room[1]) << "half a pair is never stored";
  EXPECT_EQ(3, MultiByteToWideChar(0, 0, pair, 5, room, 4));
  EXPECT_EQ(0xD83D, room[1]);
  EXPECT_EQ(0xDE00, room[2]);
  EXPECT_EQ(9, room[3]);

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

TEST(TextUtils, SleepReturns) {
  Sleep(0);
  Sleep(-5);
  Sleep(2);
}

}  // namespace
