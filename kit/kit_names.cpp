// Checks of kit file names against what the installer does with them; see
// the header.
#include "kit/kit_names.h"

#include <unordered_map>

#include "platform/paths.h"

namespace {

// Judges names singly and then against each other. find_kit_names_problem goes through the list in
// order, lets kit_name_problem reject a name by itself, and looks up its normalised form among the
// files and directories that earlier names claimed. The first problem ends the scan, so a clash is
// reported on the later name. Both single-name functions split with components, which keeps empty
// parts so that a leading or trailing separator stays visible.
const size_t kNameMax = 255;  // bytes of one component on the file systems we install to

// The components of a name with "\" as "/", in order, empty ones included.
std::vector<WideString> components(const WideString& name) {
  WideString path = name;
  replace_all(path, kBadPathSeparator, kPathSeparator);
  std::vector<WideString> parts;
  size_t begin = 0;
  for (;;) {
    // "/a" gives "" and "a", and "" gives one empty part, so the result always has a front and a
    // back.
    const size_t end = path.find(u'/', begin);
    parts.push_back(path.substr(begin, end == WideString::npos ? WideString::npos : end - begin));
    if (end == WideString::npos) break;
    begin = end + 1;
  }
  return parts;
}

}  // namespace

WideString normalised_kit_name(const WideString& name) {
  WideString out;
  for (const WideString& part : components(name)) {
    if (part.empty() || part == u".") continue;
    if (!out.empty()) out += kPathSeparator;
    out += part;
  }
  return out;
}

std::string kit_name_problem(const WideString& name) {
  if (name.empty()) return "empty name";
  if (name.find(u'\0') != WideString::npos) return "name holds a NUL character";
  // The name is not empty here, so an empty result means the conversion failed.
  if (narrow_lib(name).empty())
    return "name cannot be converted (a lone surrogate, or a "
           "character this locale cannot write)";
  const std::vector<WideString> parts = components(name);
  if (parts.front().empty()) return "absolute name";
  WideString slashed = name;
  replace_all(slashed, kBadPathSeparator, kPathSeparator);
  if (has_parent_component(slashed)) return "name has a \"..\" component";
  for (const WideString& part : parts) {
    // Measured after conversion, since the limit is in bytes: in UTF-8, 128 two-byte letters make
    // 256 and are refused.
    if (narrow_lib(part).size() > kNameMax) return "a component is longer than 255 bytes";
  }
  if (parts.back().empty() || parts.back() == u".") return "name ends in a directory, not a file";
  return "";
}

KitNamesProblem find_kit_names_problem(const std::vector<WideString>& names) {
  // Normalised name -> index of the name that made it a file or a directory.
  std::unordered_map<std::u16string, size_t> files;
  std::unordered_map<std::u16string, size_t> directories;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string reason = kit_name_problem(names[i]);
    if (!reason.empty()) return {i, std::string::npos, reason};
    const WideString normal = normalised_kit_name(names[i]);
    const std::u16string key(normal.begin(), normal.end());
    auto file = files.find(key);
    if (file != files.end()) {
      return {i, file->second, "the same file as an earlier name"};
    }
    auto directory = directories.find(key);
    // After "a/b", the name "a" is found here, with the index of "a/b" as the other.
    if (directory != directories.end()) {
      return {i, directory->second, "an earlier name needs this file as a directory"};
    }
    // Visits each parent, shortest first: "a/b/c" gives "a", then "a/b".
    for (size_t slash = key.find(u'/'); slash != std::u16string::npos;
         slash = key.find(u'/', slash + 1)) {
      const std::u16string parent = key.substr(0, slash);
      auto clash = files.find(parent);
      if (clash != files.end()) {
        return {i, clash->second, "needs an earlier file as a directory"};
      }
      // emplace keeps an existing entry, so a directory stays tied to the first name that needed
      // it.
      directories.emplace(parent, i);
    }
    files.emplace(key, i);
  }
  // An empty reason marks success; the index 0 then refers to no name.
  return {0, std::string::npos, ""};
}
