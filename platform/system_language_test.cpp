// The system's reasons in the interface language. Each case runs in a child
// process: the choice is made once, at start-up, for the whole process.
#include "platform/system_language.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/utf8_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

bool has_catalog(const char* code) {
  struct stat st;
  return stat((std::string("/usr/share/locale/") + code + "/LC_MESSAGES/libc.mo").c_str(), &st) ==
         0;
}

// In the child: the language and the reason it must give for ENOENT.
TEST(SystemLanguage, ReasonInTheChosenLanguage) {
  if (!in_test_child()) {
    struct Case {
      const char* code;
      const char* locale;  // VORN_TEST_CHILD_LC_ALL
      const char* user;    // the user's own LANGUAGE
      const char* want;
      const char* note;
    } cases[] = {
        {"de", "C.UTF-8", "", "Datei oder Verzeichnis nicht gefunden", "German"},
        {"ru", "C", "", "Нет такого файла или каталога", "Russian under the C locale"},
        {"tr", "", "", "Böyle bir dosya ya da dizin yok", "no locale at all in the environment"},
        {"en", "C.UTF-8", "de", "No such file or directory", "-L wins over the user's LANGUAGE"},
        {"ka", "C.UTF-8", "", "No such file or directory", "no catalog: English"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.note);
      if (strcmp(c.code, "en") != 0 && strcmp(c.code, "ka") != 0 && !has_catalog(c.code)) {
        continue;  // the system has no translation to show
      }
      if (strcmp(c.code, "ka") == 0 && has_catalog("ka")) continue;
      TempDir dir;
      std::string output;
      EXPECT_TRUE(run_test_child(
          "SystemLanguage.ReasonInTheChosenLanguage",
          {std::string("VORN_TEST_CHILD_LC_ALL=") + c.locale, std::string("LANGUAGE=") + c.user,
           std::string("VORN_WANT_CODE=") + c.code, std::string("VORN_WANT_REASON=") + c.want},
          dir.sub("out"), &output))
          << output;
    }
    return;
  }
  adopt_child_locale();
  use_language_for_system_texts(getenv("VORN_WANT_CODE"));
  EXPECT_EQ(wide_to_utf8(system_reason(ENOENT)), getenv("VORN_WANT_REASON"));
  EXPECT_FALSE(system_reason(EACCES).empty());
  EXPECT_STREQ(getenv("LANGUAGE"), getenv("VORN_WANT_CODE"));
  const char* messages = setlocale(LC_MESSAGES, nullptr);
  EXPECT_STRNE(messages, "C") << "the catalogs ignore LANGUAGE under C";
}

TEST(SystemLanguage, ReasonIsNeverEmpty) {
  for (int errnum : {0, EACCES, ENOTDIR, ENAMETOOLONG, ENOSPC, EROFS, 9999}) {
    SCOPED_TRACE(errnum);
    EXPECT_FALSE(system_reason(errnum).empty());
  }
}

}  // namespace
