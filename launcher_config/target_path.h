// The template directory from what the user typed or the launcher proposed,
// with this process's home directory and working directory (the rules are
// TemplateDir's, platform/template_dir.h).
#pragma once

#include "platform/template_dir.h"

// TemplateDir::typed with the home directory of home_dir() and the process's
// working directory.
TemplateDir typed_template_dir(const WideString& typed);
// TemplateDir::proposed with the process's working directory.
TemplateDir proposed_template_dir(const WideString& proposed);
