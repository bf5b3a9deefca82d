// The launcher's key/values file: the in-memory entries, the reader that
// keeps each line's bytes and decodes the locale's multibyte text, and the
// writer that replaces the file through a temporary file (in place where a
// rename cannot be used). The file is shared with the launcher, so every line
// we do not change goes back byte for byte.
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
#include <vector>

#include "platform/file_system.h"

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

size_t ConfigFile::appendEntry(const WideString& key, const WideStringList& values,
                               const std::string& folded) {
  m_entries.push_back(Entry(key, values));
  m_valueIndex.emplace_back();
  m_asRead.push_back(false);
  const size_t index = m_entries.size() - 1;
  m_keyIndex[folded] = index;
  indexValues(index);
  return index;
}

void ConfigFile::eraseEntry(size_t index) {
  m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
  m_valueIndex.erase(m_valueIndex.begin() + static_cast<std::ptrdiff_t>(index));
  m_asRead.erase(m_asRead.begin() + static_cast<std::ptrdiff_t>(index));
  // Rare (a key removed): the entries after it moved one place up, and the
  // lines of the removed one are written no more.
  m_keyIndex.clear();
  for (size_t i = 0; i < m_entries.size(); ++i) m_keyIndex[fold_nocase(m_entries[i].first)] = i;
  for (RawLine& line : m_lines) {
    if (line.entry == index) {
      line.entry = kDroppedLine;
    } else if (line.entry > index && line.entry < kDroppedLine) {
      --line.entry;
    }
  }
}

void ConfigFile::indexValues(size_t index) {
  FoldedCounts& counts = m_valueIndex[index];
  counts.clear();
  for (const WideString& value : m_entries[index].second) ++counts[fold_nocase(value)];
}

bool ConfigFile::addToEntry(size_t index, const WideString& value) {
  size_t& count = m_valueIndex[index][fold_nocase(value)];
  if (count != 0) return false;
  count = 1;
  m_entries[index].second.push_back(value);
  return true;
}

const WideStringList* ConfigFile::findValues(const WideString& key) const {
  const size_t index = findEntry(fold_nocase(key));
  return index == kNoEntry ? nullptr : &m_entries[index].second;
}

bool ConfigFile::addValue(const WideString& key, const WideString& value) {
  const std::string folded = fold_nocase(key);
  const size_t index = findEntry(folded);
  if (index == kNoEntry) {
    appendEntry(key, WideStringList(1, value), folded);
    return true;
  }
  if (!addToEntry(index, value)) return false;
  m_asRead[index] = false;
  return true;
}

bool ConfigFile::setValue(const WideString& key, const WideString& value) {
  const std::string folded = fold_nocase(key);
  const size_t index = findEntry(folded);
  if (index == kNoEntry) {
    appendEntry(key, WideStringList(1, value), folded);
    return true;
  }
  WideStringList& values = m_entries[index].second;
  if (values.size() == 1 && equal_nocase(values[0], value)) return false;
  values.clear();
  values.push_back(value);
  indexValues(index);
  m_asRead[index] = false;
  return true;
}

void ConfigFile::setValues(const WideString& key, const WideStringList& values) {
  const std::string folded = fold_nocase(key);
  const size_t index = findEntry(folded);
  if (index == kNoEntry) {
    appendEntry(key, values, folded);
  } else if (values.empty()) {
    eraseEntry(index);
  } else {
    m_entries[index].second = values;  // keeps the entry's place and key spelling
    indexValues(index);
    m_asRead[index] = false;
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
    if (values.empty()) {
      eraseEntry(index);
    } else {
      m_asRead[index] = false;
    }
    return true;
  }
  return false;
}

void ConfigFile::addLine(const std::string& bytes, bool terminated, const WideString& key,
                         const WideString& value) {
  RawLine line;
  line.begin = m_raw.size();
  m_raw += bytes;
  line.end = m_raw.size();
  line.terminated = terminated;
  line.entry = kBlankLine;
  // A blank line, or one holding only "=", stores nothing (its bytes stay).
  if (!key.empty() || !value.empty()) {
    const std::string folded = fold_nocase(key);
    size_t index = findEntry(folded);
    if (index == kNoEntry) {
      index = appendEntry(key, WideStringList(1, value), folded);
      m_asRead[index] = true;
    } else {
      addToEntry(index, value);
    }
    line.entry = index;
  }
  m_lines.push_back(line);
}

void add_value_to_config_file(ConfigFile& config, const WideString& key, const WideString& value) {
  config.addValue(key, value);
}

// ---------------------------------------------------------------- reading

namespace {

const size_t kBlockSize = 1024;

// Decodes the front of bytes[0, size) into out (a character above U+FFFF
// as its surrogate pair, as every conversion of the system gives it) and
// returns how many bytes it used. A character cut off at the end is left
// unused so that the caller can complete it, unless atEnd says no more
// bytes will come.
//
// Bytes that are not valid in the locale's encoding are skipped one at a time
// and decoding resumes right after them. A NUL byte is skipped too. Neither
// has a wide form; skipping loses only those bytes from the decoded key or
// value, where stopping at the first bad byte would lose the rest of the
// line. (The lines themselves are kept as they were read, see the writer.)
size_t decode_prefix(const char* bytes, size_t size, bool atEnd, WideString& out) {
  const bool asciiAsItself = ascii_reads_as_itself();
  mbstate_t state;
  memset(&state, 0, sizeof state);
  size_t i = 0;
  while (i < size) {
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (asciiAsItself && byte != 0 && byte < 0x80) {  // most of any launcher file
      out.push_back(byte);
      ++i;
      continue;
    }
    uint32_t character;
    size_t length = decode_multibyte_char(bytes + i, size - i, &character, &state);
    if (length == static_cast<size_t>(-2)) return atEnd ? size : i;  // cut short
    if (length == 0 || length == static_cast<size_t>(-1)) {  // NUL or invalid byte
      memset(&state, 0, sizeof state);
      ++i;
      continue;
    }
    if (character > 0xFFFF) {
      character -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (character >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (character & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(character));
    }
    i += length;
  }
  return size;
}

// One line (its bytes without the line feed) into a key and a value: the
// first "=" separates them and is dropped; nothing is trimmed.
void split_line(const WideString& units, WideString& key, WideString& value) {
  const size_t equals = units.find(u'=');
  if (equals == WideString::npos) {
    key = units;
    value.clear();
  } else {
    key.assign(units, 0, equals);
    value.assign(units, equals + 1, WideString::npos);
  }
}

}  // namespace

void read_config_file(const WideString& path, ConfigFile& config) {
  // Only a regular file is a launcher file; the open never waits for a
  // writer (a FIFO) and the type is read from what was opened.
  HANDLE handle = kInvalidHandle;
  const uint32_t opened = FileSystem::OpenRegularFile(path, handle);
  if (opened != 0) {
    // Missing (or a path that names nothing) reads as empty; anything else
    // that stands there is a file we could not read whole.
    if (opened != kErrorFileNotFound && !narrow_lib(path).empty()) config.m_complete = false;
    return;
  }
  ensure_process_locale();

  // The file is taken line by line: each line's bytes are kept as they are,
  // and decoded as a whole, so a character cut by a block boundary reads whole.
  std::string line;
  WideString units, key, value;
  char block[kBlockSize];
  for (;;) {
    uint32_t got = 0;
    if (FileSystem::ReadFile(handle, block, kBlockSize, &got, nullptr) != 0) {
      // What came before the failure is still read (the list is proposed
      // from it), but it is not the whole file.
      config.m_complete = false;
      break;
    }
    const char* at = block;
    const char* end = block + got;
    while (at < end) {
      const char* feed = static_cast<const char*>(memchr(at, '\n', end - at));
      if (feed == nullptr) {
        line.append(at, end - at);
        break;
      }
      line.append(at, feed - at);
      units.clear();
      decode_prefix(line.data(), line.size(), true, units);
      split_line(units, key, value);
      config.addLine(line, true, key, value);
      line.clear();
      at = feed + 1;
    }
    if (got < kBlockSize) break;
  }
  if (!line.empty()) {  // the last line had no line feed
    units.clear();
    decode_prefix(line.data(), line.size(), true, units);
    split_line(units, key, value);
    config.addLine(line, false, key, value);
  }
  FileSystem::CloseHandle(handle);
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

std::atomic<bool> g_sync(true);

bool sync_file(int fd) { return !g_sync.load(std::memory_order_relaxed) || fsync(fd) == 0; }

// Asks for the rename to reach the disk too; a failure changes nothing for us.
void sync_directory(const std::string& directory) {
  if (!g_sync.load(std::memory_order_relaxed)) return;
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Writes all of bytes at offset; false on any failure (errno kept).
bool write_all_at(int fd, const std::string& bytes, off_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = pwrite(fd, bytes.data() + done, bytes.size() - done,
                         offset + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// The whole content of an open regular file; false when a read fails.
bool read_all(int fd, std::string& bytes) {
  bytes.clear();
  char block[65536];
  for (off_t offset = 0;;) {
    ssize_t got = pread(fd, block, sizeof block, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    bytes.append(block, static_cast<size_t>(got));
    offset += got;
  }
}

// The rewrite in place, for a file that the rename cannot replace (its
// directory takes no new files, or it has other names that must see the
// new text). Its guarantees: the old bytes are read whole first, or nothing
// is written; space for the new text is reserved before the first byte
// changes, so a full disk refuses it while the file is intact; a write that
// fails after that puts the old bytes back. The file keeps its identity,
// owner and permission bits. A crash part way can leave a mixture: only the
// rename gives a crash-safe replacement.
void rewrite_in_place(const std::string& target, const std::string& text) {
  int fd = open(target.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw 1;
  struct stat status;
  std::string old;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !read_all(fd, old)) {
    close(fd);
    throw 1;
  }
  if (old == text) {  // nothing to change: nothing is touched
    close(fd);
    return;
  }
  if (text.size() > old.size()) {
    int reserved = fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(old.size()),
                             static_cast<off_t>(text.size() - old.size()));
    // A file system that cannot reserve space still takes the write; the
    // failure is then met, and undone, below.
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
      close(fd);
      throw 2;
    }
  }
  bool written = write_all_at(fd, text, 0);
  if (written && text.size() < old.size()) {
    written = ftruncate(fd, static_cast<off_t>(text.size())) == 0;
  }
  if (written) written = sync_file(fd);
  if (!written) {
    // Within the old length no new space is needed to put the old bytes back.
    if (write_all_at(fd, old, 0)) {
      if (ftruncate(fd, static_cast<off_t>(old.size())) != 0) {
      }
    }
    sync_file(fd);
    close(fd);
    throw 2;
  }
  if (close(fd) != 0) throw 2;
}

}  // namespace

std::string config_file_text(const ConfigFile& config) {
  std::string out;
  bool openLine = false;  // the last bytes put out are a line without its line feed
  auto generate = [&](size_t index) {
    const ConfigFile::Entry& entry = config.m_entries[index];
    if (entry.second.empty()) return;
    if (openLine) out += '\n';
    openLine = false;
    const std::string key = narrow_lib(entry.first);
    for (const WideString& value : entry.second) {
      out += key;
      out += '=';
      out += narrow_lib(value);
      out += '\n';
    }
  };
  std::vector<bool> generated(config.m_entries.size(), false);
  for (const ConfigFile::RawLine& line : config.m_lines) {
    if (line.entry == ConfigFile::kDroppedLine) continue;
    if (line.entry == ConfigFile::kBlankLine || config.m_asRead[line.entry]) {
      if (openLine) out += '\n';
      out.append(config.m_raw, line.begin, line.end - line.begin);
      if (line.terminated) out += '\n';
      openLine = !line.terminated;
    } else if (!generated[line.entry]) {
      // A changed entry stands where its first line stood.
      generated[line.entry] = true;
      generate(line.entry);
    }
  }
  for (size_t i = 0; i < config.m_entries.size(); ++i) {
    if (!config.m_asRead[i] && !generated[i]) generate(i);
  }
  return out;
}

void set_config_file_sync(bool sync) { g_sync.store(sync, std::memory_order_relaxed); }

void write_config_file(const WideString& path, const ConfigFile& config) {
  // Whatever the object misses of the file it was read from would be lost.
  if (!config.complete()) throw 1;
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
  const std::string text = config_file_text(config);

  // A rename would split a file of several names (the others keep the old
  // text), and needs a directory that takes a new file.
  if (exists && (old.st_nlink > 1 ||
                 faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)) {
    rewrite_in_place(target, text);
    return;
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
  bool written = write_all_at(fd, text, 0) && sync_file(fd);
  if (close(fd) != 0) written = false;
  if (!written || rename(tempPath.c_str(), target.c_str()) != 0) {
    unlink(tempPath.c_str());
    throw 2;
  }
  sync_directory(directory);
}
