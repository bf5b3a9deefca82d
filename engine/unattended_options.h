// The long options of an unattended run: --dry-run, --require-digest,
// --report FILE|- and --template-dir DIR (each value also as --option=VALUE). They are read
// wherever they stand on the command line, and the arguments they take are
// marked so that the switch scan of start-up skips them: a report path such
// as /srv/report.json must not read as the silent switch /s.
#pragma once

#include <vector>

#include "platform/text_utils.h"

struct UnattendedOptions {
  bool m_dryRun = false;
  // Refuse a kit without its digest file beside it (the window's run too).
  bool m_requireDigest = false;
  bool m_hasReport = false;
  WideString m_report;  // "-" for standard output
  bool m_hasTemplateDir = false;
  WideString m_templateDir;
};

// Scans argv[1..argc-1]. `taken[i]` becomes true for every argument an option
// or its value took (the vector is sized to argc). As everywhere on this
// command line nothing is an error: an option that lacks its value (the last
// argument) and unknown long options are skipped. The later of two equal
// options wins.
UnattendedOptions scan_unattended_options(int argc, char** argv, std::vector<bool>* taken);
