// Directory listings and tree snapshots of the test suites; see the header.
#include "tests/support/dir_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace {

// The entry for `path` as lstat saw it.
TreeEntry entry_of(const std::string& path, const struct stat& st) {
  // The mask drops the file type bits and keeps setuid, setgid and sticky beside the permissions:
  // 0100644 becomes 0644.
  const unsigned mode = st.st_mode & 07777;
  if (S_ISDIR(st.st_mode)) return TreeEntry{'d', "", 0, mode};
  if (S_ISREG(st.st_mode)) {
    return TreeEntry{'f', read_file(path), static_cast<int64_t>(st.st_mtime), mode};
  }
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    // readlink writes no terminating null, so the length must come from n; a failed call returns
    // -1 and gives an empty target.
    return TreeEntry{'l', std::string(target, n > 0 ? n : 0), 0, 0};
  }
  return TreeEntry{'?', "", 0, mode};
}

// Adds what lies below dir to tree. The prefix is empty at the root and ends in "/" further down,
// so a.txt in docs gets the key "docs/a.txt". Since lstat reports a link as itself, a link to a
// directory is recorded but not entered, and links cannot make the recursion loop.
void walk(const std::string& dir, const std::string& prefix, Tree& tree) {
  for (const std::string& name : list_names(dir)) {
    const std::string path = dir + "/" + name;
    const std::string rel = prefix + name;
    struct stat st;
    // An entry that has gone since the listing is left out of the snapshot.
    if (lstat(path.c_str(), &st) != 0) continue;
    tree[rel] = entry_of(path, st);
    if (S_ISDIR(st.st_mode)) walk(path, rel + "/", tree);
  }
}

std::string describe(const TreeEntry& e, bool withMode) {
  std::ostringstream s;
  s << e.kind;
  if (withMode) s << " mode " << std::oct << e.mode << std::dec;
  s << " mtime " << e.mtime << " size " << e.content.size();
  return s.str();
}

bool same(const TreeEntry& a, const TreeEntry& b, bool compareModes) {
  return a.kind == b.kind && a.content == b.content && a.mtime == b.mtime &&
         (!compareModes || a.mode == b.mode);
}

}  // namespace

std::vector<std::string> list_names(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // A name shorter than the prefix compares unequal, and the empty default prefix matches
      // every name.
      if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0) {
        names.push_back(name);
      }
    }
    closedir(d);
  }
  // readdir promises no order; sorting makes listings comparable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

Tree snapshot(const std::string& root) {
  Tree tree;
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) return tree;
  tree["."] = entry_of(root, st);
  if (S_ISDIR(st.st_mode)) walk(root, "", tree);
  return tree;
}

std::string tree_diff(const Tree& want, const Tree& got, bool compareModes) {
  std::ostringstream s;
  // The first pass over want finds missing and changed entries, the second over got finds the
  // extra ones. A renamed file therefore gives two lines, one missing and one extra.
  for (const auto& w : want) {
    auto g = got.find(w.first);
    if (g == got.end()) {
      s << "missing " << w.first << "\n";
    } else if (!same(g->second, w.second, compareModes)) {
      s << "changed " << w.first << ": want " << describe(w.second, compareModes) << ", got "
        << describe(g->second, compareModes) << "\n";
    }
  }
  for (const auto& g : got) {
    if (!want.count(g.first)) {
      s << "extra " << g.first << " (" << describe(g.second, compareModes) << ")\n";
    }
  }
  return s.str();
}
