// The application object: reads the command line, chooses the interface
// language, loads the window title and runs the wizard flow with the view of
// the first of its program's front ends that can run here (wizard/front_ends.h):
// a window, or, with silent mode asked for, the terminal.
// The command-line scan is a pure function so that it can be checked alone.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/unattended_options.h"
#include "platform/text_utils.h"
#include "resources/resources.h"
#include "wizard/front_ends.h"

// What the command line (and, failing that, the locale) decided.
struct StartupSettings {
  bool silent = false;
  bool useCwd = false;
  WideString langCode = u"en";
  LangIdType langId = kLangNone;  // never kLangNone once scan_command_line returned
  // --dry-run, --report, --template-dir; their arguments are not switches.
  UnattendedOptions unattended;
  bool help = false;     // --help anywhere: the usage on standard output
  bool version = false;  // --version anywhere: the version on standard output
  std::string toolkit;   // --toolkit: "gtk2" or "gtk4"; empty when not given
  // -L with a code that names a language only once it is read as one
  // ("-LDE", "-Lde_DE"): the code as given, for the line that says which
  // language was chosen; empty otherwise.
  std::string langGiven;
};

// The language `code` of -L most likely means: `code` itself when it names a
// language; else its letters in lower case up to the first "_", ".", "@" or
// "-" ("DE" and "de_DE.UTF-8" give "de"); empty when that names none.
std::string language_meant(const std::string& code);

// The usage and the version line, in the interface language, each ending
// in a line feed.
WideString usage_text();
WideString version_text();
// The lines of a usage error: what is wrong, then where the usage is told.
WideString usage_error_text(const UsageError& error);

// The line that says how a -L code was read (settings.langGiven taken as
// settings.langCode), ending in a line feed; empty when it was taken as given.
WideString language_note_text(const StartupSettings& settings);

// argv[0] is the command's own name. `localeName` is the name of the locale in
// force for all categories (setlocale(LC_ALL, NULL)), null when there is none.
StartupSettings scan_command_line(int argc, char** argv, const char* localeName);

class CInstallerApp {
 public:
  // `frontEnds`: the program's front ends, in the order they are tried.
  CInstallerApp(int argc, char** argv, std::vector<FrontEnd> frontEnds)
      : m_argc(argc),
        m_argv(argv),
        m_frontEnds(std::move(frontEnds)),
        m_langId(kLangNone),
        m_exitStatus(0) {}
  // Runs the whole wizard; returns when its window is gone or the run
  // without a window is over. A front end in a program of its own does not
  // return: that program takes the process over.
  void InitInstance();
  // The process's exit status: 0 when a window ran to its end as the user
  // took it there; otherwise the UnattendedExit value of the run
  // (wizard/wizard_flow.h).
  int exitStatus() const { return m_exitStatus; }

 private:
  int32_t m_argc;
  char** m_argv;  // as main received it, not copied
  std::vector<FrontEnd> m_frontEnds;
  LangIdType m_langId;
  WideString m_title;
  int m_exitStatus;
};
