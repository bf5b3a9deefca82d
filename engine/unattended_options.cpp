// The long options of the command line.
#include "engine/unattended_options.h"

#include <cstring>
#include <string>

#include "platform/display_name.h"
#include "platform/template_dir.h"

namespace {

const char kTemplateDir[] = "--template-dir";

// Every long option, for a word that lacks its dashes.
const char* const kLongOptions[] = {"--dry-run", "--require-digest", "--help",   "--version",
                                    "--report",  kTemplateDir,       "--toolkit"};

// "--name" alone (value in the next argument) or "--name=value".
enum Match { kNoMatch, kAlone, kWithValue };

// The character after the name decides: "--report=x" gives kWithValue, "--report" kAlone, and
// "--reports" no match. Only kWithValue sets *value.
Match match(const char* arg, const char* name, const char** value) {
  const size_t length = strlen(name);
  if (strncmp(arg, name, length) != 0) return kNoMatch;
  if (arg[length] == '\0') return kAlone;
  if (arg[length] != '=') return kNoMatch;
  *value = arg + length + 1;
  return kWithValue;
}

// The option's name as the message shows it: without a value given with "=".
std::string option_name(const char* arg) {
  const char* equals = strchr(arg, '=');
  return equals == nullptr ? std::string(arg) : std::string(arg, equals - arg);
}

// What a value of the option `name` may not be. A value that does not
// convert would reach the run as an empty one (the proposed directory, say);
// a directory the launcher's file cannot hold on one line would write a
// second record there.
void check_value(const char* name, const char* value, UsageError* usage) {
  if (strcmp(name, "--toolkit") == 0) return;  // compared with the windows' names
  if (!round_trips(value)) {
    usage->set(kUsageNotText, name, value);
    return;
  }
  if (strcmp(name, kTemplateDir) != 0) return;
  const WideString directory = widen_lib(value);
  if (names_no_directory(directory)) {
    usage->set(kUsageBlankValue, name, value);
  } else if (has_control_character(directory)) {
    usage->set(kUsageControlCharacter, name, value);
  }
}

}  // namespace

std::string long_option_for(const std::string& word) {
  const std::string name = "--" + word.substr(0, word.find('='));
  for (const char* option : kLongOptions) {
    if (name == option) return name;
  }
  return std::string();
}

UnattendedOptions scan_unattended_options(int argc, char** argv, std::vector<bool>* taken) {
  UnattendedOptions options;
  std::vector<bool> mine(argc > 0 ? argc : 0, false);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || strncmp(arg, "--", 2) != 0) continue;
    mine[i] = true;
    struct Flag {
      const char* name;
      bool* set;
    };
    const Flag flags[] = {
        {"--dry-run", &options.m_dryRun},
        {"--require-digest", &options.m_requireDigest},
        {"--require-signature", &options.m_requireSignature},
        {"--help", &options.m_help},
        {"--version", &options.m_version},
    };
    bool known = false;
    for (const Flag& f : flags) {
      if (strcmp(arg, f.name) != 0) continue;
      if (*f.set) options.m_usage.set(kUsageRepeatedOption, f.name);
      *f.set = true;
      known = true;
      break;
    }
    if (known) continue;
    struct Valued {
      const char* name;
      bool* has;
      WideString* value;
    };
    const Valued valued[] = {
        {"--report", &options.m_hasReport, &options.m_report},
        {kTemplateDir, &options.m_hasTemplateDir, &options.m_templateDir},
        {"--toolkit", &options.m_hasToolkit, &options.m_toolkit},
        {"--keyring", &options.m_hasKeyring, &options.m_keyring},
    };
    for (const Valued& v : valued) {
      const char* value = nullptr;
      const Match m = match(arg, v.name, &value);
      if (m == kNoMatch) continue;
      known = true;
      if (m == kAlone) {
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (next == nullptr || strncmp(next, "--", 2) == 0) {
          options.m_usage.set(kUsageMissingValue, v.name);
          break;
        }
        value = argv[++i];
        mine[i] = true;
      }
      if (*value == '\0') {
        options.m_usage.set(kUsageMissingValue, v.name);
        break;
      }
      if (*v.has) options.m_usage.set(kUsageRepeatedOption, v.name);
      check_value(v.name, value, &options.m_usage);
      *v.has = true;
      *v.value = widen_lib(value);
      break;
    }
    if (!known) options.m_usage.set(kUsageUnknownOption, option_name(arg));
  }
  if (taken != nullptr) *taken = mine;
  return options;
}
