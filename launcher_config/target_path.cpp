// A typed "~/templates" used to be installed into "./~/templates" under the
// working directory and recorded as "~/templates", which the launcher then
// looked for under its own working directory; a relative path likewise;
// blanks made a directory "   ". Both are now made absolute here, once.
#include "launcher_config/target_path.h"

#include "launcher_config/config_locations.h"
#include "platform/host.h"

TemplateDir typed_template_dir(const WideString& typed) {
  return TemplateDir::typed(typed, home_dir(), widen_lib(current_directory()));
}

TemplateDir proposed_template_dir(const WideString& proposed) {
  return TemplateDir::proposed(proposed, widen_lib(current_directory()));
}
