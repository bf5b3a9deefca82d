// Start-up: command-line scan, language choice, then the wizard flow with the
// first front end that can run here: a window, or the terminal (silent mode
// only). The command line is answered before any front end is tried, so a
// usage error, --help and --version read the same from every program.
// An option the scan does not know, one without its value, one given twice, a
// language code that names no language and a word that is no option are a
// usage error (exit status 8); only an argument that begins with "/" and
// names no switch (a path) is skipped.
#include "wizard/installer_app.h"

#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/console.h"
#include "platform/display_name.h"
#include "platform/open_files.h"
#include "platform/system_language.h"
#include "platform/utf8_text.h"
#include "wizard/terminal_view.h"
#include "wizard/wizard_flow.h"

namespace {

const char kVersion[] = "1.0.0";
// The codes -L takes, as the usage and its refusal list them.
const char16_t kLanguageCodes[] = u"ru, uk, en, lv, lt, bg, de, ro, ka, kk, vi, tr";

// Lines for a terminal on `fd`: one column short of its width, as the
// terminal view's; 0 (whole lines) for a pipe or a file.
size_t line_columns(int fd) {
  const size_t columns = terminal_columns(fd);
  return columns > 1 ? columns - 1 : columns;
}

void write_stdout(const WideString& text) {
  // Broken between words at a terminal's width; whole lines into a pipe.
  const std::string bytes = terminal_text(wrap_text(text, line_columns(STDOUT_FILENO)));
  fwrite(bytes.data(), 1, bytes.size(), stdout);
  fflush(stdout);
}

// The locale name the language is taken from: the one in force, or, where
// the environment names a locale that is not installed (so that the plain C
// locale came instead), the name it gave: the user asked for that language,
// and the wizard's texts need no installed locale.
const char* locale_name_for_language() {
  const char* inForce = setlocale(LC_ALL, nullptr);
  if (inForce != nullptr && strcmp(inForce, "C") != 0 && strcmp(inForce, "POSIX") != 0) {
    return inForce;
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return inForce;
}

void write_stderr(const WideString& text) {
  const std::string bytes = terminal_text(text);
  fwrite(bytes.data(), 1, bytes.size(), stderr);
  fflush(stderr);
}

}  // namespace

WideString usage_error_text(const UsageError& error) {
  struct ProblemText {
    UsageProblem problem;
    const char* key;  // %1 the option (or word), %2 the value, %3 the language codes
  };
  const ProblemText kTexts[] = {
      {kUsageMissingValue, "IDS_USAGE_MISSING_VALUE"},
      {kUsageRepeatedOption, "IDS_USAGE_REPEATED_OPTION"},
      {kUsageUnknownValue, "IDS_USAGE_UNKNOWN_TOOLKIT"},
      {kUsageUnknownLanguage, "IDS_USAGE_UNKNOWN_LANGUAGE"},
      // A word that is a long option without its dashes says which it is.
      {kUsageStrayArgument,
       error.m_value.empty() ? "IDS_USAGE_STRAY_ARGUMENT" : "IDS_USAGE_MISSING_DASHES"},
      {kUsageUsecwdNotFirst, "IDS_USAGE_USECWD_NOT_FIRST"},
      {kUsageBlankValue, "IDS_USAGE_BLANK_VALUE"},
      {kUsageControlCharacter, "IDS_USAGE_CONTROL_CHARACTER"},
      {kUsageNotText, "IDS_USAGE_NOT_TEXT"},
  };
  const char* key = "IDS_USAGE_UNKNOWN_OPTION";
  for (const ProblemText& text : kTexts) {
    if (text.problem == error.m_problem) key = text.key;
  }
  // An empty argument is still seen.
  const WideString option =
      error.m_option.empty() ? WideString(u"\"\"") : display_bytes(error.m_option);
  return fill_in_text(LoadResString(key), {option, display_bytes(error.m_value), kLanguageCodes}) +
         u"\n" + LoadResString("IDS_USAGE_SEE_HELP") + u"\n";
}

std::string language_meant(const std::string& code) {
  if (get_lang_id_by_lang_code(code) != kLangNone) return code;
  std::string letters;
  for (char c : code) {
    if (c == '_' || c == '.' || c == '@' || c == '-') break;
    letters += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return get_lang_id_by_lang_code(letters) != kLangNone ? letters : std::string();
}

WideString language_note_text(const StartupSettings& settings) {
  if (settings.langGiven.empty()) return WideString();
  return fill_in_text(LoadResString("IDS_LANGUAGE_READ_AS"),
                      {display_bytes(settings.langGiven), settings.langCode}) +
         u"\n";
}

WideString usage_text() {
  const WideString codes = kLanguageCodes;
  return LoadResString("IDS_USAGE") +
         u" vornsetup [usecwd] [-S] [-L<code>] [--dry-run] [--report FILE|-] [--template-dir DIR]"
         u" [--require-digest] [--require-signature] [--keyring FILE] [--toolkit gtk2|gtk4]\n" +
         u"  usecwd      " + LoadResString("IDS_USAGE_USECWD") + u"\n" + u"  -S          " +
         LoadResString("IDS_USAGE_SILENT") + u"\n" + u"  -L<code>    " +
         LoadResString("IDS_USAGE_LANG") + u" " + codes + u"\n" + u"  --dry-run   " +
         LoadResString("IDS_USAGE_DRYRUN") + u"\n" + u"  --report FILE|-\n              " +
         LoadResString("IDS_USAGE_REPORT") + u"\n" + u"  --template-dir DIR\n              " +
         LoadResString("IDS_USAGE_TEMPLATEDIR") + u"\n" + u"  --require-digest\n              " +
         LoadResString("IDS_USAGE_REQUIREDIGEST") + u"\n" +
         u"  --require-signature\n              " + LoadResString("IDS_USAGE_REQUIRESIGNATURE") +
         u"\n" + u"  --keyring FILE\n              " + LoadResString("IDS_USAGE_KEYRING") + u"\n" +
         u"  --toolkit gtk2|gtk4\n              " + LoadResString("IDS_USAGE_TOOLKIT") + u"\n" +
         u"  --help      " + LoadResString("IDS_USAGE_HELP") + u"\n" + u"  --version   " +
         LoadResString("IDS_USAGE_VERSION") + u"\n" + LoadResString("IDS_USAGE_STATUS") + u"\n" +
         LoadResString("IDS_USAGE_STATUS_NOT_RECORDED") + u"\n" +
         LoadResString("IDS_USAGE_STATUS_USAGE") + u"\n";
}

WideString version_text() {
  return u"vornsetup " + LoadResString("IDS_VERSION") + u" " + widen_lib(kVersion) + u"\n";
}

StartupSettings scan_command_line(int argc, char** argv, const char* localeName) {
  StartupSettings settings;
  int first = 1;
  // "usecwd" counts only as the very first argument, byte for byte.
  if (argc > 1 && argv[1] != nullptr && strcmp(argv[1], "usecwd") == 0) {
    settings.useCwd = true;
    first = 2;
  }
  std::vector<bool> taken;
  settings.unattended = scan_unattended_options(argc, argv, &taken);
  settings.help = settings.unattended.m_help;
  settings.version = settings.unattended.m_version;
  UsageError& usage = settings.unattended.m_usage;
  // The value only chooses among the windows the wizard has, never a program.
  if (settings.unattended.m_hasToolkit) {
    const std::string toolkit = narrow_lib(settings.unattended.m_toolkit);
    if (is_toolkit_name(toolkit)) {
      settings.toolkit = toolkit;
    } else {
      usage.set(kUsageUnknownValue, toolkit);
    }
  }
  bool languageSeen = false;
  for (int i = first; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || taken[i]) continue;
    if (arg[0] != '-' && arg[0] != '/') {
      // A word that is no option means something to whoever typed it (a
      // dash forgotten, a value without its option, usecwd out of place),
      // and nothing here: what it was meant to change would be left as it is.
      if (strcmp(arg, "usecwd") == 0) {
        usage.set(kUsageUsecwdNotFirst, arg);
      } else {
        usage.set(kUsageStrayArgument, arg, long_option_for(arg));
      }
      continue;
    }
    const char letter = arg[1];
    if (letter == 's' || letter == 'S') {
      // Wherever it stands: a script that asked for an unattended run must
      // get one, whatever came before. Twice is no contradiction.
      settings.silent = true;
    } else if (letter == 'l' || letter == 'L') {
      // Two languages contradict each other: which one was meant is
      // unknown. So is a code that names no language: the interface would
      // speak another than the one asked for.
      const std::string option(arg, 2);
      if (languageSeen) {
        usage.set(kUsageRepeatedOption, option);
        continue;
      }
      languageSeen = true;
      const std::string code(arg + 2);
      const std::string meant = language_meant(code);
      if (code.empty()) {
        usage.set(kUsageMissingValue, option);
      } else if (meant.empty()) {
        usage.set(kUsageUnknownLanguage, option, code);
      } else {
        settings.langId = get_lang_id_by_lang_code(meant);
        settings.langCode = widen_lib(meant);
        if (meant != code) settings.langGiven = code;
      }
    } else if (arg[0] == '-') {
      // A switch nobody knows, possibly a misspelt one. An argument that
      // begins with "/" and names no switch is a path, and stays skipped.
      usage.set(kUsageUnknownOption, arg);
    }
  }
  if (settings.langId == kLangNone && localeName != nullptr) {
    // "uk_UA.UTF-8" -> "uk"; a composite name ("LC_CTYPE=...;...") gives "LC",
    // which names no language, so it ends in English like "C" and "POSIX".
    std::string code(localeName);
    if (code.size() > 2) code.resize(2);
    const LangIdType id = get_lang_id_by_lang_code(code);
    if (id != kLangNone) {
      settings.langId = id;
      settings.langCode = widen_lib(code);
    }
  }
  if (settings.langId == kLangNone) settings.langId = kLangEn;
  return settings;
}

void CInstallerApp::InitInstance() {
  m_langId = kLangNone;
  const StartupSettings settings = scan_command_line(m_argc, m_argv, locale_name_for_language());
  m_langId = settings.langId;
  set_resource_lang(m_langId);
  m_title = LoadResString("IDR_MAINFRAME");
  // The system's own words (the toolkit's buttons and folder chooser, the
  // reasons of failures) in the same language, where the system has them.
  use_language_for_system_texts(narrow_lib(settings.langCode));

  m_exitStatus = 0;
  if (settings.unattended.m_usage.m_problem != kUsageOk) {
    // Nothing is looked at, no window opens and no report is written: the
    // caller's command line is wrong, and what it asked for is unknown.
    write_stderr(usage_error_text(settings.unattended.m_usage));
    m_exitStatus = kExitUsage;
    return;
  }
  if (settings.help || settings.version) {
    write_stdout(settings.help ? usage_text() : version_text());
    return;
  }

  // Room for what the toolkit's and the system's libraries open; the
  // installation itself holds a few descriptors, whatever the kit's shape.
  raise_open_file_limit();

  // Once, before any front end starts and before any thread: a signal that
  // came meanwhile has waited, held since the first instruction, and is
  // taken up by the view. A front end in a program of its own keeps it
  // pending across the exec, where the handlers go and the mask stays.
  install_cancel_signals();

  FlowSettings flow;
  const UnattendedOptions& unattended = settings.unattended;
  flow.silent = settings.silent || unattended.m_dryRun;
  flow.langCode = settings.langCode;
  flow.dryRun = unattended.m_dryRun;
  flow.requireDigest = unattended.m_requireDigest;
  flow.requireSignature = unattended.m_requireSignature;
  flow.keyring = unattended.m_keyring;
  flow.machineConfig = g_trustPlaces.m_config;
  flow.templateDir = unattended.m_templateDir;
  flow.report = unattended.m_hasReport ? unattended.m_report : WideString();
  int argc = m_argc;
  char** argv = m_argv;
  const std::vector<char*> originalArgv(m_argv, m_argv + m_argc + 1);
  WindowTrouble trouble;
  StartPlace here;
  here.trouble = &trouble;
  here.argc = &argc;
  here.argv = &argv;
  here.originalArgv = originalArgv.data();
  here.silent = settings.silent;
  // A dry run is unattended by nature and never opens a window: with or
  // without a display it tells what it found on the terminal.
  here.dryRun = unattended.m_dryRun;
  // The window chosen, where it can run, before the others: --toolkit, else
  // VORNSETUP_TOOLKIT (a value it does not know is no choice), else the
  // program's own order. Where it cannot run and another window can, that
  // one is shown, and the line says so.
  std::string wanted = settings.toolkit;
  const char* fromEnvironment = getenv("VORNSETUP_TOOLKIT");
  if (wanted.empty() && fromEnvironment != nullptr && is_toolkit_name(fromEnvironment)) {
    wanted = fromEnvironment;
  }
  const std::vector<FrontEnd> frontEnds = prefer_front_end(m_frontEnds, wanted);
  std::string used;
  if (window_falls_back(frontEnds, here, &wanted, &used)) {
    write_stderr(
        fill_in_text(LoadResString("IDS_TOOLKIT_FALLBACK"), {widen_lib(wanted), widen_lib(used)}) +
        u"\n");
  }
  const FrontEnd* chosen = nullptr;
  std::unique_ptr<WizardView> view =
      start_front_end(frontEnds, here, wide_to_utf8(m_title), &chosen);
  const WideString silentDisplay =
      trouble.silentDisplay.empty()
          ? WideString()
          : fill_in_text(LoadResString("IDS_DISPLAY_SILENT"),
                         {display_bytes(trouble.silentDisplay),
                          widen_lib(std::to_string(kDisplayWaitMs / 1000))}) +
                u"\n";
  if (!view) {
    WideString text;
    m_exitStatus = kExitNoDisplay;
    if (trouble.cancelled) {
      // The signal came while the wizard waited for the display: nothing
      // was looked at yet, and nothing is left to undo.
      text = LoadResString("IDS_CANCEL_FINISH");
      m_exitStatus = kExitCancelled;
    } else if (!trouble.missingProgram.empty()) {
      // A display is there; the window's program is not.
      const std::string& path = trouble.missingProgram;
      text = fill_in_text(LoadResString("IDS_WINDOW_PROGRAM_MISSING"),
                          {display_bytes(path.substr(path.rfind('/') + 1)), display_bytes(path)});
    } else {
      text = silentDisplay + LoadResString("IDS_NEEDS_DISPLAY");
    }
    write_stderr(wrap_text(text, line_columns(STDERR_FILENO)) + u"\n");
    return;
  }
  // The run goes on without the window the display would have shown.
  if (!silentDisplay.empty()) write_stderr(wrap_text(silentDisplay, line_columns(STDERR_FILENO)));
  flow.policy = chosen->policy;
  // Said by the program that shows the wizard, once: a program that hands
  // the process over to another never gets here.
  const WideString languageNote = language_note_text(settings);
  if (!languageNote.empty()) write_stderr(languageNote);
  // Looked for once the toolkit has taken its own arguments, as before.
  flow.kitPath = kit_path(settings.useCwd);
  {
    WizardFlow wizard(*view, flow);
    wizard.run();
    m_exitStatus = wizard.exitStatus();
  }  // the flow goes first: it waits for its worker and takes the unpacked kit along
}
