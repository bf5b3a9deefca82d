// The file names of a kit as the installer will take them: each name on its
// own (convertible, relative, no ".." component, naming a file), and the
// names together (no two for one file, no file that is also a directory).
// vornkit checks and packs kits with it; the installer keeps its own guards.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/text_utils.h"

// The name as the installer places it below the template directory: "\"
// becomes "/", and empty and "." components are dropped ("./a//b" is "a/b").
WideString normalised_kit_name(const WideString& name);

// Why the installer would refuse or fail on this one name, or empty when it
// takes it: empty, a NUL, text this locale cannot convert (a lone surrogate),
// an absolute name, a ".." component, a name that ends in "/" or "." (it
// names a directory, not a file), a component longer than 255 bytes.
std::string kit_name_problem(const WideString& name);

struct KitNamesProblem {
  size_t index;        // the name it concerns
  size_t other;        // the earlier name it clashes with, or npos
  std::string reason;  // empty: every name is sound
};

// The first problem of the names in order: a name's own problem, or a clash
// with an earlier name (the same file after normalising; a file that another
// name needs as a directory, either way round).
KitNamesProblem find_kit_names_problem(const std::vector<WideString>& names);
