// The terminal view's texts: the progress line and the no-display sentence.
#include "app/terminal_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

TEST(ProgressLine, Table) {
  struct Case {
    int32_t progress;
    WideString message;
    size_t columns;
    WideString want;
    const char* note;
  };
  const Case cases[] = {
      {0, u"Preparing to copy...", 80, u"  0% Preparing to copy...", "fits"},
      {42, u"/t/a.txt", 80, u" 42% /t/a.txt", "percentage right-aligned"},
      {100, u"Copying complete...", 80, u"100% Copying complete...", "three digits"},
      {7, u"/home/u/t/dir/file.tpl", 20, u"  7% ...dir/file.tpl", "cut at the start"},
      {7, u"/home/u/t/dir/file.tpl", 27, u"  7% /home/u/t/dir/file.tpl", "exactly the width"},
      {7, u"/home/u/t/dir/file.tpl", 26, u"  7% ...e/u/t/dir/file.tpl", "one short"},
      {7, u"abcdefghij", 2, u"  7% ...", "narrow width counts as 8"},
      {5, u"", 10, u"  5% ", "no message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_TRUE(progress_line(c.progress, c.message, c.columns) == c.want)
        << narrow_lib(progress_line(c.progress, c.message, c.columns));
  }
}

TEST(ProgressLine, CountsCharactersAndKeepsSurrogatePairsWhole) {
  // U+1F600 is two units but one character.
  EXPECT_TRUE(progress_line(1, u"abc\U0001F600d", 10) == WideString(u"  1% abc\U0001F600d"))
      << "five characters fit the five columns left, although they are six units";
  // Room for six characters after the head: three dots and the last three,
  // the first of them the pair.
  EXPECT_TRUE(progress_line(1, u"abcd\U0001F600ef", 11) == WideString(u"  1% ...\U0001F600ef"));
  EXPECT_TRUE(progress_line(1, u"abcd\U0001F600ef", 10) == WideString(u"  1% ...ef"));
}

TEST(NeedsDisplayText, EveryLanguageNamesTheSwitch) {
  const LangIdType all[] = {kLangRu, kLangUk, kLangEn, kLangLv, kLangLt, kLangBg,
                            kLangDe, kLangRo, kLangKa, kLangKk, kLangVi, kLangTr};
  const std::string english = needs_display_utf8(kLangEn);
  EXPECT_EQ(english, "The installation wizard needs a display; start it with -S to install without one.");
  std::set<std::string> seen;
  for (LangIdType lang : all) {
    SCOPED_TRACE(lang);
    const char* text = needs_display_utf8(lang);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(strstr(text, "-S"), nullptr);
    EXPECT_EQ(strchr(text, '\n'), nullptr) << "one line";
    seen.insert(text);
  }
  // Georgian has no sentence of its own yet and says it in English.
  EXPECT_EQ(needs_display_utf8(kLangKa), english);
  EXPECT_EQ(seen.size(), 11u) << "every other language has its own sentence";
  EXPECT_EQ(needs_display_utf8(kLangNone), english);
  EXPECT_EQ(needs_display_utf8(static_cast<LangIdType>(13)), english);
}

}  // namespace
