// Tests of the language registry, the resource texts and their lookup.
#include "resources/resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "resources/string_tables.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

// Read by an ordinary static initialiser of this executable, which the linker
// runs before those of the library: the registry must already be complete.
const size_t kLangCountAtStaticInit = g_langTable.size();
// Also captured during static initialisation, so it shows the language before a test or the
// environment below could change it; StartsInEnglish puts this value back before its lookup.
const LangIdType kLangAtStart = g_resourceLang;

// The reference list of text keys. Each language's table must hold exactly this set, so a new text
// is added here once and to all twelve languages, and a removed one leaves both. The order here is
// free, because the tests compare sets and counts.
const char* const kAllKeys[] = {
    "IDS_WIZARD_BACK",
    "IDS_WIZARD_NEXT",
    "IDS_WIZARD_FINISH",
    "IDS_WIZARD_CANCEL",
    "IDS_ACCEPT_CANCEL",
    "IDS_TITLE_INSTALLER",
    "IDS_PREPARECOPY",
    "IDS_INSTALL_ERROR",
    "IDS_ERROR_NOSOURCE",
    "IDS_ERROR_NOTARGET",
    "IDS_ERROR_NOSPACE",
    "IDS_CHOOSEDIR_FOLDER",
    "IDS_CHOOSEDIR_TITLE",
    "IDR_MAINFRAME",
    "IDS_SETUP_EMPTYTARGET",
    "IDS_INSTALL_FINISH",
    "IDS_ERROR_DAMAGEDSOURCE",
    "IDS_DEFPRODUCT",
    "IDS_DEFPROVIDER",
    "IDS_SUCCESS_FINISH",
    "IDS_SUCCESS_OPENDESCR",
    "IDS_PROGRESS_START",
    "IDS_ERROR_FINISH",
    "IDS_CANCEL_FINISH",
    "IDS_BROWSE_SELDIR",
    "IDS_BROWSE_OK",
    "IDS_BROWSE_CANCEL",
    "IDS_WELCOME_TITLE",
    "IDS_SETUP_EXISTEDTARGET",
    "IDS_DESTINATION_PROMPT",
    "IDS_TEMPLATE_CATALOG",
    // Installing on many machines.
    "IDS_ERROR_FOREIGN_OWNER",
    "IDS_DRYRUN_INSTALL",
    "IDS_DRYRUN_REPLACE",
    "IDS_DRYRUN_KEEP",
    "IDS_DRYRUN_BLOCKED",
    "IDS_DRYRUN_SUMMARY",
    "IDS_ERROR_REPORT",
    "IDS_USAGE_DRYRUN",
    "IDS_USAGE_REPORT",
    "IDS_USAGE_TEMPLATEDIR",
    "IDS_NEEDS_DISPLAY",
    "IDS_NOSOURCE_WHERE",
    "IDS_ERROR_UNPACK_NOSPACE",
    "IDS_LOG_PATH",
    "IDS_PROGRESS_COUNT",
    "IDS_SUMMARY",
    "IDS_USAGE",
    "IDS_USAGE_USECWD",
    "IDS_USAGE_SILENT",
    "IDS_USAGE_LANG",
    "IDS_USAGE_HELP",
    "IDS_USAGE_VERSION",
    "IDS_USAGE_STATUS",
    "IDS_VERSION",
    // Crash safety.
    "IDS_RECOVERY_UNDONE",
    "IDS_RECOVERY_KEPT",
    "IDS_RECOVERY_LOG",
    "IDS_DIRECTORY_IN_USE",
    // The launcher's record as a step of the run; the state directory.
    "IDS_NOT_RECORDED",
    "IDS_RECOVERY_RECORDED",
    "IDS_RECOVERY_NOT_RECORDED",
    "IDS_STATE_DIR_REFUSED",
    "IDS_STATE_DIR_LINK",
    "IDS_STATE_DIR_OWNER",
    "IDS_STATE_DIR_MODE",
    "IDS_STATE_DIR_NOTDIR",
    "IDS_STATE_DIR_FAILED",
    "IDS_USAGE_STATUS_NOT_RECORDED",
    // The kit's digest.
    "IDS_ERROR_DIGEST_MISMATCH",
    "IDS_ERROR_DIGEST_UNREADABLE",
    "IDS_ERROR_DIGEST_REQUIRED",
    "IDS_USAGE_REQUIREDIGEST",
    // Links beneath the template directory, entries the undo left, untrusted journals.
    "IDS_ERROR_FOREIGN_LINK",
    "IDS_UNDO_LEFT",
    "IDS_RECOVERY_UNTRUSTED",
    // Every screen in one language.
    "IDS_BUTTON_YES",
    "IDS_BUTTON_NO",
    "IDS_BUTTON_OK",
    "IDS_PROGRESS_PERCENT",
    "IDS_ERROR_TRY",
    "IDS_ERROR_TRY_TERMINAL",
    "IDS_REASON_ACCESS",
    "IDS_REASON_NOT_PERMITTED",
    "IDS_REASON_NOT_DIRECTORY",
    "IDS_REASON_IS_DIRECTORY",
    "IDS_REASON_NO_SPACE",
    "IDS_REASON_QUOTA",
    "IDS_REASON_READ_ONLY",
    "IDS_REASON_NAME_TOO_LONG",
    "IDS_REASON_NOT_FOUND",
    "IDS_REASON_LINK_LOOP",
    "IDS_REASON_TOO_MANY_LINKS",
    "IDS_REASON_IO",
    "IDS_REASON_EXISTS",
    "IDS_REASON_BUSY",
    "IDS_REASON_TOO_MANY_FILES",
    "IDS_REASON_SYSTEM_FILES",
    "IDS_REASON_FILE_TOO_LARGE",
    "IDS_REASON_AGAIN",
    // No home directory to install under.
    "IDS_ERROR_NO_HOME",
    // The command line's usage errors; the dry run's view of an interrupted installation.
    "IDS_USAGE_UNKNOWN_OPTION",
    "IDS_USAGE_MISSING_VALUE",
    "IDS_USAGE_REPEATED_OPTION",
    "IDS_USAGE_SEE_HELP",
    "IDS_USAGE_STATUS_USAGE",
    "IDS_DRYRUN_RECOVERY",
    // The choice of the window.
    "IDS_USAGE_TOOLKIT",
    "IDS_USAGE_UNKNOWN_TOOLKIT",
    "IDS_TOOLKIT_FALLBACK",
    // The report's target.
    "IDS_ERROR_REPORT_FOREIGN_OWNER",
    // What the command line refuses and how it read a language code; a
    // window that cannot be shown.
    "IDS_USAGE_UNKNOWN_LANGUAGE",
    "IDS_USAGE_STRAY_ARGUMENT",
    "IDS_USAGE_MISSING_DASHES",
    "IDS_USAGE_USECWD_NOT_FIRST",
    "IDS_USAGE_BLANK_VALUE",
    "IDS_USAGE_CONTROL_CHARACTER",
    "IDS_USAGE_NOT_TEXT",
    "IDS_LANGUAGE_READ_AS",
    "IDS_WINDOW_PROGRAM_MISSING",
    "IDS_DISPLAY_SILENT",
    // Journals the recovery leaves as they are.
    "IDS_RECOVERY_REFUSED",
    "IDS_RECOVERY_UNREADABLE",
    // A template directory among the installer's own journals.
    "IDS_ERROR_STATE_DIR_TEMPLATE",
    // Files saved anew during the run.
    "IDS_CHANGED_DURING_RUN",
    // The kit's signature.
    "IDS_ERROR_SIGNATURE_REQUIRED",
    "IDS_ERROR_SIGNATURE_UNREADABLE",
    "IDS_ERROR_SIGNED_DIGEST_MISSING",
    "IDS_ERROR_SIGNATURE_INVALID",
    "IDS_ERROR_SIGNATURE_BAD",
    "IDS_ERROR_SIGNATURE_UNKNOWN_KEY",
    "IDS_ERROR_SIGNATURE_EXPIRED",
    "IDS_ERROR_SIGNATURE_REVOKED",
    "IDS_ERROR_SIGNATURE_UNCHECKED",
    "IDS_SIGNATURE_KEYRINGS",
    "IDS_SIGNATURE_LINK",
    "IDS_SIGNATURE_NOT_REGULAR",
    "IDS_SIGNATURE_TOO_LARGE",
    "IDS_USAGE_REQUIRESIGNATURE",
    "IDS_USAGE_KEYRING",
};

// Pairs a language id with the code that the registry stores for it and that
// get_lang_id_by_lang_code accepts.
struct LangCase {
  LangIdType id;
  const char* code;
};
// The order matters: HoldsTheTwelveLanguagesInIdOrder compares row i with the i-th entry met while
// walking the registry. A new language goes in at its place in id order, not simply at the end.
const LangCase kLanguages[] = {
    {kLangRu, "ru"}, {kLangUk, "uk"}, {kLangEn, "en"}, {kLangLv, "lv"},
    {kLangLt, "lt"}, {kLangBg, "bg"}, {kLangDe, "de"}, {kLangRo, "ro"},
    {kLangKa, "ka"}, {kLangKk, "kk"}, {kLangVi, "vi"}, {kLangTr, "tr"},
};

// One expected text, written out in this file, so that a wrong or swapped entry in the tables is
// noticed even when it is valid UTF-8.
struct TextCase {
  LangIdType lang;
  const char* key;
  const char* want;  // UTF-8, byte for byte
};
// Used twice: against the stored bytes, and against the UTF-16 that LoadResString returns.
// Adjacent string literals in a row are joined by the compiler into one text.
const TextCase kSampleTexts[] = {
    {kLangRu, "IDS_WIZARD_CANCEL", "Отмена"},
    {kLangRu, "IDR_MAINFRAME", "Установка конфигурации"},
    {kLangRu, "IDS_ERROR_NOSOURCE", "Файл комплекта установки vornx8.efd не найден."},
    {kLangRu, "IDS_WIZARD_BACK", "< Назад"},
    {kLangRu, "IDS_WIZARD_NEXT", "Далее >"},
    {kLangUk, "IDS_WIZARD_CANCEL", "Скасувати"},
    {kLangUk, "IDR_MAINFRAME", "Встановлення конфігурації"},
    {kLangUk, "IDS_ERROR_NOSOURCE", "Файл комплекту поставки vornx8.efd не знайдено."},
    {kLangUk, "IDS_WIZARD_FINISH", "Готово"},
    {kLangUk, "IDS_ACCEPT_CANCEL", "Ви справді хочете скасувати встановлення?"},
    {kLangEn, "IDS_WIZARD_CANCEL", "Cancel"},
    {kLangEn, "IDR_MAINFRAME", "Installing configuration"},
    {kLangEn, "IDS_ERROR_NOSOURCE", "Distribution kit file vornx8.efd not found."},
    {kLangEn, "IDS_TITLE_INSTALLER", "Installing configuration"},
    {kLangEn, "IDS_PREPARECOPY", "Preparing to copy..."},
    {kLangLv, "IDS_WIZARD_CANCEL", "Atcelt"},
    {kLangLv, "IDR_MAINFRAME", "Konfigurācijas instalēšana"},
    {kLangLv, "IDS_ERROR_NOSOURCE", "Nav atrasts instalēšanas komplekta fails vornx8.efd."},
    {kLangLv, "IDS_INSTALL_ERROR", "Instalēšanas kļūda"},
    {kLangLv, "IDS_ERROR_NOTARGET", "Instalēšana pašreizējā šablonu katalogā netiek atbalstīta."},
    {kLangLt, "IDS_WIZARD_CANCEL", "Atsisakyti"},
    {kLangLt, "IDR_MAINFRAME", "Konfigūracijos diegimas"},
    {kLangLt, "IDS_ERROR_NOSOURCE", "Nerastas diegimo komplekto failas vornx8.efd."},
    {kLangLt, "IDS_ERROR_NOSPACE", "Nepakanka vietos Temp kataloge."},
    {kLangLt, "IDS_CHOOSEDIR_FOLDER", "&Katalogas:"},
    {kLangBg, "IDS_WIZARD_CANCEL", "Отказ"},
    {kLangBg, "IDR_MAINFRAME", "Инсталиране на конфигурация"},
    {kLangBg, "IDS_ERROR_NOSOURCE", "Файлът на дистрибутива vornx8.efd не е открит."},
    {kLangBg, "IDS_CHOOSEDIR_TITLE", "Избор на директория"},
    {kLangBg, "IDS_SETUP_EMPTYTARGET", "Задайте правилен път към директорията с шаблони."},
    {kLangDe, "IDS_WIZARD_CANCEL", "Abbrechen"},
    {kLangDe, "IDR_MAINFRAME", "Konfiguration wird installiert"},
    {kLangDe, "IDS_ERROR_NOSOURCE", "Die Installationsdatei vornx8.efd wurde nicht gefunden."},
    {kLangDe, "IDS_INSTALL_FINISH", "Kopieren wird abgeschlossen..."},
    {kLangDe, "IDS_ERROR_DAMAGEDSOURCE",
     "Die Installationsdatei vornx8.efd ist beschädigt oder für dieses Installationsprogramm nicht "
     "vorgesehen."},
    {kLangRo, "IDS_WIZARD_CANCEL", "Renunță"},
    {kLangRo, "IDR_MAINFRAME", "Instalarea configurației"},
    {kLangRo, "IDS_ERROR_NOSOURCE", "Fișierul kit-ului de instalare vornx8.efd nu a fost găsit."},
    {kLangRo, "IDS_DEFPRODUCT", "<Produs>"},
    {kLangRo, "IDS_DEFPROVIDER", "<Furnizor>"},
    {kLangKa, "IDS_WIZARD_CANCEL", "გაუქმება"},
    {kLangKa, "IDR_MAINFRAME", "კონფიგურაციის დაყენება"},
    {kLangKa, "IDS_ERROR_NOSOURCE", "მიწოდების კომპლექტის ფაილი vornx8.efd ვერ მოიძებნა."},
    {kLangKa, "IDS_SUCCESS_FINISH", "კონფიგურაცია წარმატებითაა დაყენებული."},
    {kLangKa, "IDS_SUCCESS_OPENDESCR", "მიწოდების აღწერის გახსნა"},
    {kLangKa, "IDS_DESTINATION_PROMPT",
     "მიუთითეთ გზა შაბლონების საქაღალდემდე. დაყენების პროგრამა დააყენებს კონფიგურაციის შაბლონებსა "
     "და ფაილებს მითითებულ საქაღალდეში."},
    {kLangKk, "IDS_WIZARD_CANCEL", "Бас тарту"},
    {kLangKk, "IDR_MAINFRAME", "Конфигурацияны орнату"},
    {kLangKk, "IDS_ERROR_NOSOURCE", "vornx8.efd орнату жинағының файлы табылмады."},
    {kLangKk, "IDS_PROGRESS_START", "Файлдар көшірілуде..."},
    {kLangKk, "IDS_ERROR_FINISH",
     "Орнату кезінде қате орын алды. Орнату тоқтатылды. Үлгілер каталогы өзгертілмеді."},
    {kLangKk, "IDS_ERROR_DAMAGEDSOURCE",
     "vornx8.efd орнату жинағының файлы бүлінген немесе осы орнату бағдарламасына арналмаған."},
    {kLangKk, "IDS_DESTINATION_PROMPT",
     "Үлгілер каталогына жолды көрсетіңіз. Орнату бағдарламасы үлгілер мен конфигурация файлдарын "
     "көрсетілген каталогқа орнатады."},
    {kLangKk, "IDS_CANCEL_FINISH", "Орнатудан бас тартылды. Үлгілер каталогы өзгертілмеді."},
    {kLangVi, "IDS_WIZARD_CANCEL", "Hủy bỏ"},
    {kLangVi, "IDR_MAINFRAME", "Cài đặt cấu hình"},
    {kLangVi, "IDS_ERROR_NOSOURCE", "Không tìm thấy tệp của bộ cài đặt vornx8.efd."},
    {kLangVi, "IDS_CANCEL_FINISH", "Việc cài đặt đã bị hủy bỏ. Thư mục khuôn mẫu không thay đổi."},
    {kLangVi, "IDS_BROWSE_SELDIR", "Thư mục được chọn:"},
    {kLangTr, "IDS_WIZARD_CANCEL", "İptal"},
    {kLangTr, "IDR_MAINFRAME", "Yapılandırma kurulumu"},
    {kLangTr, "IDS_ERROR_NOSOURCE", "vornx8.efd kurulum takımı dosyası bulunamadı."},
    {kLangTr, "IDS_BROWSE_OK", "Seç"},
    {kLangTr, "IDS_BROWSE_CANCEL", "İptal"},
    {kLangEn, "IDS_WIZARD_BACK", "< Back"},
    {kLangEn, "IDS_WIZARD_NEXT", "Next >"},
    {kLangEn, "IDS_CHOOSEDIR_FOLDER", "&Folder:"},
    {kLangEn, "IDS_DEFPRODUCT", "<Product>"},
    {kLangEn, "IDS_DEFPROVIDER", "<Vendor>"},
};

// Decodes UTF-8 into UTF-16 on its own, so that the lookup's conversion is
// checked against something other than itself. Returns false on bad input.
bool utf16_of(const std::string& in, std::u16string* out) {
  // Old content is dropped first. On failure the caller finds the units decoded before the bad
  // byte, so the result counts only when true is returned.
  out->clear();
  // The header has no increment, because a character takes one to four bytes; i moves by n at the
  // end of the body.
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      // The mask drops the length bits and keeps the payload. For "О", stored as D0 9E, the lead
      // byte gives 0x10; the loop below makes it (0x10 << 6) | 0x1E = 0x41E.
      cp = c & 0x1F, n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, n = 4;
    } else {
      // Reached by a continuation byte (80 to BF) standing where a character should start, and by
      // F8 to FF, which start no UTF-8 character.
      return false;
    }
    // A character cut off at the end of the text is refused here, before the loop below reads in[i
    // + k].
    if (i + n > in.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(in[i + k]);
      // Each following byte must have the form 10xxxxxx. Without this check a lead byte followed
      // by plain ASCII would swallow the next letters.
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point allowed for each length, indexed by n; entry 0 is there only so that
    // n can be the index. It refuses overlong forms: C0 80 decodes to 0, which is below the 0x80
    // required of two bytes.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Besides overlong forms, this refuses values above the Unicode limit, which four bytes could
    // still express, and the surrogate range, which UTF-8 must not contain.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      // Splits the remaining 20 bits into two surrogates. U+1F600 becomes 0xF600; its upper ten
      // bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      // Fits in one unit: the surrogate range has been excluded above, so the unit cannot be
      // mistaken for half of a pair.
      out->push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  // An empty input also ends here, as valid and with an empty result.
  return true;
}

// Copies unit by unit, without any conversion, so that a lookup's result can be compared with u""
// literals and with the output of utf16_of.
std::u16string as_u16(const WideString& w) { return std::u16string(w.begin(), w.end()); }

// Reads the stored UTF-8 directly, past LoadResString and the current language. A missing language
// or key makes at() throw, which gtest reports as a failure of the running test, instead of
// yielding an empty text that might pass.
const std::string& raw_text(LangIdType lang, const std::string& key) {
  return g_langTable.at(lang).m_strings.at(key);
}

// Stays false until the environment below has run. LoadResStringTest reads it in SetUp to decide
// whether its tests can run on this machine.
bool g_utf8Locale = false;

// Run the lookups under a UTF-8 locale whatever the caller's environment
// says; a child run (LookupsIgnoreTheLocale) keeps the locale it was given.
class Utf8LocaleEnvironment : public ::testing::Environment {
 public:
  // gtest calls this once before the first test, but after static initialisation, so the two
  // values captured at the top of the file are not affected by it.
  void SetUp() override {
    if (in_test_child()) {
      // The flag is set without touching the locale: the child exists to run under another one,
      // and a false flag would make the fixture skip the very test it was started for.
      g_utf8Locale = true;
      return;
    }
    // LC_ALL outranks LANG and the single LC_ variables, and the last argument overwrites a value
    // already set, so the caller's settings no longer count. It has to come before the locale is
    // set up from the environment.
    setenv("LC_ALL", "C.UTF-8", 1);
    ensure_process_locale();
    // setlocale returns null when the locale is not installed and then leaves the current one in
    // place. The flag turns that into skipped tests instead of failures.
    g_utf8Locale = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;
  }
};
::testing::Environment* const g_localeEnv =
    ::testing::AddGlobalTestEnvironment(new Utf8LocaleEnvironment);

// Each lookup test sets its language; put back what was there.
class LoadResStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the possible skip, because gtest calls TearDown for a skipped test too. In the
    // other order TearDown would write the default of m_saved over the real value.
    m_saved = g_resourceLang;
    if (!g_utf8Locale) GTEST_SKIP() << "no C.UTF-8 locale on this machine";
  }
  // g_resourceLang is shared by the whole process, so a language left behind would make the later
  // tests depend on the order in which they run.
  void TearDown() override { g_resourceLang = m_saved; }
  LangIdType m_saved = kLangEn;
};

// Looks at the copies taken during static initialisation, not at the registry now, which would be
// complete by this time in any case.
TEST(LangTable, IsCompleteBeforeOrdinaryStaticObjects) {
  EXPECT_EQ(kLangCountAtStaticInit, 12u);
  EXPECT_EQ(kLangAtStart, kLangEn);
}

TEST(LangTable, HoldsTheTwelveLanguagesInIdOrder) {
  // Fatal on purpose: the loop below indexes kLanguages with i, and a registry with more entries
  // than rows would make it read past the array.
  ASSERT_EQ(g_langTable.size(), sizeof(kLanguages) / sizeof(kLanguages[0]));
  size_t i = 0;
  std::set<std::string> codes;
  for (const auto& entry : g_langTable) {
    SCOPED_TRACE(kLanguages[i].code);
    EXPECT_EQ(entry.first, kLanguages[i].id);
    EXPECT_EQ(entry.second.m_code, kLanguages[i].code);
    codes.insert(entry.second.m_code);
    ++i;
  }
  // The set drops repeated codes, so a smaller size means that two languages share one code and
  // that a lookup by code could find only one of them.
  EXPECT_EQ(codes.size(), g_langTable.size());
}

// The expected keys come from kAllKeys, not from one of the languages, so a key missing from all
// twelve tables alike is noticed as well.
TEST(LangTable, EveryLanguageHasExactlyTheSameKeysWithNonEmptyValidTexts) {
  std::set<std::string> want(std::begin(kAllKeys), std::end(kAllKeys));
  // The set would silently hide a key listed twice above, and the comparison of counts in
  // SourceListsRegisterEachKeyOnce would then fail for a misleading reason.
  ASSERT_EQ(want.size(), std::size(kAllKeys)) << "a key listed twice";
  for (const auto& entry : g_langTable) {
    SCOPED_TRACE(entry.second.m_code);
    std::set<std::string> keys;
    for (const auto& text : entry.second.m_strings) {
      SCOPED_TRACE(text.first);
      keys.insert(text.first);
      EXPECT_FALSE(text.second.empty());
      std::u16string decoded;
      // Only validity matters here; the decoded text is compared with the lookup's result in
      // EveryTextConvertsToItsUtf16Form.
      EXPECT_TRUE(utf16_of(text.second, &decoded)) << "not UTF-8";
    }
    // Comparing whole sets catches both directions: a text that was not translated and a leftover
    // key that the reference list does not know.
    EXPECT_EQ(keys, want);
  }
}

// Checks the source lists instead of the registry. A key written twice in a list cannot be seen in
// the registry, where a key leads to one text.
TEST(LangTable, SourceListsRegisterEachKeyOnce) {
  ASSERT_EQ(kLangSourceCount, 12u);
  for (size_t i = 0; i < kLangSourceCount; ++i) {
    SCOPED_TRACE(kLangSources[i].code);
    // The right count together with unique keys still allows a misspelt name; that is caught by
    // the comparison of key sets in the test before.
    EXPECT_EQ(kLangSources[i].count, std::size(kAllKeys));
    std::set<std::string> keys;
    // Repeated keys collapse in the set: a list of 100 pairs with one key repeated leaves 99 and
    // fails the comparison below.
    for (size_t j = 0; j < kLangSources[i].count; ++j) keys.insert(kLangSources[i].pairs[j].key);
    EXPECT_EQ(keys.size(), kLangSources[i].count) << "a key occurs twice";
  }
}

// Compares the UTF-8 as stored, before any conversion, so a failure here points to the tables and
// not to LoadResString.
TEST(LangTable, SampleTextsAreStoredByteForByte) {
  for (const TextCase& c : kSampleTexts) {
    SCOPED_TRACE(g_langTable.at(c.lang).m_code + " " + c.key);
    EXPECT_EQ(raw_text(c.lang, c.key), c.want);
  }
}

// Covers marks that are not words and must survive translation: the arrows on the buttons, the
// kit's file name and the angle brackets around the default names.
TEST(LangTable, TextsKeepTheShapeOfTheEnglishOnes) {
  for (const auto& entry : g_langTable) {
    SCOPED_TRACE(entry.second.m_code);
    const auto& s = entry.second.m_strings;
    EXPECT_EQ(s.at("IDS_WIZARD_BACK").compare(0, 2, "< "), 0) << s.at("IDS_WIZARD_BACK");
    EXPECT_EQ(s.at("IDS_WIZARD_NEXT").back(), '>') << s.at("IDS_WIZARD_NEXT");
    for (const char* key : {"IDS_ERROR_NOSOURCE", "IDS_ERROR_DAMAGEDSOURCE"}) {
      EXPECT_NE(s.at(key).find("vornx8.efd"), std::string::npos) << key << ": " << s.at(key);
    }
    for (const char* key : {"IDS_DEFPRODUCT", "IDS_DEFPROVIDER"}) {
      const std::string& t = s.at(key);
      // More than two bytes are required so that there is something between the brackets: "<>"
      // alone would otherwise pass both bracket checks.
      EXPECT_TRUE(t.size() > 2 && t.front() == '<' && t.back() == '>') << key << ": " << t;
    }
  }
}

TEST(LangTable, KazakhKitMessagesNameTheKitFirst) {
  for (const char* key : {"IDS_ERROR_NOSOURCE", "IDS_ERROR_DAMAGEDSOURCE"}) {
    SCOPED_TRACE(key);
    // The 11 bytes are the ten of the file name and the blank after it, so the name must stand
    // first and as a word of its own.
    EXPECT_EQ(raw_text(kLangKk, key).compare(0, 11, "vornx8.efd "), 0);
  }
}

// The numbers %1..%9 a text uses, and its mnemonic markers.
std::set<char> placeholders_of(const std::string& text) {
  // A set, because a translation may use a number more often than the English text or in another
  // order: "%1 belongs to %2, run as %2" gives just 1 and 2.
  std::set<char> numbers;
  // Written as i + 1 < size() because size() - 1 would wrap round to a huge value for an empty
  // text. It also keeps text[i + 1] inside the string.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    // One digit only, as fill_in_text reads it: "%10" counts as number 1 followed by a zero. A
    // percent sign before a blank, as in "100% and", counts as plain text.
    if (text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '9') numbers.insert(text[i + 1]);
  }
  return numbers;
}

// A translation that loses a number loses what the user needs to act; one that
// gains a number shows a raw "%3"; a lost "&" takes the key away from the field.
TEST(TranslationRules, EveryTextKeepsTheNumbersAndMarkersOfTheEnglishOne) {
  const auto& english = g_langTable.at(kLangEn).m_strings;
  for (const auto& entry : g_langTable) {
    for (const auto& text : entry.second.m_strings) {
      SCOPED_TRACE(entry.second.m_code + " " + text.first + ": " + text.second);
      // A key that English lacks makes at() throw, so the test fails instead of comparing with an
      // empty text.
      const std::string& source = english.at(text.first);
      EXPECT_EQ(placeholders_of(text.second), placeholders_of(source));
      // Markers are counted, not located, since the marked letter differs between languages.
      // Counting bytes is exact here: in UTF-8 the byte of "&" never occurs inside a longer
      // character.
      EXPECT_EQ(std::count(text.second.begin(), text.second.end(), '&'),
                std::count(source.begin(), source.end(), '&'));
    }
  }
}

// Blanks at either end showed as a ragged edge on the page and in the box, and
// doubled the blank where the text is joined to another.
TEST(TranslationRules, NoTextBeginsOrEndsWithABlank) {
  for (const auto& entry : g_langTable) {
    for (const auto& text : entry.second.m_strings) {
      SCOPED_TRACE(entry.second.m_code + " " + text.first + ": \"" + text.second + "\"");
      const std::string& t = text.second;
      // front() and back() need at least one character, so an empty text has to end the test
      // before them.
      ASSERT_FALSE(t.empty());
      EXPECT_NE(t.front(), ' ');
      EXPECT_NE(t.back(), ' ');
    }
  }
}

// One word per thing in each language, on every screen: the wordings a
// native reader rejected, and the second words for "directory" and
// "installation" that stood beside the chosen one.
TEST(TranslationRules, EachLanguageKeepsToItsWords) {
  // A substring that must not occur in any text of one language; why names the wanted wording and
  // is printed with the failure.
  struct Rule {
    LangIdType lang;
    const char* never;
    const char* why;
  };
  // The search is by bytes and minds case. Many rows therefore leave out the first letter:
  // "аталог" finds both "Каталог" and "каталог". Others list both spellings, such as "map" and
  // "Map". A row also hits inside longer words, so a new one should be no shorter than needed. The
  // Kazakh row "ОК" is in Cyrillic letters and leaves the Latin "OK" alone.
  const Rule kRules[] = {
      {kLangRu, "ё", "no ё: the texts spell е throughout"},
      {kLangRu, "Ё", "no ё: the texts spell е throughout"},
      {kLangRu, "апк", "the directory is каталог"},
      {kLangUk, "Установ", "a Russism: встановлення"},
      {kLangUk, "установ", "a Russism: встановлення, встановлено"},
      {kLangUk, "не знайдений", "impersonal: не знайдено"},
      {kLangUk, "відбулася помилка", "сталася помилка"},
      {kLangUk, "апк", "the directory is каталог"},
      {kLangUk, "теці", "the directory is каталог"},
      {kLangLv, "uzstād", "the installation is instalēšana"},
      {kLangLv, "instalācij", "the installation is instalēšana"},
      {kLangLv, "Instalācij", "the installation is instalēšana"},
      {kLangLv, "Instalētāj", "the installer is instalēšanas programma"},
      {kLangLv, "Jūs tiešām", "a question asks with Vai"},
      {kLangLv, "Gatavs", "the last button is Pabeigt"},
      {kLangLv, "Failu instalēts", "Instalēti faili"},
      {kLangLv, "map", "the directory is katalogs"},
      {kLangLv, "Map", "the directory is katalogs"},
      {kLangLt, "nevykdomas", "nepalaikomas"},
      {kLangLt, "aplank", "the directory is katalogas"},
      {kLangLt, "parinkt", "the option is parametras"},
      {kLangBg, "аталог", "the directory is директория"},
      {kLangBg, "апка", "the directory is директория"},
      {kLangBg, "със шаблони", "с шаблони"},
      {kLangBg, "е станала грешка", "възникна грешка"},
      {kLangBg, "Изходен код", "the exit status is код на изход"},
      {kLangBg, "инсталатор", "the installer is инсталационната програма"},
      {kLangBg, "файла с инсталацията", "the kit is дистрибутив, not the installation"},
      {kLangBg, "Файлът с инсталацията", "the kit is дистрибутив, not the installation"},
      {kLangDe, "fertiggestellt", "Kopieren wird abgeschlossen"},
      {kLangDe, "Verteilungskit", "not German"},
      {kLangDe, "Verzeichnis ausgewählt", "Ausgewähltes Verzeichnis"},
      {kLangDe, "Ordner", "the directory is Verzeichnis"},
      {kLangDe, "Installation nach ", "an installation goes in a directory"},
      {kLangRo, "atalog", "the directory is director"},
      {kLangRo, "osar", "the directory is director"},
      {kLangRo, "folder", "the directory is director"},
      {kLangRo, "reveniți înapoi", "a pleonasm"},
      {kLangRo, "fișierele configurației", "fișierele de configurare"},
      {kLangRo, "fișiere, care", "no comma before a defining care"},
      {kLangKa, "შემდეგ >", "the button is შემდეგი >"},
      {kLangKa, "მზადაა", "the last button is დასრულება"},
      {kLangKa, "მიდის ", "მიმდინარეობს"},
      {kLangKa, "კორექტულ", "სწორი"},
      {kLangKa, "კატალოგ", "the directory is საქაღალდე"},
      {kLangKa, "ინსტალაცი", "the installation is დაყენება"},
      {kLangKa, "დამყენებ", "the installer is დაყენების პროგრამა"},
      {kLangKk, "программа", "бағдарлама"},
      {kLangKk, "ОК", "OK in Latin letters"},
      {kLangKk, "орнату файл", "the kit's file is орнату жинағының файлы"},
      {kLangKk, "қолдау таппады", "қолдау көрсетілмейді"},
      {kLangKk, "Жабдықтау баяндамасы", "the delivery's description"},
      {kLangKk, "файлы жинағы", "the kit's file: жинағының файлы"},
      {kLangKk, "үлгісі мен файлдарын", "templates and configuration files"},
      {kLangKk, "апка", "the directory is каталог"},
      {kLangKk, "қалта", "the directory is каталог"},
      {kLangVi, " trên %", "a count reads Tệp %1/%2"},
      {kLangVi, "cài đặt chính", "the kit has no main one"},
      {kLangVi, "tập tin", "the file is tệp"},
      {kLangTr, "başarılı yüklendi", "başarıyla yüklendi"},
      {kLangTr, "sonlandırılması", "Kopyalama tamamlanıyor"},
      {kLangTr, "gerçekleşiyor", "Dosyalar kopyalanıyor"},
      {kLangTr, "bulunmadı", "bulunamadı"},
      {kLangTr, "Cari", "Geçerli"},
      {kLangTr, "Yükleme", "the installation is kurulum"},
      {kLangTr, "yükleme ", "the installation is kurulum"},
      {kLangTr, "yüklemey", "the installation is kurulum"},
      {kLangTr, "yüklemen", "the installation is kurulum"},
      {kLangTr, "ükleyici", "the installer is kurulum programı"},
      {kLangTr, "Konfigürasyon", "yapılandırma"},
      {kLangTr, "Çıkış durumu", "the exit status is çıkış kodu"},
  };
  for (const Rule& rule : kRules) {
    for (const auto& text : g_langTable.at(rule.lang).m_strings) {
      // Not fatal, so one run lists all offending texts. The key and the whole text are printed,
      // because the same word may occur in several of them.
      EXPECT_EQ(text.second.find(rule.never), std::string::npos)
          << g_langTable.at(rule.lang).m_code << " " << text.first << " has \"" << rule.never
          << "\" (" << rule.why << "): " << text.second;
    }
  }
  // Vietnamese writes "bạn" in lower case but where a sentence begins.
  for (const auto& text : g_langTable.at(kLangVi).m_strings) {
    const std::string& t = text.second;
    // Searching again from at + 1 visits each occurrence, so a correct one at the start of a text
    // does not hide a wrong one further on.
    for (size_t at = t.find("Bạn"); at != std::string::npos; at = t.find("Bạn", at + 1)) {
      // Testing at >= 2 first keeps at - 2 from wrapping round. Only a full stop and a blank count
      // as the end of a sentence; a capital after "? " or a line break would be reported.
      EXPECT_TRUE(at == 0 || (at >= 2 && t.compare(at - 2, 2, ". ") == 0))
          << "vi " << text.first << " has a capital Bạn within a sentence: " << t;
    }
  }
}

// Texts whose own shape a reader checks: the article German puts before the
// kit, the Vietnamese yes/no frame, the Lithuanian welcome that the kit's name
// follows.
TEST(TranslationRules, SentencesAreWhole) {
  // A rule about the start or the end of one text, in contrast to the forbidden substrings above,
  // which concern all texts of a language.
  struct Rule {
    LangIdType lang;
    const char* key;
    const char* begins;  // null: anything
    const char* ends;    // null: anything
  };
  const Rule kRules[] = {
      {kLangDe, "IDS_ERROR_NOSOURCE", "Die Installationsdatei ", nullptr},
      {kLangDe, "IDS_ERROR_DAMAGEDSOURCE", "Die Installationsdatei ", nullptr},
      {kLangVi, "IDS_ACCEPT_CANCEL", nullptr, " không?"},
      {kLangVi, "IDS_SETUP_EXISTEDTARGET", nullptr, " không?"},
      {kLangLt, "IDS_WELCOME_TITLE", nullptr, " produktui"},
      {kLangLv, "IDS_ACCEPT_CANCEL", "Vai ", "?"},
  };
  for (const Rule& rule : kRules) {
    const std::string& t = raw_text(rule.lang, rule.key);
    SCOPED_TRACE(g_langTable.at(rule.lang).m_code + " " + rule.key + ": " + t);
    // Needs no length check: compare() shortens its range to what the text has, and a text shorter
    // than the prefix simply compares unequal.
    if (rule.begins != nullptr) EXPECT_EQ(t.compare(0, strlen(rule.begins), rule.begins), 0);
    if (rule.ends != nullptr) {
      const size_t n = strlen(rule.ends);
      // Here the length has to be tested first: for a text shorter than the ending, t.size() - n
      // would wrap round and compare() would throw.
      EXPECT_TRUE(t.size() >= n && t.compare(t.size() - n, n, rule.ends) == 0);
    }
  }
}

// The lookup neither trims, folds case nor accepts a prefix or a longer locale name: "EN", " en",
// "e" and "en_US" all give kLangNone.
TEST(LangCode, LooksUpExactCodesOnly) {
  struct Case {
    // A std::string and not a const char*, because the last row carries a null character inside
    // its three bytes. A lookup that stopped at the null would take it for "en".
    std::string code;
    LangIdType want;
  } cases[] = {
      {"en", kLangEn},
      {"kk", kLangKk},
      {"ru", kLangRu},
      {"tr", kLangTr},
      {"de", kLangDe},
      {"EN", kLangNone},
      {"en_US", kLangNone},
      {"e", kLangNone},
      {"", kLangNone},
      {" en", kLangNone},
      {"en ", kLangNone},
      {"xx", kLangNone},
      {std::string("en\0", 3), kLangNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.code + "\"");
    EXPECT_EQ(get_lang_id_by_lang_code(c.code), c.want);
  }
  // The table above samples only some codes; this loop asks for each registered language, so a
  // code that is stored but cannot be looked up is noticed.
  for (const LangCase& l : kLanguages) {
    SCOPED_TRACE(l.code);
    EXPECT_EQ(get_lang_id_by_lang_code(l.code), l.id);
  }
}

TEST_F(LoadResStringTest, StartsInEnglish) {
  // Set from the value captured at start-up, so the result does not depend on what the tests
  // before this one did.
  g_resourceLang = kLangAtStart;
  EXPECT_EQ(as_u16(LoadResString("IDR_MAINFRAME")), u"Installing configuration");
}

// The same key gives different texts from one call to the next, so a lookup that kept the text of
// an earlier language would fail here.
TEST_F(LoadResStringTest, SetResourceLangSwitchesTheLanguage) {
  set_resource_lang(kLangDe);
  EXPECT_EQ(g_resourceLang, kLangDe);
  EXPECT_EQ(as_u16(LoadResString("IDS_WIZARD_CANCEL")), u"Abbrechen");
  set_resource_lang(kLangRu);
  EXPECT_EQ(as_u16(LoadResString("IDS_WIZARD_CANCEL")), u"Отмена");
  EXPECT_EQ(as_u16(LoadResString("IDR_MAINFRAME")), u"Установка конфигурации");
  set_resource_lang(kLangUk);
  EXPECT_EQ(as_u16(LoadResString("IDS_WIZARD_FINISH")), u"Готово");
  set_resource_lang(kLangKk);
  // Compares only the file name and its blank, 11 units in UTF-16 just as in UTF-8, since they are
  // all ASCII.
  EXPECT_EQ(LoadResString("IDS_ERROR_NOSOURCE").substr(0, 11), WideString(u"vornx8.efd "));
}

// Takes its expectation from the stored text and decodes it with utf16_of, so the conversion is
// tested over all texts, independently of their wording.
TEST_F(LoadResStringTest, EveryTextConvertsToItsUtf16Form) {
  for (const auto& entry : g_langTable) {
    set_resource_lang(entry.first);
    for (const auto& text : entry.second.m_strings) {
      SCOPED_TRACE(entry.second.m_code + " " + text.first);
      std::u16string want;
      ASSERT_TRUE(utf16_of(text.second, &want));
      EXPECT_EQ(as_u16(LoadResString(text.first)), want);
    }
  }
}

// Unlike the test above, the expectation comes from the literals of this file. A lookup that
// returned a valid text of the wrong key or language fails here.
TEST_F(LoadResStringTest, SampleTextsComeOutAsWritten) {
  for (const TextCase& c : kSampleTexts) {
    SCOPED_TRACE(g_langTable.at(c.lang).m_code + " " + c.key);
    set_resource_lang(c.lang);
    std::u16string want;
    ASSERT_TRUE(utf16_of(c.want, &want));
    EXPECT_EQ(as_u16(LoadResString(c.key)), want);
  }
}

// A language outside the registry is neither refused nor replaced by English: set_resource_lang
// stores it, and the lookups then return empty texts without throwing.
TEST_F(LoadResStringTest, UnregisteredLanguageGivesEmptyTexts) {
  // The casts make ids that have no entry in the registry, one above and one below the usual
  // range, next to the named value for no language.
  for (LangIdType lang : {static_cast<LangIdType>(13), kLangNone, static_cast<LangIdType>(-1)}) {
    SCOPED_TRACE(static_cast<int>(lang));
    set_resource_lang(lang);
    EXPECT_EQ(g_resourceLang, lang);  // stored without a check
    for (const char* key : kAllKeys) {
      SCOPED_TRACE(key);
      EXPECT_TRUE(LoadResString(key).empty());
    }
  }
}

TEST_F(LoadResStringTest, UnknownKeyGivesEmptyTextInEveryLanguage) {
  // Near misses of a real key: one letter too many, lower case, a blank after or before it, a bare
  // prefix, and nothing at all. Keys are thus matched exactly, without trimming or folding case.
  const char* const kBadKeys[] = {"IDS_WIZARD_CANCELL",
                                  "ids_wizard_cancel",
                                  "IDS_WIZARD_CANCEL ",
                                  " IDS_WIZARD_CANCEL",
                                  "IDS_",
                                  ""};
  // Repeated for each language because each has its own table; a stray entry under one of these
  // keys in a single language would show up.
  for (const auto& entry : g_langTable) {
    set_resource_lang(entry.first);
    for (const char* key : kBadKeys) {
      SCOPED_TRACE(entry.second.m_code + " \"" + key + "\"");
      EXPECT_TRUE(LoadResString(key).empty());
    }
  }
}

// A translation that drops a placeholder drops what the user needs to act:
// the owner to run as, the file, the counts.
TEST(ResourceTextsTest, EveryLanguageKeepsThePlaceholdersOfItsFilledInTexts) {
  // Compares with fixed counts, where the test of the translation rules compares with English. A
  // number lost from the English text and all its translations together would be noticed only
  // here.
  struct Filled {
    const char* key;
    // The numbers run without a gap: 3 stands for %1, %2 and %3. A count of 0 demands that the
    // text has none at all.
    int count;  // %1 .. %count
  };
  // When a message gains or loses a value, its count here changes together with the text in all
  // twelve languages.
  const Filled kFilled[] = {
      {"IDS_ERROR_FOREIGN_OWNER", 2},
      {"IDS_DRYRUN_INSTALL", 1},
      {"IDS_DRYRUN_REPLACE", 1},
      {"IDS_DRYRUN_KEEP", 1},
      {"IDS_DRYRUN_BLOCKED", 2},
      {"IDS_DRYRUN_SUMMARY", 4},
      {"IDS_ERROR_REPORT", 1},
      {"IDS_PROGRESS_COUNT", 2},
      {"IDS_SUMMARY", 3},
      {"IDS_RECOVERY_UNDONE", 1},
      {"IDS_RECOVERY_KEPT", 2},
      {"IDS_RECOVERY_LOG", 1},
      {"IDS_DIRECTORY_IN_USE", 1},
      {"IDS_ERROR_FOREIGN_LINK", 2},
      {"IDS_UNDO_LEFT", 1},
      {"IDS_RECOVERY_UNTRUSTED", 1},
      // The report's target.
      {"IDS_ERROR_REPORT_FOREIGN_OWNER", 2},
      {"IDS_USAGE_UNKNOWN_LANGUAGE", 3},
      {"IDS_USAGE_STRAY_ARGUMENT", 1},
      {"IDS_USAGE_MISSING_DASHES", 2},
      {"IDS_USAGE_USECWD_NOT_FIRST", 0},
      {"IDS_USAGE_BLANK_VALUE", 1},
      {"IDS_USAGE_CONTROL_CHARACTER", 2},
      {"IDS_USAGE_NOT_TEXT", 2},
      {"IDS_LANGUAGE_READ_AS", 2},
      {"IDS_WINDOW_PROGRAM_MISSING", 2},
      {"IDS_DISPLAY_SILENT", 2},
      {"IDS_RECOVERY_REFUSED", 3},
      {"IDS_RECOVERY_UNREADABLE", 2},
      {"IDS_ERROR_STATE_DIR_TEMPLATE", 2},
      {"IDS_CHANGED_DURING_RUN", 1},
  };
  // The kit, its signature and the key (or the place, or the reason): what
  // the user needs to find the files and to judge the key.
  const Filled kSignatureFilled[] = {
      {"IDS_ERROR_SIGNATURE_REQUIRED", 3},    {"IDS_ERROR_SIGNATURE_UNREADABLE", 3},
      {"IDS_ERROR_SIGNED_DIGEST_MISSING", 3}, {"IDS_ERROR_SIGNATURE_INVALID", 2},
      {"IDS_ERROR_SIGNATURE_BAD", 3},         {"IDS_ERROR_SIGNATURE_UNKNOWN_KEY", 3},
      {"IDS_ERROR_SIGNATURE_EXPIRED", 3},     {"IDS_ERROR_SIGNATURE_REVOKED", 3},
      {"IDS_ERROR_SIGNATURE_UNCHECKED", 3},   {"IDS_SIGNATURE_TOO_LARGE", 1},
  };
  // Both tables are joined so that a single loop applies the same check to them; their order does
  // not matter.
  std::vector<Filled> filled(std::begin(kFilled), std::end(kFilled));
  filled.insert(filled.end(), std::begin(kSignatureFilled), std::end(kSignatureFilled));
  for (const auto& entry : g_langTable) {
    for (const Filled& f : filled) {
      SCOPED_TRACE(entry.second.m_code + " " + f.key);
      const std::string& text = entry.second.m_strings.at(f.key);
      for (int n = 1; n <= 9; ++n) {
        const bool present = text.find("%" + std::to_string(n)) != std::string::npos;
        // Works both ways. With a count of 2, %1 and %2 must be present and %3 to %9 absent, so a
        // number that would reach the screen unfilled fails just like a lost one.
        EXPECT_EQ(present, n <= f.count) << "%" << n;
      }
    }
  }
}

// Fixes how fill_in_text treats its input: value n replaces %n wherever it occurs, and whatever
// cannot be filled stays in the text as it is.
TEST(FillInTextTest, ReplacesEachNumberOnceAndLeavesTheRest) {
  struct Case {
    const char16_t* text;
    // The first value belongs to %1, the second to %2. There may be fewer values than numbers in
    // the text, or values that the text does not use.
    std::vector<WideString> values;
    const char16_t* want;
    const char* note;
  };
  // The row with the value "%2" matters for paths and names that contain a percent sign: replacing
  // in several passes would search inserted values again. "%10" with the value "a" gives "a0",
  // since the zero is ordinary text.
  const Case kCases[] = {
      {u"%1 belongs to %2, run as %2",
       {u"/home/a", u"alice"},
       u"/home/a belongs to alice, run as alice",
       "a number used twice"},
      {u"%2 before %1", {u"one", u"two"}, u"two before one", "any order"},
      {u"%1", {u"%2"}, u"%2", "a value is never searched"},
      {u"%3 and 100% and %", {u"x"}, u"%3 and 100% and %", "no value, no digit, last unit"},
      {u"%10", {u"a"}, u"a0", "one digit per number"},
      {u"", {u"a"}, u"", "empty text"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    // EXPECT_TRUE prints neither string on failure, so the note in the trace is what identifies
    // the row.
    EXPECT_TRUE(fill_in_text(WideString(c.text), c.values) == WideString(c.want));
  }
}

// Under C, or a locale named by the environment but not installed, the
// interface lost every non-ASCII text: the tables are decoded as UTF-8 now.
TEST_F(LoadResStringTest, LookupsIgnoreTheLocale) {
  // This test runs itself again in a child process, since its own process already has the UTF-8
  // locale from the environment's SetUp. Where that locale is missing, the fixture skips the
  // parent and no child is started.
  if (!in_test_child()) {
    // One run for the C locale and one with LANG naming a locale that the machine may not have.
    for (const char* locale : {"VORN_TEST_CHILD_LC_ALL=C", "LANG=de_DE.UTF-8"}) {
      SCOPED_TRACE(locale);
      // A new directory for each run keeps the output of one child apart from that of the other.
      TempDir dir;
      std::string output;
      // The name must match this test's suite and name exactly; whoever renames the test has to
      // change the string too.
      EXPECT_TRUE(run_test_child("LoadResStringTest.LookupsIgnoreTheLocale", {locale},
                                 dir.sub("out"), &output))
          << output;
    }
    // The parent stops here. The checks below would prove nothing in it, because it runs under a
    // UTF-8 locale.
    return;
  }
  // The environment's SetUp left the child's locale alone, so it is taken up here, before the
  // first lookup.
  adopt_child_locale();
  set_resource_lang(kLangRu);
  // The texts are chosen for their characters outside ASCII: an ASCII text would come out right
  // even if the lookup still depended on the locale.
  EXPECT_EQ(as_u16(LoadResString("IDS_WIZARD_CANCEL")), u"Отмена");
  set_resource_lang(kLangDe);
  EXPECT_EQ(as_u16(LoadResString("IDS_WIZARD_BACK")), u"< Zurück");
}

}  // namespace
