// The tree an installation should leave: a snapshot with the kit's files
// applied where they are missing or older (a later file of the same name
// wins), their directories made on the way. Modes of new entries are left 0,
// for comparisons that leave modes out.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "kit/kit_writer.h"
#include "tests/support/dir_tree.h"

inline Tree installed_tree(const Tree& before, const std::vector<KitFile>& kit) {
  Tree want = before;
  for (const KitFile& f : kit) {
    std::string name = f.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    auto it = want.find(name);
    if (it != want.end() && it->second.mtime >= f.mtime) continue;
    if (!want.count(".")) want["."] = TreeEntry{'d', "", 0, 0};
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      if (!want.count(name.substr(0, slash))) want[name.substr(0, slash)] = TreeEntry{'d', "", 0, 0};
    }
    want[name] = TreeEntry{'f', f.data, f.mtime, 0};
  }
  return want;
}
