// The ".." check shared by the installer, the completion and vornkit, so that
// a name the kit tool accepts is one the wizard installs, and the other way.
#include "platform/paths.h"

// Works on the text of a path alone, cutting it at "/" to test or drop components, or fixing its
// end. Both scanning loops run until begin passes the size, so a last component without a "/"
// after it is seen too. The four slash functions share two templates, one for each direction.
bool has_parent_component(const WideString& path) {
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find(u'/', begin);
    if (end == WideString::npos) end = path.size();
    if (end - begin == 2 && path[begin] == u'.' && path[begin + 1] == u'.') return true;
    begin = end + 1;
  }
  return false;
}

WideString without_dot_components(const WideString& path) {
  WideString result;
  if (!path.empty() && path[0] == u'/') result = u"/";
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find(u'/', begin);
    if (end == WideString::npos) end = path.size();
    const size_t length = end - begin;
    if (length != 0 && !(length == 1 && path[begin] == u'.')) {
      // A leading "/" is in the result already and serves as the separator: "/t/./a//b" grows as
      // "/t", "/t/a", "/t/a/b", with the empty and "." pieces skipped.
      if (!result.empty() && result.back() != u'/') result += u'/';
      result.append(path, begin, length);
    }
    begin = end + 1;
  }
  // For "./" each piece was skipped; an empty result would no longer name the current directory.
  if (result.empty() && !path.empty()) result = u".";
  return result;
}

namespace {

template <typename Text>
Text with_slash(const Text& path) {
  if (path.empty() || path.back() == '/') return path;
  Text result = path;
  result.push_back('/');
  return result;
}

template <typename Text>
Text without_slash(const Text& path) {
  // Stopping at one character keeps the root: "//" becomes "/", not empty.
  Text result = path;
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

}  // namespace

WideString with_trailing_slash(const WideString& path) { return with_slash(path); }
WideString without_trailing_slash(const WideString& path) { return without_slash(path); }
std::string with_trailing_slash(const std::string& path) { return with_slash(path); }
std::string without_trailing_slash(const std::string& path) { return without_slash(path); }
