// The mnemonics of the wizard's controls and of the boxes' buttons: one
// letter each, never the same letter twice among the controls of a page, in
// every language.
#include "window_text/window_labels.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/utf8_text.h"
#include "resources/resources.h"

namespace {

// The letter after the single "_" of `label`, folded; 0 when it has none.
gunichar marked_letter(const std::string& label) {
  gunichar letter = 0;
  int marks = 0;
  // Going byte by byte is enough, because the byte of "_" never occurs inside a multibyte UTF-8
  // character.
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_') continue;
    // In "_a__b" the first "_" is a mark, while the pair at 2 and 3 is skipped whole, so the
    // result is "a".
    if (i + 1 < label.size() && label[i + 1] == '_') {
      ++i;  // a literal "_"
      continue;
    }
    ++marks;
    // A single "_" at the very end reads the terminating null and gives 0, the same answer as no
    // mark.
    letter = g_unichar_tolower(g_utf8_get_char(label.c_str() + i + 1));
  }
  // Two marks also give 0, so a label marked twice fails the caller's check just as an unmarked
  // one does.
  return marks == 1 ? letter : 0;
}

std::string text(const char* key) { return wide_to_utf8(LoadResString(key)); }

TEST(Mnemonics, Cases) {
  struct Case {
    std::vector<std::string> labels;
    std::vector<std::string> want;
    const char* note;
  } cases[] = {
      {{"< Back", "Next >", "Cancel", "Finish"}, {"< _Back", "_Next >", "_Cancel", "_Finish"},
       "first letters"},
      {{"Next", "No"}, {"_Next", "N_o"}, "a letter taken goes to the next free one"},
      {{"Ja", "ja"}, {"_Ja", "j_a"}, "letters compare without case"},
      {{"a_b"}, {"_a__b"}, "a \"_\" of the text stays one"},
      {{"...", "ok"}, {"...", "_ok"}, "no letter, no mnemonic"},
      {{"Далее >", "Да"}, {"_Далее >", "Д_а"}, "Cyrillic"},
      {{"İleri >"}, {"İ_leri >"}, "not the dotted capital I: Alt+i would not find it"},
      {{"Šablonu katalogs:"}, {"Š_ablonu katalogs:"}, "a letter without a mark first"},
      {{"Tiếp", "Thư mục:"}, {"_Tiếp", "T_hư mục:"}, "nor ư"},
      {{"Šš", "š"}, {"_Šš", "š"}, "a marked letter where no other is free"},
      {{"ვარ", "ვ"}, {"_ვარ", "ვ"}, "Georgian letters are typed on their own keys"},
  };
  // Every case is a call of its own, so letters taken in one are free again in the next. In
  // {"Next", "No"} the folded "n" is taken, so "No" moves on to "o". "Šš" has no easy letter, so
  // the second pass takes "Š" as "š", which leaves the label "š" with nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(with_mnemonics(c.labels), c.want);
  }
}

TEST(Mnemonics, UniqueOnEveryPageInEveryLanguage) {
  const LangIdType saved = g_resourceLang;
  for (LangIdType lang : {kLangRu, kLangUk, kLangEn, kLangLv, kLangLt, kLangBg, kLangDe, kLangRo,
                          kLangKa, kLangKk, kLangVi, kLangTr}) {
    SCOPED_TRACE(lang);
    // Has to come before the groups are built, since text() loads each string at the moment it is
    // called.
    set_resource_lang(lang);
    // The wizard marks all its controls together, as wizard_labels does.
    const std::vector<std::vector<std::string> > groups = {
        {text("IDS_WIZARD_BACK"), text("IDS_WIZARD_NEXT"), text("IDS_WIZARD_CANCEL"),
         text("IDS_WIZARD_FINISH"), text("IDS_TEMPLATE_CATALOG"), text("IDS_SUCCESS_OPENDESCR")},
        {text("IDS_BUTTON_YES"), text("IDS_BUTTON_NO")},
        {text("IDS_BROWSE_OK"), text("IDS_BROWSE_CANCEL")},
    };
    // Letters are compared within a group only: the same one may serve in the wizard's buttons and
    // in a box.
    for (const std::vector<std::string>& group : groups) {
      std::set<gunichar> letters;
      for (const std::string& label : with_mnemonics(group)) {
        SCOPED_TRACE(label);
        const gunichar letter = marked_letter(label);
        EXPECT_NE(letter, 0u) << "no mnemonic";
        // Alt with it on the language's usual keyboard: no Latin letter with
        // a mark.
        EXPECT_TRUE(letter < 0x80 || g_unichar_get_script(letter) != G_UNICODE_SCRIPT_LATIN)
            << "a letter hard to type with Alt";
        // The letters are folded, so "N" and "n" count as the same one.
        EXPECT_TRUE(letters.insert(letter).second) << "a letter used twice";
      }
    }
  }
  // The language is shared by the whole process, so later tests need the old one back. The checks
  // above are all EXPECT, which lets a failure still reach this line.
  set_resource_lang(saved);
}

}  // namespace

TEST(SpacedLines, Table) {
  struct Case {
    const char16_t* text;
    const char16_t* want;
  };
  const Case cases[] = {
      {u"Failed.", u"Failed."},
      {u"Failed.\n/t: Not a directory\nWhat to try.\nLog: /l",
       u"Failed.\n\n/t: Not a directory\n\nWhat to try.\n\nLog: /l"},
      {u"Failed.\n\nLog: /l", u"Failed.\n\nLog: /l"},
      {u"Failed.\n", u"Failed."},
      {u"", u""},
  };
  // "Failed.\n" shows the end of the text: after the first part start is 8, the size, so one empty
  // part is found and dropped, and no gap is left trailing.
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow_lib(c.text));
    EXPECT_EQ(narrow_lib(spaced_lines(c.text)), narrow_lib(c.want));
  }
}

TEST(BlankLines, Table) {
  // The search resumes one byte on, so pairs may overlap: the three newlines at 4, 5 and 6 hold
  // two pairs and give 5 and 6.
  EXPECT_EQ(blank_lines("a\n\nb\n\n\nc"), (std::vector<size_t>{2, 5, 6}));
  EXPECT_EQ(blank_lines("a\nb"), std::vector<size_t>());
  EXPECT_EQ(blank_lines(""), std::vector<size_t>());
}
