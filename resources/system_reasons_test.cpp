// The reasons of failures in every interface language: our own words for
// the numbers the installer meets, the C library's only for the rest.
#include "resources/system_reasons.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "platform/system_language.h"
#include "platform/utf8_text.h"
#include "resources/resources.h"

namespace {

// Checks the reason lookup and the failure wordings against literal texts, then sweeps the
// language tables for slips of typing. The interface language is state shared by the tests, so
// those that set it put English back: the fixture in TearDown, the percent test by hand. This list
// repeats the numbers of the errno table, so a row added there is covered by the sweep only once
// it is added here too.
const int kKnown[] = {EACCES, EPERM,        ENOTDIR, EISDIR, ENOSPC, EDQUOT,
                      EROFS,  ENAMETOOLONG, ENOENT,  ELOOP,  EMLINK, EIO,
                      EEXIST, EBUSY,        EMFILE,  ENFILE, EFBIG,  EAGAIN};

class ReasonTextTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT has left the test body early, so the language of a failing
  // round does not reach the next test.
  void TearDown() override { set_resource_lang(kLangEn); }
};

TEST_F(ReasonTextTest, EveryKnownNumberHasItsOwnTextInEveryLanguage) {
  for (const auto& entry : g_langTable) {
    SCOPED_TRACE(entry.second.m_code);
    set_resource_lang(entry.first);
    // Fresh for each language: two languages may share a text, two numbers within one language may
    // not.
    std::set<std::string> seen;
    for (int errnum : kKnown) {
      SCOPED_TRACE(errnum);
      // ASSERT, not EXPECT: with a null key the lookups below would have nothing to look up.
      ASSERT_NE(reason_key(errnum), nullptr);
      const WideString text = reason_text(errnum);
      // Tells our words from the fallback: were the resource text empty, reason_text would answer
      // with the system's words and the two sides would differ.
      EXPECT_EQ(text, LoadResString(reason_key(errnum)));
      EXPECT_TRUE(seen.insert(wide_to_utf8(text)).second) << "two numbers, one text";
    }
  }
}

TEST_F(ReasonTextTest, TheCases) {
  struct Case {
    LangIdType lang;
    int errnum;
    const char* want;  // null: the C library's text
    const char* note;
  } cases[] = {
      {kLangEn, ENOTDIR, "Not a directory", "English, as the C library says it"},
      {kLangKa, ENOTDIR, "ეს არ არის საქაღალდე", "Georgian, which the C library lacks"},
      {kLangLv, EACCES, "Pieeja liegta", "Latvian, which the C library lacks"},
      {kLangRo, EROFS, "Sistemul de fișiere este doar pentru citire", "comma-below letters"},
      {kLangKk, ENOSPC, "Құрылғыда бос орын қалмады", "Kazakh"},
      {kLangDe, ENAMETOOLONG, "Der Dateiname ist zu lang", "German"},
      {kLangEn, EMFILE, "Too many open files", "the process's limit of descriptors"},
      {kLangEn, ENFILE, "Too many open files in system", "the system's limit"},
      {kLangKa, EMFILE, "ძალიან ბევრი ღია ფაილი", "Georgian, the process's limit"},
      {kLangVi, ENFILE, "Quá nhiều tệp đang mở trong hệ thống", "Vietnamese, the system's"},
      {kLangKa, EXDEV, nullptr, "a number without words of ours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    set_resource_lang(c.lang);
    // EXDEV has no row in the table, so this branch follows the whole fallback: null key, then the
    // system's text, which must not be empty.
    if (c.want == nullptr) {
      EXPECT_EQ(reason_key(c.errnum), nullptr);
      EXPECT_EQ(reason_text(c.errnum), system_reason(c.errnum));
      EXPECT_FALSE(reason_text(c.errnum).empty());
    } else {
      EXPECT_EQ(wide_to_utf8(reason_text(c.errnum)), c.want);
    }
  }
}

// One wording of a failure for the screen, the report and the log: the
// reason in the interface language there, the C library's words here; the
// path escaped on screen, as it is in the log.
TEST_F(ReasonTextTest, AFailureIsWordedOnceForTheScreenAndTheLog) {
  struct Case {
    LangIdType lang;
    Failure failure;
    const char* line;
    const char* log;
    const char* note;
  };
  // The errno given to failure_with is not always the one told. With kErrorInvalidData and
  // kErrorInvalidName the expected lines have no reason at all, and with kErrorTooManyOpenFiles
  // the ENOENT passed in gives way to the reason for open files.
  const Case cases[] = {
      {kLangDe, failure_with(kErrorInvalidParameter, ENOSPC, u"/t/a.tpl"),
       "/t/a.tpl: Auf dem Gerät ist kein Speicherplatz mehr verfügbar",
       "error 87 at /t/a.tpl (No space left on device)", "a reason and a path"},
      {kLangEn, failure_with(kErrorInvalidParameter, EAGAIN, u""),
       "Resource temporarily unavailable", "error 87 (Resource temporarily unavailable)",
       "no path"},
      {kLangEn, failure_with(kErrorInvalidData, EIO, u"/k/vornx8.efd"), "/k/vornx8.efd",
       "error 13 at /k/vornx8.efd", "a damaged kit has no reason of the system's"},
      {kLangEn, failure_with(kErrorInvalidName, ENOENT, u"/t/a\nb"), "/t/a\\nb",
       "error 123 at /t/a\nb", "a code that is its own cause; the name escaped on screen"},
      {kLangEn, failure_with(kErrorTooManyOpenFiles, ENOENT, u"/t/x"), "/t/x: Too many open files",
       "error 4 at /t/x (Too many open files)", "no descriptor is the reason, whatever was seen"},
      {kLangEn, Failure(), "", "error 0", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    set_resource_lang(c.lang);
    // For the path with a line break the screen line holds a backslash and the letter n, while the
    // log text below keeps the real break.
    EXPECT_EQ(wide_to_utf8(failure_line(c.failure)), c.line);
    EXPECT_EQ(failure_log_text(c.failure), c.log);
    const std::string text = wide_to_utf8(with_failure(u"Stopped", c.failure));
    // An empty line must add no line break either: a default Failure leaves just "Stopped".
    EXPECT_EQ(text, *c.line == 0 ? std::string("Stopped") : std::string("Stopped\n") + c.line);
  }
}

// The kinds of slip the tables had: the cedilla forms in Romanian, missing
// blanks after a full stop, doubled full stops or blanks.
TEST(TranslationSlips, NoneOfTheKindsFoundBefore) {
  for (const auto& entry : g_langTable) {
    for (const auto& text : entry.second.m_strings) {
      SCOPED_TRACE(entry.second.m_code + " " + text.first + ": " + text.second);
      const std::string& t = text.second;
      if (entry.first == kLangRo) {
        // The cedilla and comma-below letters look alike but are different code points, so a
        // search for their UTF-8 bytes tells them apart.
        for (const char* cedilla : {"ş", "ţ", "Ş", "Ţ"}) {
          EXPECT_EQ(t.find(cedilla), std::string::npos) << "the cedilla form " << cedilla;
        }
      }
      EXPECT_EQ(t.find("  "), std::string::npos) << "a doubled blank";
      // Written as i + 2 < size because size() - 2 would wrap round for texts shorter than two
      // bytes. In "a..b" the stop at 1 is reported; in "a...b" the one at 1 has a third after it
      // and the one at 2 has one before it, so neither is.
      for (size_t i = 0; i + 2 < t.size(); ++i) {
        // "..X" and ".X" between words; "..." and file names ("vornx8.efd") stay.
        if (t[i] == '.' && t[i + 1] == '.' && t[i + 2] != '.' && (i == 0 || t[i - 1] != '.')) {
          ADD_FAILURE() << "a doubled full stop at " << i;
        }
      }
      // A full stop right before a capital letter of the next sentence.
      for (size_t i = 1; i + 1 < t.size(); ++i) {
        // Where char is signed, a UTF-8 lead byte would be negative and never reach 0xD0; hence
        // the cast.
        const unsigned char next = static_cast<unsigned char>(t[i + 1]);
        // "end.Next" is reported at 3, while "vornx8.efd" passes because a small Latin letter
        // follows. From 0xD0 up lie the lead bytes of Cyrillic and Georgian, where capitals are
        // not told from small letters: any such letter right after a stop counts.
        if (t[i] == '.' && t[i - 1] != '.' && (next >= 0xD0 || (next >= 'A' && next <= 'Z'))) {
          ADD_FAILURE() << "no blank after the full stop at " << i;
        }
      }
    }
  }
}

TEST(TranslationSlips, TheWordsOfTheDesktopAndOfThePage) {
  struct Case {
    LangIdType lang;
    const char* key;
    const char* want;
  } cases[] = {
      {kLangDe, "IDS_ERROR_FINISH",
       "Während der Installation ist ein Fehler aufgetreten. Die Installation wurde abgebrochen. "
       "Das Vorlagenverzeichnis wurde nicht geändert."},
      {kLangUk, "IDS_WIZARD_FINISH", "Готово"},
      {kLangUk, "IDS_WIZARD_CANCEL", "Скасувати"},
      {kLangUk, "IDS_BROWSE_CANCEL", "Скасувати"},
      {kLangTr, "IDS_CANCEL_FINISH", "Kurulum iptal edildi. Şablon klasörü değiştirilmedi."},
      {kLangEn, "IDS_NOSOURCE_WHERE", "Looked for in:"},
      {kLangKa, "IDS_WIZARD_NEXT", "შემდეგი >"},
      {kLangKk, "IDS_CANCEL_FINISH", "Орнатудан бас тартылды. Үлгілер каталогы өзгертілмеді."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(g_langTable.at(c.lang).m_code + " " + c.key);
    // at() throws for a language or key that is not there, so a renamed key fails the test instead
    // of being passed over.
    EXPECT_EQ(g_langTable.at(c.lang).m_strings.at(c.key), c.want);
  }
}

TEST(ProgressPercent, EveryLanguageShowsTheNumber) {
  for (const auto& entry : g_langTable) {
    SCOPED_TRACE(entry.second.m_code);
    set_resource_lang(entry.first);
    const std::string shown =
        wide_to_utf8(fill_in_text(LoadResString("IDS_PROGRESS_PERCENT"), {u"42"}));
    EXPECT_NE(shown.find("42"), std::string::npos);
    EXPECT_NE(shown.find('%'), std::string::npos);
    // A "%1" still in the text would mean that the number was not put in its place.
    EXPECT_EQ(shown.find("%1"), std::string::npos);
  }
  set_resource_lang(kLangTr);
  // The searches above accept the sign on either side of the number; Turkish needs it in front, so
  // "42%" would pass them and fail here.
  EXPECT_EQ(wide_to_utf8(fill_in_text(LoadResString("IDS_PROGRESS_PERCENT"), {u"42"})), "%42");
  // No fixture restores the language here. The checks above are all EXPECT, which do not leave the
  // test on failure, so this line is still reached after one.
  set_resource_lang(kLangEn);
}

}  // namespace
