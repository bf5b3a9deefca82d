// The command-line scan: usecwd, the switches and the locale fallback.
#include "wizard/installer_app.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"
#include "wizard/wizard_flow.h"

namespace {

// Initialised before main runs the tests, so the locale call comes ahead of the scans and text
// conversions below.
const bool g_utf8 = use_utf8_locale();

struct Case {
  std::vector<std::string> args;  // after the command's own name
  const char* locale;
  bool silent;
  bool useCwd;
  const char* code;
  LangIdType id;
  const char* note;
  const char* given = "";  // the code as given, where it was read as another
};

StartupSettings scan(const std::vector<std::string>& args, const char* locale) {
  // Owns the bytes that argv points to. The command's name fills index 0, so a test's first
  // argument lands at index 1, the one place where usecwd counts.
  std::vector<std::string> storage = {"vornsetup"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once storage is complete, since a string added later could move the
  // others.
  for (std::string& s : storage) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  return scan_command_line(static_cast<int>(storage.size()), argv.data(), locale);
}

TEST(ScanCommandLine, Table) {
  const Case cases[] = {
      {{}, "C", false, false, "en", kLangEn, "nothing at all: English"},
      {{"usecwd", "-Lde"}, "C", false, true, "de", kLangDe, "usecwd first, then German"},
      {{"-S"}, "C", true, false, "en", kLangEn, "-S"},
      {{"/silent"}, "C", true, false, "en", kLangEn, "/silent"},
      {{"/srv/kit"}, "C", true, false, "en", kLangEn, "any argument starting /s"},
      {{"-Lru", "-S"}, "C", true, false, "ru", kLangRu, "-S after the language switch counts"},
      {{"-S", "-Lru"}, "C", true, false, "ru", kLangRu, "both"},
      {{"/lkk"}, "C", false, false, "kk", kLangKk, "/l lower case"},
      {{"-LRU"}, "C", false, false, "ru", kLangRu, "upper case: read as the language", "RU"},
      {{"-Lde_DE.UTF-8"},
       "uk_UA.UTF-8",
       false,
       false,
       "de",
       kLangDe,
       "a locale's name: its language",
       "de_DE.UTF-8"},
      {{"/x", "/home/a"},
       "C",
       false,
       false,
       "en",
       kLangEn,
       "slash arguments that name no switch are skipped"},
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
    EXPECT_EQ(got.langGiven, c.given);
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
      {{"-Lde", "/lxx", "-S"}, kUsageRepeatedOption, "/l", "two languages, one unknown"},
      {{"-Lxx"}, kUsageUnknownLanguage, "-L", "a code that names no language"},
      {{"-S", "/lpt_BR"}, kUsageUnknownLanguage, "/l", "a locale of a language the wizard lacks"},
      {{"-L", "-S"}, kUsageMissingValue, "-L", "no code at all"},
      {{"-S", "foo"}, kUsageStrayArgument, "foo", "a word after the switches"},
      {{"S"}, kUsageStrayArgument, "S", "the switch without its dash"},
      {{"-S", "template-dir", "/x"},
       kUsageStrayArgument,
       "template-dir",
       "an option without dashes"},
      {{"-S", ""}, kUsageStrayArgument, "", "an empty argument"},
      {{"-S", "usecwd"}, kUsageUsecwdNotFirst, "usecwd", "usecwd not first"},
      {{"usecwd", "usecwd"}, kUsageUsecwdNotFirst, "usecwd", "usecwd twice"},
      {{"Usecwd"}, kUsageStrayArgument, "Usecwd", "usecwd is case-sensitive"},
      {{"--dry-run", "-Lde", "usecwdx"},
       kUsageStrayArgument,
       "usecwdx",
       "usecwd must match exactly"},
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

// What the refusal says, in the interface language: what is wrong, with the
// option, the value or the word as given (escaped, so that it stays on its
// line), then where the usage is told.
TEST(UsageErrorText, SaysWhatIsWrongWithWhatWasGiven) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"-Lxx"},
       "Unknown language for -L: xx (known: ru, uk, en, lv, lt, bg, de, ro, ka, kk, vi, tr)."},
      {{"-L"}, "The option -L needs a value."},
      {{"-S", "foo"}, "Unexpected argument: foo (options begin with - or --)."},
      {{"-S", "template-dir", "/x"},
       "Unexpected argument: template-dir; did you mean --template-dir?"},
      {{"report=-"}, "Unexpected argument: report=-; did you mean --report?"},
      {{"-S", ""}, "Unexpected argument: \"\" (options begin with - or --)."},
      {{"-S", "usecwd"},
       "The word usecwd counts only as the first argument: vornsetup usecwd -S ..."},
      {{"--template-dir", " \t"},
       "The value of --template-dir names no directory: it holds only blanks."},
      {{"--template-dir=tpl\nConfigurationTemplatesLocation=/elsewhere"},
       "The value of --template-dir holds a line break or another control character, which the "
       "launcher file cannot record: tpl\\nConfigurationTemplatesLocation=/elsewhere"},
      {{"--report", "r\xff.json"},
       "The value of --report holds bytes that are not text in the locale's character set: "
       "r\\xFF.json"},
  };
  const LangIdType saved = g_resourceLang;
  set_resource_lang(kLangEn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const StartupSettings got = scan(c.args, "C");
    ASSERT_NE(kUsageOk, got.unattended.m_usage.m_problem);
    EXPECT_EQ(std::string(c.line) + "\nNothing has been changed. The options: vornsetup --help\n",
              narrow_lib(usage_error_text(got.unattended.m_usage)));
  }
  set_resource_lang(saved);
}

// A code read as another language is said, once the language is chosen.
TEST(LanguageNote, SaysWhichLanguageACodeIsReadAs) {
  const LangIdType saved = g_resourceLang;
  const StartupSettings upper = scan({"-LDE"}, "C");
  set_resource_lang(upper.langId);
  EXPECT_EQ("Der Sprachcode DE wird als de verstanden.\n", narrow_lib(language_note_text(upper)));
  EXPECT_EQ("", narrow_lib(language_note_text(scan({"-Lde"}, "C"))));
  EXPECT_EQ("", narrow_lib(language_note_text(scan({}, "de_DE.UTF-8"))));
  set_resource_lang(saved);
}

TEST(ScanCommandLine, ToolkitChoosesAWindowByItsName) {
  EXPECT_EQ("gtk4", scan({"--toolkit", "gtk4"}, "C").toolkit);
  EXPECT_EQ("gtk2", scan({"-S", "--toolkit=gtk2", "-Lde"}, "C").toolkit);
  // Empty tells InitInstance that the command line made no choice, and it then looks at
  // VORNSETUP_TOOLKIT.
  EXPECT_EQ("", scan({"-S"}, "C").toolkit);
  // Its value is no switch: "-S" after it is still silent mode only where it
  // stands on its own.
  EXPECT_FALSE(scan({"--toolkit", "gtk4"}, "C").silent);
}

TEST(ScanCommandLine, HelpAndVersionAnywhere) {
  EXPECT_TRUE(scan({"--help"}, "C").help);
  EXPECT_TRUE(scan({"usecwd", "-Lde", "--help"}, "C").help);
  EXPECT_TRUE(scan({"-S", "--version"}, "C").version);
  // The name has to match in full; merely beginning with "--help" is not enough.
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
  // InitInstance sets the global interface language from the arguments and the environment, so it
  // is saved here for the tests that run afterwards.
  const LangIdType saved = g_resourceLang;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    int asked = 0;
    FrontEnd never;
    never.name = "window";
    // Counts through a reference, so the copy of this front end that the app holds still adds to
    // the same counter.
    never.canRun = [&](const StartPlace&) {
      ++asked;
      return false;
    };
    // Declared ahead of the app, which keeps the argv pointer without copying: the strings and the
    // array have to live until InitInstance has returned.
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
    // A usage error goes to standard error, help and version to standard output. Either will do
    // here; only an answer without any text fails.
    EXPECT_FALSE(out.empty() && err.empty());
  }
  set_resource_lang(saved);
}

// Where no front end can run, the line says why the window could not: its
// program missing (and where it was looked for), a display that did not
// answer, or a cancel signal during the wait for it (status 4, no need of a
// display then). Each run in a child: start-up installs the signals'
// handling for the rest of its process.
TEST(InstallerApp, SaysWhyNoWindowCouldRun) {
  struct Case {
    const char* note;
    WindowTrouble trouble;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"nothing kept it",
       {},
       kExitNoDisplay,
       "The installation wizard needs a display; start it with -S to install without one.\n"},
      {"the program is missing",
       {"/opt/kit/vornsetup-gtk2", "", false},
       kExitNoDisplay,
       "The wizard's window is the program vornsetup-gtk2, which must lie beside vornsetup: "
       "/opt/kit/vornsetup-gtk2 is missing or may not be run. Copy it there with vornsetup, or "
       "start vornsetup with -S to install without a window.\n"},
      {"the display did not answer",
       {"", ":7", false},
       kExitNoDisplay,
       "The display :7 did not answer within 10 seconds; no window is shown.\n"
       "The installation wizard needs a display; start it with -S to install without one.\n"},
      {"a signal during the wait",
       {"", "", true},
       kExitCancelled,
       "Installation canceled. Template directory has not been changed.\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const std::string errFile = dir.sub("err");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (freopen(errFile.c_str(), "w", stderr) == nullptr) _exit(100);
      FrontEnd window;
      window.name = "gtk2";
      window.canRun = [&c](const StartPlace& here) {
        *here.trouble = c.trouble;
        return false;
      };
      char name[] = "vornsetup";
      char lang[] = "-Len";
      char* argv[] = {name, lang, nullptr};
      CInstallerApp app(2, argv, {window, terminal_front_end()});
      app.InitInstance();
      fflush(stderr);
      _exit(app.exitStatus());
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(c.status, WEXITSTATUS(status));
    EXPECT_EQ(c.err, read_file(errFile));
  }
}
