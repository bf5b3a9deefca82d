// The user's state directory for the wizard.
#include "launcher_config/state_dir.h"

#include <cstdlib>

#include "launcher_config/config_locations.h"

WideString user_state_dir() {
  // A relative XDG_STATE_HOME is invalid by the rules and must be ignored.
  const char* state = getenv("XDG_STATE_HOME");
  WideString base;
  if (state != nullptr && state[0] == '/') {
    base = widen_lib(state);
  } else {
    const WideString home = home_dir();
    if (home.empty()) return WideString();
    base = home + u"/.local/state";
  }
  if (base.back() != u'/') base += u"/";
  return base + u"vornsetup/";
}
