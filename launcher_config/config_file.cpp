// The launcher's key/values file: the in-memory entries, the reader that
// decodes the locale's multibyte text in blocks, and the writer that replaces
// the file through a temporary file. The file is shared with the launcher, so
// every key we do not know passes through a read and a write unchanged.
#include "launcher_config/config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/temp_names.h"

const char16_t* const kConfigFileFieldTemplatesLocation = u"ConfigurationTemplatesLocation";
const char16_t* const kConfigFileFieldInstallComponents = u"InstallComponents";
const char16_t* const kConfigFileFieldCommonCfgLocation = u"CommonCfgLocation";
const char16_t* const kConfigFileFieldDistributionFolder = u"DistributiveLocation";
const char16_t* const kConfigFileFieldInstalledFolder = u"InstalledLocation";
const char16_t* const kConfigFileFieldCommonBase = u"CommonInfoBases";
const char16_t* const kConfigFileFieldDefaultVersion = u"DefaultVersion";

namespace {

bool equal_nocase(const WideString& a, const WideString& b) { return compare_nocase(a, b) == 0; }

// What compare_nocase compares: strcasecmp of the narrowed texts, which maps
// each byte through the locale's tolower. Two texts are equal under
// compare_nocase exactly when their folded forms are the same bytes (texts
// that cannot be narrowed all fold to the empty string, as they compare).
std::string fold_nocase(const WideString& text) {
  std::string folded = narrow_lib(text);
  for (char& c : folded) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return folded;
}

const size_t kNoEntry = static_cast<size_t>(-1);

}  // namespace

size_t ConfigFile::findEntry(const std::string& folded) const {
  auto found = m_keyIndex.find(folded);
  return found == m_keyIndex.end() ? kNoEntry : found->second;
}

size_t ConfigFile::appendEntry(const WideString& key, const WideStringList& values) {
  m_entries.push_back(Entry(key, values));
  m_valueIndex.emplace_back();
  const size_t index = m_entries.size() - 1;
  m_keyIndex[fold_nocase(key)] = index;
  indexValues(index);
  return index;
}

void ConfigFile::eraseEntry(size_t index) {
  m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
  m_valueIndex.erase(m_valueIndex.begin() + static_cast<std::ptrdiff_t>(index));
  // Rare (a key removed): the entries after it moved one place up.
  m_keyIndex.clear();
  for (size_t i = 0; i < m_entries.size(); ++i) m_keyIndex[fold_nocase(m_entries[i].first)] = i;
}

void ConfigFile::indexValues(size_t index) {
  FoldedCounts& counts = m_valueIndex[index];
  counts.clear();
  for (const WideString& value : m_entries[index].second) ++counts[fold_nocase(value)];
}

const WideStringList* ConfigFile::findValues(const WideString& key) const {
  const size_t index = findEntry(fold_nocase(key));
  return index == kNoEntry ? nullptr : &m_entries[index].second;
}

bool ConfigFile::addValue(const WideString& key, const WideString& value) {
  const size_t index = findEntry(fold_nocase(key));
  if (index == kNoEntry) {
    appendEntry(key, WideStringList(1, value));
    return true;
  }
  size_t& count = m_valueIndex[index][fold_nocase(value)];
  if (count != 0) return false;
  count = 1;
  m_entries[index].second.push_back(value);
  return true;
}

bool ConfigFile::setValue(const WideString& key, const WideString& value) {
  const size_t index = findEntry(fold_nocase(key));
  if (index == kNoEntry) {
    appendEntry(key, WideStringList(1, value));
    return true;
  }
  WideStringList& values = m_entries[index].second;
  if (values.size() == 1 && equal_nocase(values[0], value)) return false;
  values.clear();
  values.push_back(value);
  indexValues(index);
  return true;
}

void ConfigFile::setValues(const WideString& key, const WideStringList& values) {
  const size_t index = findEntry(fold_nocase(key));
  if (index == kNoEntry) {
    appendEntry(key, values);
  } else if (values.empty()) {
    eraseEntry(index);
  } else {
    m_entries[index].second = values;  // keeps the entry's place and key spelling
    indexValues(index);
  }
}

bool ConfigFile::removeValue(const WideString& key, const WideString& value) {
  const size_t index = findEntry(fold_nocase(key));
  if (index == kNoEntry) return false;
  const std::string folded = fold_nocase(value);
  FoldedCounts& counts = m_valueIndex[index];
  auto count = counts.find(folded);
  if (count == counts.end()) return false;
  WideStringList& values = m_entries[index].second;
  for (auto v = values.begin(); v != values.end(); ++v) {
    if (fold_nocase(*v) != folded) continue;
    values.erase(v);
    if (--count->second == 0) counts.erase(count);
    if (values.empty()) eraseEntry(index);
    return true;
  }
  return false;
}

void add_value_to_config_file(ConfigFile& config, const WideString& key, const WideString& value) {
  config.addValue(key, value);
}

// ---------------------------------------------------------------- reading

namespace {

const size_t kBlockSize = 1024;

// Converts bytes that are known to be complete, valid characters (no NUL) with
// the same conversion as every other text of the system, so that a character
// reads here as it would anywhere else (one unit per character).
void convert_run(const char* bytes, size_t size, WideString& out) {
  if (size == 0) return;
  std::string run(bytes, size);  // the conversion wants a NUL-terminated source
  int count = MultiByteToWideChar(0, 0, run.c_str(), static_cast<int>(size), nullptr, 0);
  if (count > 0) {
    size_t at = out.size();
    out.resize(at + count);
    if (MultiByteToWideChar(0, 0, run.c_str(), static_cast<int>(size), &out[at], count) == count)
      return;
    out.resize(at);
  }
  // The conversion refused a run that the locale accepted character by
  // character: keep what converts one character at a time.
  mbstate_t state;
  memset(&state, 0, sizeof state);
  size_t i = 0;
  while (i < size) {
    size_t length = mbrlen(bytes + i, size - i, &state);
    if (length == 0 || length > size - i) {
      memset(&state, 0, sizeof state);
      ++i;
      continue;
    }
    std::string one(bytes + i, length);
    char16_t unit[4];
    if (MultiByteToWideChar(0, 0, one.c_str(), static_cast<int>(length), unit, 4) == 1)
      out.push_back(unit[0]);
    i += length;
  }
}

// Decodes the front of bytes[0, size) into out and returns how many bytes it
// used. A character cut off at the end is left unused so that the caller can
// complete it with the next block, unless atEnd says no more bytes will come.
//
// Bytes that are not valid in the locale's encoding are skipped one at a time
// and decoding resumes right after them. A NUL byte is skipped too. Nothing
// can carry either through a write-back (the text is written as narrow,
// NUL-terminated text of the same encoding), and skipping loses only those
// bytes: every other key and value of the launcher's file survives, where
// stopping at the first bad byte would lose the rest of the file.
//
// A character above U+FFFF is skipped whole for the same reason: one 16-bit
// unit cannot hold it, and its low 16 bits could read as a line feed, an "="
// or a NUL and so change the lines, or as a surrogate that empties its value
// on write-back.
size_t decode_prefix(const char* bytes, size_t size, bool atEnd, WideString& out) {
  mbstate_t state;
  memset(&state, 0, sizeof state);
  size_t runStart = 0;
  size_t i = 0;
  while (i < size) {
    wchar_t character;
    size_t length = mbrtowc(&character, bytes + i, size - i, &state);
    if (length == static_cast<size_t>(-2)) {  // incomplete: the rest of the buffer
      convert_run(bytes + runStart, i - runStart, out);
      return atEnd ? size : i;
    }
    if (length == 0 || length == static_cast<size_t>(-1)) {  // NUL or invalid byte
      convert_run(bytes + runStart, i - runStart, out);
      memset(&state, 0, sizeof state);
      ++i;
      runStart = i;
      continue;
    }
    if (static_cast<uint32_t>(character) > 0xFFFF) {
      convert_run(bytes + runStart, i - runStart, out);
      i += length;
      runStart = i;
      continue;
    }
    i += length;
  }
  convert_run(bytes + runStart, i - runStart, out);
  return size;
}

// The two-state line scanner: the key state collects units up to the first
// "=", the value state everything after it; a line feed ends the line.
class LineScanner {
 public:
  explicit LineScanner(ConfigFile& config) : m_config(config), m_inKey(true) {}

  void feed(const WideString& units) {
    for (char16_t unit : units) {
      if (unit == u'\n')
        endLine();
      else if (m_inKey && unit == u'=')
        m_inKey = false;
      else if (m_inKey)
        m_key.push_back(unit);
      else
        m_value.push_back(unit);
    }
  }

  // A blank line, or one holding only "=", stores nothing.
  void endLine() {
    if (!m_key.empty() || !m_value.empty()) add_value_to_config_file(m_config, m_key, m_value);
    m_key.clear();
    m_value.clear();
    m_inKey = true;
  }

 private:
  ConfigFile& m_config;
  bool m_inKey;
  WideString m_key;
  WideString m_value;
};

}  // namespace

void read_config_file(const WideString& path, ConfigFile& config) {
  // With glibc both modes open a plain byte stream (the blank after the comma
  // selects no stream conversion); the decoding below is all there is.
  FILE* stream = _wfopen(path.c_str(), u"rt, ccs=UNICODE");
  if (!stream) stream = fopen(narrow_lib(path).c_str(), "rt, ccs=UTF-8");
  if (!stream) return;
  ensure_process_locale();

  LineScanner scanner(config);
  std::string pending;  // the carried, still incomplete last character, then a block
  WideString units;
  char block[kBlockSize];
  for (;;) {
    size_t got = fread(block, 1, kBlockSize, stream);
    pending.append(block, got);
    bool atEnd = got < kBlockSize;  // end of file or a read error
    units.clear();
    pending.erase(0, decode_prefix(pending.data(), pending.size(), atEnd, units));
    scanner.feed(units);
    if (atEnd) break;
  }
  // A character still incomplete at the end of the file was dropped as invalid.
  scanner.endLine();
  fclose(stream);
}

// ---------------------------------------------------------------- writing

namespace {

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links from path to the name of the file they end at,
// which need not exist (a dangling link names the file to create). A loop
// ends at the last link seen, which the caller then refuses as no regular file.
std::string resolve_links(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status;
    if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
    char target[PATH_MAX];
    ssize_t length = readlink(current.c_str(), target, sizeof target - 1);
    if (length <= 0) return current;
    std::string next(target, static_cast<size_t>(length));
    if (next[0] != '/' && current.find('/') != std::string::npos)
      next = directory_of(current) + "/" + next;
    current = next;
  }
  return current;
}

// Creates a new file next to the target, exclusively so that nobody else's
// file is ever opened. Returns the descriptor, or -1 with errno set.
int create_temporary(const std::string& directory, const std::string& name, mode_t mode,
                     std::string& tempPath) {
  return create_unique_file(directory + "/." + name.substr(0, 64) + ".", mode, tempPath);
}

// Asks for the rename to reach the disk too; a failure changes nothing for us.
void sync_directory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

void write_config_file(const WideString& path, const ConfigFile& config) {
  const std::string narrow = narrow_lib(path);
  if (narrow.empty()) throw 1;  // empty, or not representable in the locale
  const std::string target = resolve_links(narrow);
  const std::string directory = directory_of(target);

  struct stat old;
  bool exists = false;
  if (lstat(target.c_str(), &old) == 0) {
    if (!S_ISREG(old.st_mode)) throw 1;  // a directory, a device, a link loop
    // The rename could replace a file we may not write; refuse it as an
    // in-place write would, so a read-only file stays as the user left it.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) throw 1;
    exists = true;
  }

  // A new file gets the default permissions (0666 less the umask); an old
  // file's permission bits are copied once the temporary file exists.
  std::string tempPath;
  int fd = create_temporary(directory, name_of(target), exists ? 0600 : 0666, tempPath);
  if (fd < 0) throw 1;
  if (exists) {
    // A file of the user's written by another account keeps its owner, or the
    // launcher could no longer change it. Only root can do that; others fail
    // harmlessly here, being the owner already.
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
    }
    if (fchmod(fd, old.st_mode & 07777) != 0) {
      close(fd);
      unlink(tempPath.c_str());
      throw 1;
    }
  }
  FILE* stream = fdopen(fd, "w");
  if (!stream) {
    close(fd);
    unlink(tempPath.c_str());
    throw 2;
  }

  bool written = true;
  for (const ConfigFile::Entry& entry : config.entries()) {
    if (entry.second.empty()) continue;
    const std::string key = narrow_lib(entry.first);
    for (const WideString& value : entry.second) {
      if (fprintf(stream, "%s=%s\n", key.c_str(), narrow_lib(value).c_str()) < 0) {
        written = false;
        break;
      }
    }
    if (!written) break;
  }
  if (written && fflush(stream) != 0) written = false;
  if (written && fsync(fileno(stream)) != 0) written = false;
  if (fclose(stream) != 0) written = false;
  if (!written || rename(tempPath.c_str(), target.c_str()) != 0) {
    unlink(tempPath.c_str());
    throw 2;
  }
  sync_directory(directory);
}
