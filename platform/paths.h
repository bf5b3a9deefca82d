// Checks on relative names from outside (kit entries, the kit's description
// document) before they are joined to a directory.
#pragma once

#include "platform/text_utils.h"

// True when a "/"-separated `path` has a ".." component, so that joined to a
// directory it could lead out of it. Only exactly ".." counts ("..a", "a..",
// "..." do not); callers replace "\" by "/" first.
bool has_parent_component(const WideString& path);

// `path` with "." components and repeated or trailing "/" removed ("/" stays
// "/"); ".." components are kept as they are (whoever resolves them decides).
// Purely by the text: no link is looked at.
WideString without_dot_components(const WideString& path);
