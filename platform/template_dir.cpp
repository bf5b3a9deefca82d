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

namespace {

std::vector<WideString> components_of(const WideString& path) {
  std::vector<WideString> parts;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find(u'/', begin);
    if (end == WideString::npos) end = path.size();
    if (end > begin) parts.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

WideString joined(const std::vector<WideString>& parts) {
  WideString path;
  for (const WideString& part : parts) path += u"/" + part;
  return path.empty() ? WideString(u"/") : path;
}

// The absolute `path` resolved as resolved() says: the levels that exist
// through the kernel's own resolution (realpath), the missing rest by text.
WideString resolve_path(const WideString& path) {
  std::vector<WideString> parts;
  size_t missingFrom = 0;  // parts[missingFrom..] do not exist; all before do
  for (const WideString& part : components_of(path)) {
    if (part == u".") continue;
    if (part == u"..") {
      // The parts so far have no link in them: their parent is the real one.
      if (!parts.empty()) parts.pop_back();
      if (missingFrom > parts.size()) missingFrom = parts.size();
      continue;
    }
    parts.push_back(part);
    if (missingFrom < parts.size() - 1) continue;  // beneath a missing level
    const WideString whole = joined(parts);
    FileStatus status;
    if (FileSystem::GetFileStatus(whole, false, status) != 0) {
      missingFrom = parts.size() - 1;
      continue;
    }
    WideString canonical;
    if (status.kind == kFileKindLink) {
      // Where it leads, as the kernel would follow it; a link that leads
      // nowhere stays as it is, and the installation stops at it.
      if (FileSystem::GetCanonicalPath(whole, canonical) != 0) {
        missingFrom = parts.size() - 1;
        continue;
      }
      parts = components_of(canonical);
    }
    missingFrom = parts.size();
  }
  return joined(parts);
}

}  // namespace

TemplateDir TemplateDir::resolved() const {
  if (m_resolved || empty()) return *this;
  // The final "/" as it was given: the one thing of the spelling kept.
  const WideString path = resolve_path(m_root);
  const bool slash = m_shown.size() > 1 && m_shown.back() == u'/' && path != u"/";
  TemplateDir dir(slash ? path + u"/" : path);
  dir.m_given = m_shown;
  dir.m_resolved = true;
  return dir;
}
