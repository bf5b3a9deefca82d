// The long options of the command line: --dry-run, --require-digest, --report FILE|-,
// --template-dir DIR, --toolkit NAME (each value also as --option=VALUE), --help and
// --version. They are read wherever they stand on the command line, and the
// arguments they take are marked so that the switch scan of start-up skips
// them: a report path such as /srv/report.json must not read as the silent
// switch /s. What the scan cannot take (an unknown long option, one without
// its value, one given twice, a template directory no line of the launcher's
// file can hold) is a usage error: a script that misspelt an option must hear
// of it before anything is installed.
#pragma once

#include <string>
#include <vector>

#include "platform/text_utils.h"

// Why a command line cannot be run; the first one found counts.
enum UsageProblem {
  kUsageOk = 0,
  kUsageUnknownOption = 1,    // an option nobody knows ("--templatedir", "-x")
  kUsageMissingValue = 2,     // "--report" as the last argument, "--report=", "--report --dry-run"
  kUsageRepeatedOption = 3,   // the same option twice ("--report a --report b", "-Lde -Lru")
  kUsageUnknownValue = 4,     // a value the option does not know ("--toolkit qt"): m_option is it
  kUsageUnknownLanguage = 5,  // "-Lxx": m_option is the code
  // A word that is no option ("foo", "template-dir"): m_option is it, m_value
  // the long option it lacks the dashes of, if any.
  kUsageStrayArgument = 6,
  kUsageUsecwdNotFirst = 7,  // "usecwd" after another argument
  kUsageBlankValue = 8,      // a directory of blanks only ("--template-dir ' '")
  // A directory with a line break or another control character, which would
  // end the launcher's line early or make one of its own.
  kUsageControlCharacter = 9,
  kUsageNotText = 10,  // a value whose bytes are no text in the locale's encoding
};

struct UsageError {
  UsageProblem m_problem = kUsageOk;
  std::string m_option;  // the option as given (its name only, for a value given with "=")
  std::string m_value;   // the value that is refused, as given; empty for most
  // Keeps the first problem; later ones are not reported.
  void set(UsageProblem problem, const std::string& option, const std::string& value = "") {
    if (m_problem != kUsageOk) return;
    m_problem = problem;
    m_option = option;
    m_value = value;
  }
};

struct UnattendedOptions {
  bool m_dryRun = false;
  // Refuse a kit without its digest file beside it (the window's run too).
  bool m_requireDigest = false;
  // Refuse a kit whose digest has no good signature by a trusted key.
  bool m_requireSignature = false;
  bool m_hasReport = false;
  WideString m_report;  // "-" for standard output
  bool m_hasTemplateDir = false;
  WideString m_templateDir;
  // --toolkit NAME: the window to show, "gtk2" or "gtk4" (checked at start-up).
  bool m_hasToolkit = false;
  WideString m_toolkit;
  // --keyring FILE: the keyring of the keys to trust, instead of the machine's and the user's.
  bool m_hasKeyring = false;
  WideString m_keyring;
  bool m_help = false;
  bool m_version = false;
  UsageError m_usage;
};

// Scans argv[1..argc-1]. `taken[i]` becomes true for every argument an option
// or its value took (the vector is sized to argc). A value is the next
// argument, or what follows "="; it may not be empty, and a next argument that
// begins with "--" is an option, never a value (write "--template-dir=--x" for
// such a directory). Every argument that begins with "--" is a long option.
// The values of --report and --template-dir must be text in the locale's
// encoding; --template-dir's must also name a directory the launcher's file
// can record on a line of its own (not only blanks, no control character).
UnattendedOptions scan_unattended_options(int argc, char** argv, std::vector<bool>* taken);

// "--" + `word` when that is a long option ("template-dir" or
// "template-dir=/x" gives "--template-dir"): what a word of the command line
// most likely meant. Empty otherwise.
std::string long_option_for(const std::string& word);
