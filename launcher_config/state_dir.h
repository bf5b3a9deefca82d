// The wizard's own directory for what it keeps about its runs between them
// (the per-run logs): the user's state directory, as the XDG base directory
// rules name it, with a folder for the wizard.
#pragma once

#include "platform/text_utils.h"

// XDG_STATE_HOME when it is an absolute path, else home_dir() +
// "/.local/state"; then "/vornsetup/". Empty when neither is known. Nothing
// is created.
WideString user_state_dir();
