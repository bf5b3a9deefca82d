// Checks on relative names from outside (kit entries, the kit's description
// document) before they are joined to a directory, and the rule for the
// final "/" of a directory's path.
#pragma once

#include <string>

#include "platform/text_utils.h"

// True when a "/"-separated `path` has a ".." component, so that joined to a
// directory it could lead out of it. Only exactly ".." counts ("..a", "a..",
// "..." do not); callers replace "\" by "/" first.
bool has_parent_component(const WideString& path);

// `path` with "." components and repeated or trailing "/" removed ("/" stays
// "/"); ".." components are kept as they are (whoever resolves them decides).
// Purely by the text: no link is looked at.
WideString without_dot_components(const WideString& path);

// The one rule for a path's final separator, for every directory the wizard
// names. `path` ending in one "/" (added unless it ends in one already);
// empty stays empty.
WideString with_trailing_slash(const WideString& path);
// `path` without its trailing "/"s; "/" stays "/", empty stays empty.
WideString without_trailing_slash(const WideString& path);
// The same for a path in the locale's bytes.
std::string with_trailing_slash(const std::string& path);
std::string without_trailing_slash(const std::string& path);
