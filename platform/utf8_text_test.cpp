// The locale-free UTF-8 conversions, and the terminal's form of a text under
// a UTF-8, a C and a Latin-1 locale (the last two in child processes, since
// the locale is the process's).
#include "platform/utf8_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

// No locale is set at start-up here: the suite's other children (see
// text_utils_test.cpp) must keep the locale their parent gave them.

std::u16string U(const WideString& w) { return std::u16string(w.begin(), w.end()); }

TEST(Utf8Text, DecodesWhateverTheLocale) {
  struct Case {
    std::string in;
    std::u16string want;
    const char* note;
  } cases[] = {
      {"", u"", "empty"},
      {"Zur\xC3\xBC"
       "ck",
       u"Zurück", "two-byte sequence"},
      {"\xE1\x83\x99\xE1\x83\x90", u"კა", "three-byte sequences"},
      {"a\xF0\x9F\x98\x80"
       "b",
       u"a\xD83D\xDE00"
       u"b",
       "above U+FFFF: the pair, as widen_lib"},
      {"a\x80"
       "b",
       u"a\xFFFD"
       "b",
       "stray continuation byte"},
      {"a\xC3", u"a\xFFFD", "sequence cut at the end"},
      {"\xC0\xAF", u"\xFFFD\xFFFD", "overlong form"},
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD", "encoded surrogate"},
      {std::string("ab\0cd", 5), u"ab", "stops at NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(U(utf8_to_wide(c.in)), c.want);
  }
}

TEST(Utf8Text, EncodesEveryUnit) {
  struct Case {
    WideString in;
    std::string want;
    const char* note;
  } cases[] = {
      {u"", "", "empty"},
      {u"Назад", "\xD0\x9D\xD0\xB0\xD0\xB7\xD0\xB0\xD0\xB4", "Cyrillic"},
      {u"\x20AC", "\xE2\x82\xAC", "three bytes"},
      {WideString(u"a") + char16_t(0xD800) + u"b",
       "a\xEF\xBF\xBD"
       "b",
       "lone surrogate"},
      {u"\xD83D\xDCC1", "\xF0\x9F\x93\x81", "a pair is one character"},
      {u"\xDCC1\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD", "halves in the wrong order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(wide_to_utf8(c.in), c.want);
  }
  const WideString round = u"Әрі қарай > Tiếp theo";
  EXPECT_EQ(U(utf8_to_wide(wide_to_utf8(round))), U(round));
}

// Runs the child half of a terminal test under `vars`; the child checks.
void expect_child_passes(const char* test, const std::vector<std::string>& vars) {
  TempDir dir;
  std::string output;
  EXPECT_TRUE(run_test_child(std::string("Utf8Text.") + test, vars, dir.sub("out"), &output))
      << output;
}

TEST(Utf8Text, TerminalTextIsUtf8InAUtf8Locale) {
  use_utf8_locale();
  EXPECT_EQ(terminal_text(u"Zurück — Назад"),
            "Zur\xC3\xBC"
            "ck \xE2\x80\x94 "
            "\xD0\x9D\xD0\xB0\xD0\xB7\xD0\xB0\xD0\xB4");
}

TEST(Utf8Text, TerminalTextIsUtf8InTheCLocale) {
  if (!in_test_child())
    return expect_child_passes("TerminalTextIsUtf8InTheCLocale", {"VORN_TEST_CHILD_LC_ALL=C"});
  adopt_child_locale();
  EXPECT_EQ(terminal_text(u"Назад"), "\xD0\x9D\xD0\xB0\xD0\xB7\xD0\xB0\xD0\xB4");
}

TEST(Utf8Text, TerminalTextFollowsALatin1Locale) {
  if (!in_test_child()) {
    TempDir locales;
    if (!build_locale(locales.path(), "de_latin1", "de_DE", "ISO-8859-1")) {
      GTEST_SKIP() << "localedef cannot build a Latin-1 locale here";
    }
    return expect_child_passes("TerminalTextFollowsALatin1Locale",
                               {"LOCPATH=" + locales.path(), "VORN_TEST_CHILD_LC_ALL=de_latin1"});
  }
  adopt_child_locale();
  EXPECT_EQ(terminal_text(u"Zurück"),
            "Zur\xFC"
            "ck");
  EXPECT_EQ(terminal_text(u"Über Назад"),
            "\xDC"
            "ber ?????")
      << "what Latin-1 lacks is \"?\"";
}

}  // namespace
