// The wizard's own directories in the user's home, as the XDG base directory
// rules name them: for what it keeps about its runs between them (journals,
// kept versions, per-run logs) and for what the user configures (the keys
// the user trusts).
#pragma once

#include "platform/text_utils.h"

// $XDG_STATE_HOME/vornsetup/ when that variable holds an absolute path, else
// $HOME/.local/state/vornsetup/ (HOME from the environment, else the user
// database), ending in "/". Empty when no home directory is known or the path
// does not convert both ways. Nothing is created.
WideString user_state_dir();

// The same for the user's configuration: $XDG_CONFIG_HOME/vornsetup/, else
// $HOME/.config/vornsetup/.
WideString user_config_dir();
