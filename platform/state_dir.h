// The wizard's own directories in the user's home, as the XDG base directory
// rules name them: for what it keeps about its runs between them (journals,
// kept versions, per-run logs) and for what the user configures (the keys
// the user trusts).
#pragma once

#include "platform/template_dir.h"
#include "platform/text_utils.h"

// $XDG_STATE_HOME/vornsetup/ when that variable holds an absolute path, else
// $HOME/.local/state/vornsetup/ (HOME from the environment, else the user
// database), ending in "/". Empty when no home directory is known or the path
// does not convert both ways. Nothing is created.
WideString user_state_dir();

// Whether the template directory `dir` is the state directory `state`
// (user_state_dir()), holds it, or lies inside it: the installer would
// install among its own journals and kept versions, and an undo or a
// recovery would take the user's files for its own. Compared by both
// resolved paths and by the identities of the levels that stand, so that a
// link or a bind mount to either is seen too. Reads the disk.
bool overlaps_state_dir(const TemplateDir& dir, const WideString& state);
// The same for the user's configuration: $XDG_CONFIG_HOME/vornsetup/, else
// $HOME/.config/vornsetup/.
WideString user_config_dir();
