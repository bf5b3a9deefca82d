// The terminal view's texts: the progress line and the no-display sentence.
#include "wizard/terminal_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/utf8_text.h"
#include "wizard/installer_app.h"

namespace {

// No message in this table holds ": ", so each one that is too long goes straight to the fallback
// that keeps the end of the whole text. The head takes five columns. At 26 columns the room is 21,
// one short of the 22-character path, so the dots take three and the last 18 characters stay. A
// width of 2 is raised to 8, which leaves room for the dots alone.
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

TEST(ProgressLine, KeepsTheFileCountWholeAndShortensThePath) {
  struct Case {
    WideString message;
    size_t columns;
    WideString want;
    const char* note;
  };
  // The count "File 12 of 400: " takes 16 of the 34 columns behind the head. The dots take three
  // more, so the last 15 characters of the path stay and the line fills all 39. At width 20 the
  // room is 15, less than the 16 + 3 + 4 the count branch asks for, so the count is cut away with
  // the start of the path.
  const Case cases[] = {
      {u"File 12 of 400: /home/user/templates/set03/file00123.tpl", 39,
       u" 30% File 12 of 400: ...3/file00123.tpl", "40 columns (one left free)"},
      {u"File 12 of 400: /t/a", 39, u" 30% File 12 of 400: /t/a", "fits"},
      {u"Файл 12 из 400: /home/user/templates/set03/file00123.tpl", 39,
       u" 30% Файл 12 из 400: ...3/file00123.tpl", "Cyrillic counts characters"},
      {u"File 12 of 400: /home/user/templates/set03/file00123.tpl", 20, u" 30% ...ile00123.tpl",
       "too narrow for the count: the end of all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const WideString got = progress_line(30, c.message, c.columns);
    EXPECT_TRUE(got == c.want) << narrow_lib(got);
    // size() counts UTF-16 units while the width is in characters. The bound holds here because
    // the Cyrillic letters take one unit each and no message has a surrogate pair.
    EXPECT_LE(got.size(), c.columns);
  }
}

TEST(WrapText, BreaksAtBlanksWithinTheWidth) {
  struct Case {
    WideString text;
    size_t columns;
    WideString want;
    const char* note;
  };
  // At width 7, "one two" comes to exactly 7 and stays together, and the blank before "three" is
  // dropped at the break. In the option row the description starts at column 14, found by the run
  // of two or more blanks behind "-S". Twice 14 does not exceed 40, so the indent is kept: the
  // first line reaches 39 columns, "into" would make it 44, and it moves below the description.
  const Case cases[] = {
      {u"Configuration installed successfully. Template directory: /home/u/t", 40,
       u"Configuration installed successfully.\nTemplate directory: /home/u/t", "two lines"},
      {u"one two three", 0, u"one two three", "a pipe: whole"},
      {u"one two three", 7, u"one two\nthree", "exactly the width"},
      {u"a /a/very/long/path/that/does/not/fit b", 10, u"a\n/a/very/long/path/that/does/not/fit\nb",
       "a long word alone on its line"},
      {u"  -S          install without questions into the directory", 40,
       u"  -S          install without questions\n              into the directory",
       "an option's description continues below itself"},
      {u"first line\nsecond line", 6, u"first\nline\nsecond\nline", "each line on its own"},
      {u"Файл установлен в каталог", 12, u"Файл\nустановлен в\nкаталог", "characters, not bytes"},
      {u"", 10, u"", "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const WideString got = wrap_text(c.text, c.columns);
    EXPECT_TRUE(got == c.want) << narrow_lib(got);
  }
}

TEST(WrapText, TheHelpFitsFortyColumnsInEveryLanguage) {
  // The language is global to the process, so it is put back after the loop. The checks are
  // EXPECT, not ASSERT, so a failure in one language still reaches that line.
  const LangIdType saved = g_resourceLang;
  for (LangIdType lang : {kLangRu, kLangUk, kLangEn, kLangLv, kLangLt, kLangBg, kLangDe, kLangRo,
                          kLangKa, kLangKk, kLangVi, kLangTr}) {
    SCOPED_TRACE(lang);
    set_resource_lang(lang);
    const std::string help = wide_to_utf8(wrap_text(usage_text(), 40));
    size_t start = 0;
    while (start < help.size()) {
      size_t end = help.find('\n', start);
      if (end == std::string::npos) end = help.size();
      const std::string line = help.substr(start, end - start);
      // Measured after conversion, because a Cyrillic or Georgian letter takes several bytes in
      // UTF-8 and the byte length would overstate the width.
      const WideString wide = utf8_to_wide(line);
      // Only a word that is longer than the width may pass it.
      if (wide.size() > 40) {
        // The search for a blank starts behind the indentation, so an indented long word passes,
        // but a long line with a second word fails: it could have been broken there.
        EXPECT_EQ(line.find(' ', line.find_first_not_of(' ')), std::string::npos) << line;
      }
      start = end + 1;
    }
  }
  set_resource_lang(saved);
}

TEST(ProgressLine, CountsCharactersAndKeepsSurrogatePairsWhole) {
  // U+1F600 is two units but one character.
  EXPECT_TRUE(progress_line(1, u"abc\U0001F600d", 10) == WideString(u"  1% abc\U0001F600d"))
      << "five characters fit the five columns left, although they are six units";
  // Room for six characters after the head: three dots and the last three,
  // the first of them the pair.
  EXPECT_TRUE(progress_line(1, u"abcd\U0001F600ef", 11) == WideString(u"  1% ...\U0001F600ef"));
  // One column less leaves room for two characters behind the dots. The pair is dropped as a
  // whole, with no lone half left in front of "ef".
  EXPECT_TRUE(progress_line(1, u"abcd\U0001F600ef", 10) == WideString(u"  1% ...ef"));
}

// The sentence said without a display and without -S, in its own words in
// every language (Georgian said it in English).
TEST(NeedsDisplayText, EveryLanguageNamesTheSwitch) {
  const LangIdType all[] = {kLangRu, kLangUk, kLangEn, kLangLv, kLangLt, kLangBg,
                            kLangDe, kLangRo, kLangKa, kLangKk, kLangVi, kLangTr};
  const LangIdType saved = g_resourceLang;
  // A set, so two languages sharing a sentence, such as one falling back to English, leave fewer
  // entries than the 12 languages in the list. A language added to the list needs the expected
  // count raised too.
  std::set<std::string> seen;
  for (LangIdType lang : all) {
    SCOPED_TRACE(lang);
    set_resource_lang(lang);
    const std::string text = wide_to_utf8(LoadResString("IDS_NEEDS_DISPLAY"));
    EXPECT_NE(text.find("-S"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
    seen.insert(text);
  }
  // The loop ends on Turkish, so English is chosen again before its exact wording is compared.
  set_resource_lang(kLangEn);
  EXPECT_EQ(wide_to_utf8(LoadResString("IDS_NEEDS_DISPLAY")),
            "The installation wizard needs a display; start it with -S to install without one.");
  set_resource_lang(saved);
  EXPECT_EQ(seen.size(), 12u) << "every language has its own sentence";
}

// The closing text as the terminal shows it at each width: a path ends its
// line (at 120 columns nothing runs on behind it), a path wider than the
// terminal stands alone on its line for the terminal to wrap, and a pipe (0)
// gets the same lines whole.
TEST(ClosingText, APathEndsItsLineAtEveryWidth) {
  // closing_text takes the label before the directory from the resources, and the expected lines
  // hold its English wording.
  set_resource_lang(kLangEn);
  const WideString dir = u"/home/user/.vornx8/Vorn/vornx8/tmplts/";
  const WideString log = u"/home/user/.local/state/vornsetup/logs/run-1.log";
  const WideString installed =
      u"Configuration installed.\nFiles installed: 406, replaced: 0, "
      u"left as they were: 0.\nLog of this installation: " +
      log;
  // The second line starts with a path, but the ": " behind it gives a reason, so ends_with_path
  // refuses it and the next sentence runs on. Only the log's line ends in a path here. A failed
  // run gets no template directory, although one is passed in.
  const WideString failed =
      u"An error occurred.\n/t/x: Not a directory\nWhat to try: "
      u"another directory.\nLog of this installation: " +
      log;
  struct Case {
    Outcome outcome;
    const WideString* text;
    size_t columns;
    std::vector<WideString> want;
  };
  // At 120 columns the text up to "Log of this installation:" takes 82, and a blank with the
  // 48-character log path would make 131, so the path moves to a line of its own. With 0 nothing
  // is wrapped, and the two line ends seen are those closing_text made.
  const Case cases[] = {
      {Outcome::kInstalled,
       &installed,
       120,
       {u"Configuration installed. Template directory: " + dir,
        u"Files installed: 406, replaced: 0, left as they were: 0. Log of this installation:",
        log}},
      {Outcome::kInstalled,
       &installed,
       0,
       {u"Configuration installed. Template directory: " + dir,
        u"Files installed: 406, replaced: 0, left as they were: 0. Log of this installation: " +
            log}},
      {Outcome::kInstalled,
       &installed,
       40,
       {u"Configuration installed. Template", u"directory:", dir,
        u"Files installed: 406, replaced: 0, left", u"as they were: 0. Log of this",
        u"installation:", log}},
      {Outcome::kFailed,
       &failed,
       120,
       {u"An error occurred. /t/x: Not a directory What to try: another directory. Log of this "
        u"installation:",
        log}},
      {Outcome::kFailed,
       &failed,
       40,
       {u"An error occurred. /t/x: Not a directory", u"What to try: another directory. Log of",
        u"this installation:", log}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    // The same order as in the view: closing_text first joins the parts and ends lines at paths,
    // then wrap_text breaks each of those lines on its own.
    const WideString shown = wrap_text(closing_text(c.outcome, *c.text, dir), c.columns);
    std::vector<WideString> lines;
    size_t start = 0;
    for (size_t end; (end = shown.find(u'\n', start)) != WideString::npos; start = end + 1) {
      lines.push_back(shown.substr(start, end - start));
    }
    // What follows the last line feed is a line too; a stray feed at the end would show up as an
    // extra empty entry and fail the comparison.
    lines.push_back(shown.substr(start));
    // Both sides are narrowed so that a mismatch prints as readable text.
    std::vector<std::string> got, want;
    for (const WideString& line : lines) got.push_back(narrow_lib(line));
    for (const WideString& line : c.want) want.push_back(narrow_lib(line));
    EXPECT_EQ(got, want);
  }
}

}  // namespace
