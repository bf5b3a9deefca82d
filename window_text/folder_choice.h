// Where the windows' folder choosers open for what the directory entry holds.
// Toolkit-free; file system encoding in, out.
#pragma once

#include <string>

#include "platform/text_utils.h"

// The folder a chooser opens on for the entry's text `typed`: the directory
// it names where that exists, else its nearest existing parent (empty: none
// exists). *proposal gets the directory the text names, without its last
// separator: accepting the start folder as it opened means that one.
std::string chooser_start_folder(const WideString& typed, std::string* proposal);
