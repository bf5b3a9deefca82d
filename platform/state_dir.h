// The wizard's own directory for what it keeps about its runs between them
// (journals, kept versions, per-run logs): the user's state directory, as the
// XDG base directory rules name it, with a folder for the wizard.
#pragma once

#include "platform/text_utils.h"

// $XDG_STATE_HOME/vornsetup/ when that variable holds an absolute path, else
// $HOME/.local/state/vornsetup/ (HOME from the environment, else the user
// database), ending in "/". Empty when no home directory is known or the path
// does not convert both ways. Nothing is created.
WideString user_state_dir();
