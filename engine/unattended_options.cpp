// The long options of an unattended run.
#include "engine/unattended_options.h"

#include <cstring>
#include <string>

namespace {

// "--name" alone (value in the next argument) or "--name=value".
enum Match { kNoMatch, kAlone, kWithValue };

Match match(const char* arg, const char* name, const char** value) {
  const size_t length = strlen(name);
  if (strncmp(arg, name, length) != 0) return kNoMatch;
  if (arg[length] == '\0') return kAlone;
  if (arg[length] != '=') return kNoMatch;
  *value = arg + length + 1;
  return kWithValue;
}

}  // namespace

UnattendedOptions scan_unattended_options(int argc, char** argv, std::vector<bool>* taken) {
  UnattendedOptions options;
  if (taken != nullptr) taken->assign(argc > 0 ? argc : 0, false);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || strncmp(arg, "--", 2) != 0) continue;
    struct Flag {
      const char* name;
      bool* value;
    };
    const Flag flags[] = {
        {"--dry-run", &options.m_dryRun},
        {"--require-digest", &options.m_requireDigest},
    };
    bool flagged = false;
    for (const Flag& f : flags) {
      if (strcmp(arg, f.name) != 0) continue;
      *f.value = true;
      if (taken != nullptr) (*taken)[i] = true;
      flagged = true;
    }
    if (flagged) continue;
    struct Valued {
      const char* name;
      bool* has;
      WideString* value;
    };
    const Valued valued[] = {
        {"--report", &options.m_hasReport, &options.m_report},
        {"--template-dir", &options.m_hasTemplateDir, &options.m_templateDir},
    };
    for (const Valued& v : valued) {
      const char* value = nullptr;
      const Match m = match(arg, v.name, &value);
      if (m == kNoMatch) continue;
      if (m == kAlone) {
        if (i + 1 >= argc || argv[i + 1] == nullptr) break;  // no value: skipped
        if (taken != nullptr) (*taken)[i] = true;
        value = argv[++i];
      }
      if (taken != nullptr) (*taken)[i] = true;
      *v.has = true;
      *v.value = widen_lib(value);
      break;
    }
  }
  return options;
}
