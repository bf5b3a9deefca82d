// The command-line scan: usecwd, the switches and the locale fallback.
#include "wizard/installer_app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_env.h"
#include "wizard/wizard_flow.h"

namespace {

const bool g_utf8 = use_utf8_locale();

struct Case {
  std::vector<std::string> args;  // after the command's own name
  const char* locale;
  bool silent;
  bool useCwd;
  const char* code;
  LangIdType id;
  const char* note;
};

StartupSettings scan(const std::vector<std::string>& args, const char* locale) {
  std::vector<std::string> storage = {"vornsetup"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  return scan_command_line(static_cast<int>(storage.size()), argv.data(), locale);
}

TEST(ScanCommandLine, Table) {
  const Case cases[] = {
      {{}, "C", false, false, "en", kLangEn, "nothing at all: English"},
      {{"usecwd", "-Lde"}, "C", false, true, "de", kLangDe, "usecwd first, then German"},
      {{"-Lde", "usecwd"}, "C", false, false, "de", kLangDe, "usecwd elsewhere is ordinary"},
      {{"Usecwd"}, "C", false, false, "en", kLangEn, "usecwd is case-sensitive"},
      {{"usecwdx"}, "C", false, false, "en", kLangEn, "usecwd must match exactly"},
      {{"-S"}, "C", true, false, "en", kLangEn, "-S"},
      {{"/silent"}, "C", true, false, "en", kLangEn, "/silent"},
      {{"/srv/kit"}, "C", true, false, "en", kLangEn, "any argument starting /s"},
      {{"-Lru", "-S"}, "C", true, false, "ru", kLangRu, "-S after the language switch counts"},
      {{"-S", "-Lru"}, "C", true, false, "ru", kLangRu, "both"},
      {{"/lkk"}, "C", false, false, "kk", kLangKk, "/l lower case"},
      {{"-Lxx"}, "de_DE.UTF-8", false, false, "de", kLangDe, "unknown code: locale"},
      {{"-L"}, "ru_RU.UTF-8", false, false, "ru", kLangRu, "empty code: locale"},
      {{"-LRU"}, "C", false, false, "en", kLangEn, "wrong case: locale, then English"},
      {{"S", "/x", "/home/a"},
       "C",
       false,
       false,
       "en",
       kLangEn,
       "plain arguments and slash arguments that name no switch are skipped"},
      {{"-S", "/S", "-silent"},
       "C",
       true,
       false,
       "en",
       kLangEn,
       "silent twice contradicts nothing"},
      {{}, "uk_UA.UTF-8", false, false, "uk", kLangUk, "locale picks Ukrainian"},
      {{}, "POSIX", false, false, "en", kLangEn, "POSIX: English"},
      {{}, "k", false, false, "en", kLangEn, "one-letter locale: English"},
      {{}, "ka", false, false, "ka", kLangKa, "two-letter locale name"},
      {{},
       "LC_CTYPE=de_DE.UTF-8;LC_NUMERIC=C;LC_TIME=C",
       false,
       false,
       "en",
       kLangEn,
       "composite locale: English"},
      {{}, nullptr, false, false, "en", kLangEn, "no locale name: English"},
      {{"usecwd"}, "tr_TR.UTF-8", false, true, "tr", kLangTr, "usecwd alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const StartupSettings got = scan(c.args, c.locale);
    EXPECT_EQ(got.silent, c.silent);
    EXPECT_EQ(got.useCwd, c.useCwd);
    EXPECT_EQ(narrow_lib(got.langCode), c.code);
    EXPECT_EQ(got.langId, c.id);
    EXPECT_FALSE(got.help || got.version);
    EXPECT_EQ(kUsageOk, got.unattended.m_usage.m_problem) << got.unattended.m_usage.m_option;
  }
}

// The switches a script may get wrong; the long options' own problems are
// engine/unattended_options_test's.
TEST(ScanCommandLine, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    UsageProblem problem;
    const char* option;
    const char* note;
  };
  const Case cases[] = {
      {{"-Lde", "-Lru"}, kUsageRepeatedOption, "-L", "two languages"},
      {{"-Lxx", "/lde", "-S"}, kUsageRepeatedOption, "/l", "two languages, one unknown"},
      {{"-x"}, kUsageUnknownOption, "-x", "an unknown switch"},
      {{"-help"}, kUsageUnknownOption, "-help", "help with one dash"},
      {{"-"}, kUsageUnknownOption, "-", "a lone dash"},
      {{"usecwd", "-S", "--templatedir", "/srv/t"},
       kUsageUnknownOption,
       "--templatedir",
       "the misspelt long option, not its value read as /s"},
      {{"--toolkit", "qt"}, kUsageUnknownValue, "qt", "a window the wizard does not have"},
      {{"--toolkit=./vornsetup-gtk4"},
       kUsageUnknownValue,
       "./vornsetup-gtk4",
       "a program is no window's name"},
      {{"--toolkit", "GTK4"}, kUsageUnknownValue, "GTK4", "names are lower case"},
      {{"--toolkit", "gtk4", "--toolkit", "gtk2"},
       kUsageRepeatedOption,
       "--toolkit",
       "two windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const StartupSettings got = scan(c.args, "C");
    EXPECT_EQ(c.problem, got.unattended.m_usage.m_problem);
    EXPECT_EQ(c.option, got.unattended.m_usage.m_option);
  }
}

TEST(ScanCommandLine, ToolkitChoosesAWindowByItsName) {
  EXPECT_EQ("gtk4", scan({"--toolkit", "gtk4"}, "C").toolkit);
  EXPECT_EQ("gtk2", scan({"-S", "--toolkit=gtk2", "-Lde"}, "C").toolkit);
  EXPECT_EQ("", scan({"-S"}, "C").toolkit);
  // Its value is no switch: "-S" after it is still silent mode only where it
  // stands on its own.
  EXPECT_FALSE(scan({"--toolkit", "gtk4"}, "C").silent);
}

TEST(ScanCommandLine, HelpAndVersionAnywhere) {
  EXPECT_TRUE(scan({"--help"}, "C").help);
  EXPECT_TRUE(scan({"usecwd", "-Lde", "--help"}, "C").help);
  EXPECT_TRUE(scan({"-S", "--version"}, "C").version);
  EXPECT_FALSE(scan({"--helpme"}, "C").help);
}

TEST(UsageText, NamesEveryOptionInTheInterfaceLanguage) {
  const LangIdType saved = g_resourceLang;
  set_resource_lang(kLangDe);
  const std::string usage = narrow_lib(usage_text());
  for (const char* piece :
       {"Aufruf: vornsetup", "usecwd", "-S", "-L<code>", "--help", "--version",
        "Sprache der Oberfläche", "Exit-Status", "--dry-run", "Exit-Status 6", "--report FILE|-",
        "--template-dir DIR", "8 Aufruffehler", "--toolkit gtk2|gtk4", "VORNSETUP_TOOLKIT",
        "--require-signature", "vornx8.efd.sha256.asc", "--keyring FILE",
        "/etc/vornsetup/trusted.gpg.d/"}) {
    EXPECT_NE(usage.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(narrow_lib(version_text()).compare(0, 18, "vornsetup Version "), 0);
  set_resource_lang(saved);
}

}  // namespace

// The command line is answered before any front end is asked, so that a
// usage error, --help and --version never start a window's program.
TEST(InstallerApp, AnswersTheCommandLineBeforeAnyFrontEnd) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--templatedir", "/srv/t"}, kExitUsage},
      {{"--dry-run", "--dry-run"}, kExitUsage},
      {{"--help"}, 0},
      {{"-S", "--version"}, 0},
  };
  const LangIdType saved = g_resourceLang;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    int asked = 0;
    FrontEnd never;
    never.name = "window";
    never.canRun = [&](const StartPlace&) {
      ++asked;
      return false;
    };
    std::vector<std::string> storage = {"vornsetup"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    CInstallerApp app(static_cast<int>(storage.size()), argv.data(), {never});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    app.InitInstance();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.status, app.exitStatus());
    EXPECT_EQ(0, asked);
    EXPECT_FALSE(out.empty() && err.empty());
  }
  set_resource_lang(saved);
}
