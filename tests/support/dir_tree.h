// What a directory holds, for tests that check a tree is exactly as it was or
// as an installation leaves it: sorted listings, and snapshots of a whole tree
// with a readable difference of two. Nothing here follows a symbolic link.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Names in `dir` that start with `prefix` ("." and ".." left out), sorted;
// empty when dir cannot be read.
std::vector<std::string> list_names(const std::string& dir, const std::string& prefix = "");

// One entry of a tree: kind 'f' file, 'd' directory, 'l' link, '?' other.
// Files keep their content and modification time, links their target; every
// entry but a link keeps its permission bits (mode & 07777). Directory times
// are left out: moving a file out and back in changes them.
struct TreeEntry {
  char kind;
  std::string content;
  int64_t mtime;
  unsigned mode;
  bool operator==(const TreeEntry& o) const {
    return kind == o.kind && content == o.content && mtime == o.mtime && mode == o.mode;
  }
};
typedef std::map<std::string, TreeEntry> Tree;

// Everything at and below root by relative path (root itself as "."); empty
// when root does not exist.
Tree snapshot(const std::string& root);

// Empty when the trees are equal, else one line per difference ("missing",
// "changed", "extra"). With compareModes false, modes count for nothing (for
// expectations that leave them 0).
std::string tree_diff(const Tree& want, const Tree& got, bool compareModes = true);
