// Root never writes into another user's tree. A deployment tool that runs the
// installer as root into a directory another user owns would have root follow
// whatever links that user planted there (a "forms" link to /etc would have
// root create files in /etc), so such a run is refused before anything is
// touched, with a message that names the owner.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/text_utils.h"

// Empty when a process of effective user `euid` may write to every one of
// `paths` (the template directory, the launcher files it would write): any
// user but root may, and root may where the way to each path belongs to root
// alone. Else the message of the refusal for the first path that leads into
// another user's tree, in the interface language: it names the entry, its
// owner, and says to run the installation as that user.
WideString foreign_tree_refusal(const std::vector<WideString>& paths, uint32_t euid);
