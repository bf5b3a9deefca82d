// The template directory's spellings. The typed and proposed forms used to be
// made anew by the wizard, the shared state, the installer, the journal and
// the lock, each with its own idea of "\", a relative name and the final
// "/"; they are all made here, from the one text the user or the launcher
// gave.
#include "platform/template_dir.h"

#include <pwd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/paths.h"

namespace {

bool contains(const WideString& text, const char16_t* piece) {
  return text.find(piece) != WideString::npos;
}

void remove_all(WideString& text, char16_t unit) {
  WideString kept;
  for (char16_t c : text) {
    if (c != unit) kept.push_back(c);
  }
  text.swap(kept);
}

// The home directory of the user `name` from the user database; empty when
// it does not know the name.
WideString home_of_user(const WideString& name) {
  const std::string narrow = narrow_lib(name);
  if (narrow.empty()) return WideString();
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  while (getpwnam_r(narrow.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return WideString();
  return widen_lib(found->pw_dir);
}

WideString join(const WideString& dir, const WideString& rest) {
  if (rest.empty()) return dir;
  return with_trailing_slash(dir) + rest;
}

// A relative `path` ("/"-separated) taken from `cwd`; empty without one.
WideString from_working_dir(WideString path, const WideString& cwd) {
  if (cwd.empty()) return WideString();
  while (path.compare(0, 2, u"./") == 0) {
    size_t next = 2;
    while (next < path.size() && path[next] == u'/') ++next;
    path.erase(0, next);
  }
  if (path == u".") path.clear();
  return join(cwd, path);
}

}  // namespace

TemplateDir::TemplateDir(const WideString& shown) : m_shown(shown) {
  if (!m_shown.empty()) m_root = with_trailing_slash(without_dot_components(m_shown));
}

bool names_no_directory(const WideString& typed) {
  for (char16_t c : typed) {
    if (c != u' ' && c != u'\t') return false;
  }
  return true;
}

TemplateDir TemplateDir::typed(const WideString& text, const WideString& home,
                               const WideString& cwd) {
  WideString path = text;
  replace_all(path, kBadPathSeparator, kPathSeparator);
  if (names_no_directory(path)) return TemplateDir();

  if (path[0] == u'~') {
    const size_t slash = path.find(u'/');
    const WideString user =
        path.substr(1, slash == WideString::npos ? WideString::npos : slash - 1);
    const WideString rest = slash == WideString::npos ? WideString() : path.substr(slash + 1);
    const WideString base = user.empty() ? home : home_of_user(user);
    if (user.empty() && base.empty()) return TemplateDir();
    if (!base.empty()) return TemplateDir(join(base, rest));
    // An unknown user: the name is an ordinary relative one.
  }
  if (path[0] == u'/') return TemplateDir(path);
  return TemplateDir(from_working_dir(path, cwd));
}

TemplateDir TemplateDir::proposed(const WideString& text, const WideString& cwd) {
  WideString path = text;
  if (contains(path, u"http://") || contains(path, u"https://") || contains(path, u"ftp://")) {
    return TemplateDir();
  }
  const size_t file = path.find(u"file://");
  if (file != WideString::npos) path.erase(file, 7);
  remove_all(path, u'\n');
  remove_all(path, u'\r');
  replace_all(path, kBadPathSeparator, kPathSeparator);
  if (path.empty()) return TemplateDir();
  if (path[0] == u'/') return TemplateDir(path);
  return TemplateDir(from_working_dir(path, cwd));
}

TemplateDir TemplateDir::absolute(const WideString& path) {
  WideString text = path;
  replace_all(text, kBadPathSeparator, kPathSeparator);
  if (text.empty() || text[0] != u'/') return TemplateDir();
  return TemplateDir(text);
}

WideString TemplateDir::shownWithSeparator() const { return with_trailing_slash(m_shown); }

WideString TemplateDir::shownWithoutSeparator() const { return without_trailing_slash(m_shown); }

WideString TemplateDir::recorded() const { return without_trailing_slash(m_root); }

WideString TemplateDir::lockKey() const {
  const WideString whole = recorded();
  WideString dir = whole;
  WideString rest;
  while (!dir.empty()) {
    WideString canonical;
    if (FileSystem::GetCanonicalPath(dir, canonical) == 0) {
      canonical = without_trailing_slash(canonical);
      if (rest.empty()) return canonical;
      return canonical == u"/" ? canonical + rest.substr(1) : canonical + rest;
    }
    if (dir == u"/") break;
    const size_t slash = dir.rfind(u'/');
    if (slash == WideString::npos) break;
    rest = dir.substr(slash) + rest;
    dir = slash == 0 ? WideString(u"/") : dir.substr(0, slash);
  }
  return whole;
}
