// The launcher's key/values file: the in-memory entries, the reader that
// keeps each line's bytes and decodes the locale's multibyte text, and the
// writer that replaces the file through a temporary file (in place where a
// rename cannot be used) under the file's lock. The file is shared with the
// launcher, so every line we do not change goes back byte for byte.
#include "launcher_config/config_file.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "launcher_config/launcher_lock.h"
#include "platform/file_system.h"

const char16_t* const kConfigFileFieldTemplatesLocation = u"ConfigurationTemplatesLocation";

namespace {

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
    if (length == 0 || length == static_cast<size_t>(-1)) {          // NUL or invalid byte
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

const size_t kStreamBlock = 65536;

// The wait for the launcher file's lock (set_config_lock_wait).
std::atomic<int> g_lockWaitMilliseconds(LauncherLockWait().milliseconds);
std::atomic<void (*)()> g_lockWaiting(nullptr);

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

// Where the bytes of a new launcher file go: the file being written, or a
// comparison with the file as it is (to find out whether anything changes).
class Sink {
 public:
  virtual ~Sink() {}
  // False once the bytes cannot go where they must (or, comparing, differ).
  virtual bool put(const char* bytes, size_t size) = 0;
  bool put(const std::string& bytes) { return put(bytes.data(), bytes.size()); }
};

// Buffered writes through the facade, from offset 0.
class FileSink : public Sink {
 public:
  explicit FileSink(HANDLE handle) : m_handle(handle) { m_buffer.reserve(kStreamBlock); }
  bool put(const char* bytes, size_t size) override {
    if (m_failed) return false;
    if (m_buffer.size() + size > kStreamBlock && !flush()) return false;
    if (size >= kStreamBlock) return write(bytes, size);
    m_buffer.append(bytes, size);
    return true;
  }
  bool flush() {
    if (m_failed) return false;
    const bool ok = write(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
    return ok;
  }
  uint64_t size() const { return m_offset + m_buffer.size(); }
  bool failed() const { return m_failed; }

 private:
  bool write(const char* bytes, size_t size) {
    while (size > 0) {
      const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(size, 1u << 30));
      if (FileSystem::WriteFileAt(m_handle, m_offset, bytes, piece) != 0) {
        m_failed = true;
        return false;
      }
      m_offset += piece;
      bytes += piece;
      size -= piece;
    }
    return true;
  }
  HANDLE m_handle;
  std::string m_buffer;
  uint64_t m_offset = 0;
  bool m_failed = false;
};

// Compares what is put with the file's bytes from offset 0, reading the
// file a block at a time.
class CompareSink : public Sink {
 public:
  explicit CompareSink(HANDLE handle) : m_handle(handle) {}
  bool put(const char* bytes, size_t size) override {
    while (m_same && size > 0) {
      if (m_at == m_got && !refill()) {
        m_same = false;
        break;
      }
      const size_t n = std::min(size, m_got - m_at);
      if (memcmp(m_block + m_at, bytes, n) != 0) {
        m_same = false;
        break;
      }
      m_at += n;
      bytes += n;
      size -= n;
    }
    return m_same;
  }
  // True when the file held exactly the bytes put, and nothing more.
  bool same() { return m_same && m_at == m_got && !refill(); }

 private:
  // The next block; false at the end of the file or on a read failure.
  bool refill() {
    m_offset += m_got;
    m_at = 0;
    m_got = 0;
    uint32_t got = 0;
    if (FileSystem::ReadFileAt(m_handle, m_offset, m_block, sizeof m_block, &got) != 0)
      return false;
    m_got = got;
    return got > 0;
  }
  HANDLE m_handle;
  char m_block[kStreamBlock];
  uint64_t m_offset = 0;  // of m_block's first byte
  size_t m_got = 0;
  size_t m_at = 0;
  bool m_same = true;
};

// Produces the new file's bytes into a sink, reading the old file (kInvalid-
// Handle where none stands) as it goes. False when the old file could not be
// read whole (nothing may then replace it) or the sink refused.
typedef std::function<bool(Sink&, HANDLE)> Producer;

// What a line walker does with each line once its head is known.
enum LineAction {
  kPassLine,     // the line's bytes go to the sink as they are
  kDropLine,     // nothing of it goes anywhere
  kCollectLine,  // the whole line is handed over when it ends
};

// Sees the lines of a file one by one in memory that does not grow with the
// file: a line is kept only when the visitor collects it, and only up to the
// visitor's limit.
class LineVisitor {
 public:
  virtual ~LineVisitor() {}
  // `head`: the line's bytes up to and including its first "=", or the
  // whole line when it has none (`whole`), or its first kHeadLimit bytes.
  virtual LineAction decide(const std::string& head, bool whole) = 0;
  virtual void collected(const std::string& line, bool terminated) {
    (void)line;
    (void)terminated;
  }
  // The most bytes of a collected line that are held. A line that grows
  // beyond them is not collected after all: what overflowed() says is done
  // with all of it instead (kPassLine or kDropLine).
  virtual size_t collectLimit() const { return static_cast<size_t>(-1); }
  virtual LineAction overflowed() { return kDropLine; }
  // After each line, with what was done with it.
  virtual void ended(LineAction action, bool terminated) {
    (void)action;
    (void)terminated;
  }
};

// No key of ours is longer; a longer head without "=" is a foreign line.
const size_t kHeadLimit = 4096;

// Walks the file behind `handle` from offset 0. Passed lines go to `sink`
// (which may be null when the visitor passes none). False on a read failure
// or when the sink refuses.
bool walk_lines(HANDLE handle, LineVisitor& visitor, Sink* sink) {
  std::string head, line;
  bool inHead = true;
  bool lineOpen = false;
  LineAction action = kDropLine;
  bool ok = true;
  const size_t limit = visitor.collectLimit();
  auto pass = [&](const char* bytes, size_t size) {
    if (ok && size > 0 && sink != nullptr && !sink->put(bytes, size)) ok = false;
  };
  auto collect = [&](const char* bytes, size_t size) {
    if (size <= limit && line.size() <= limit - size) {
      line.append(bytes, size);
      return;
    }
    action = visitor.overflowed();
    if (action == kPassLine) {
      pass(line.data(), line.size());
      pass(bytes, size);
    }
    std::string().swap(line);
  };
  auto decided = [&](bool whole) {
    action = visitor.decide(head, whole);
    if (action == kPassLine) pass(head.data(), head.size());
    if (action == kCollectLine) collect(head.data(), head.size());
    head.clear();
    inHead = false;
  };
  auto end_line = [&](bool terminated) {
    if (action == kPassLine && terminated) pass("\n", 1);
    if (action == kCollectLine) visitor.collected(line, terminated);
    visitor.ended(action, terminated);
    line.clear();
    inHead = true;
    lineOpen = false;
  };
  char block[kStreamBlock];
  for (uint64_t offset = 0; ok;) {
    uint32_t got = 0;
    if (FileSystem::ReadFileAt(handle, offset, block, sizeof block, &got) != 0) return false;
    offset += got;
    size_t i = 0;
    while (ok && i < got) {
      lineOpen = true;
      if (inHead) {
        const size_t end = std::min<size_t>(got, i + (kHeadLimit - head.size()));
        size_t j = i;
        while (j < end && block[j] != '=' && block[j] != '\n') ++j;
        if (j < end && block[j] == '=') {
          head.append(block + i, j + 1 - i);
          i = j + 1;
          decided(false);
        } else if (j < end) {  // the line feed: the body below ends the line
          head.append(block + i, j - i);
          i = j;
          decided(true);
        } else {
          head.append(block + i, j - i);
          i = j;
          if (head.size() >= kHeadLimit) decided(false);
        }
        continue;
      }
      const char* feed = static_cast<const char*>(memchr(block + i, '\n', got - i));
      const size_t end = feed == nullptr ? got : static_cast<size_t>(feed - block);
      if (action == kPassLine) pass(block + i, end - i);
      if (action == kCollectLine) collect(block + i, end - i);
      i = end;
      if (feed != nullptr) {
        ++i;
        end_line(true);
      }
    }
    if (got < sizeof block) break;
  }
  if (ok && lineOpen) {
    if (inHead) decided(true);
    end_line(false);
  }
  return ok;
}

// Decodes a line into its key and value as the reader does.
void decode_line(const std::string& bytes, WideString& key, WideString& value) {
  WideString units;
  decode_prefix(bytes.data(), bytes.size(), true, units);
  split_line(units, key, value);
}

// The launcher's own spelling of a key, as the first bytes of a line.
bool spelled_as(const std::string& head, bool whole, const std::string& key) {
  if (whole) return head == key;
  return head.size() == key.size() + 1 && head.compare(0, key.size(), key) == 0;
}

// The values of the lines of `key` spelled exactly so, each once (the rules
// of addValue); a value longer than kLongestValue bytes is not collected.
class ValueCollector : public LineVisitor {
 public:
  ValueCollector(const WideString& key, WideStringList& values)
      : m_key(narrow_lib(key)), m_values(values) {
    for (const WideString& v : values) m_seen.insert(fold_nocase(v));
  }
  LineAction decide(const std::string& head, bool whole) override {
    return spelled_as(head, whole, m_key) ? kCollectLine : kDropLine;
  }
  size_t collectLimit() const override { return m_key.size() + 1 + kLongestValue; }
  void collected(const std::string& line, bool) override {
    WideString key, value;
    decode_line(line, key, value);
    if (m_seen.insert(fold_nocase(value)).second) m_values.push_back(value);
  }

 private:
  std::string m_key;
  WideStringList& m_values;
  std::set<std::string> m_seen;
};

// The rewrite of one key: the lines of `values` go where the first line of
// the key spelled exactly so stood (at the end when there was none); every
// other line goes through byte for byte. The key's own lines are dropped,
// or, with a `form`, kept where they stand unless their value repeats one
// of `values` or an earlier kept line.
class KeyRewriter : public LineVisitor {
 public:
  KeyRewriter(const std::string& key, const WideStringList& values, const ValueForm* form,
              Sink& sink)
      : m_key(key), m_form(form), m_sink(sink) {
    size_t longest = kLongestValue;
    for (const WideString& value : values) {
      const std::string narrow = narrow_lib(value);
      longest = std::max(longest, narrow.size());
      m_lines += key;
      m_lines += '=';
      m_lines += narrow;
      m_lines += '\n';
      if (m_form != nullptr) m_seen.insert((*m_form)(value));
    }
    m_limit = key.size() + 1 + longest;
  }
  LineAction decide(const std::string& head, bool whole) override {
    if (!spelled_as(head, whole, m_key)) return kPassLine;
    if (!m_emitted) emit();
    return m_form != nullptr ? kCollectLine : kDropLine;
  }
  // A line of the key longer than any value written can repeat none of them.
  size_t collectLimit() const override { return m_limit; }
  LineAction overflowed() override { return kPassLine; }
  void collected(const std::string& line, bool terminated) override {
    WideString key, value;
    decode_line(line, key, value);
    if (!m_seen.insert((*m_form)(value)).second) return;
    if (!m_sink.put(line) || (terminated && !m_sink.put("\n", 1))) m_ok = false;
    m_openLine = !terminated;
  }
  void ended(LineAction action, bool terminated) override {
    if (action == kPassLine) m_openLine = !terminated;
  }
  // At the end of the file: the lines, if they are not out yet.
  bool finish() {
    if (m_emitted || m_lines.empty()) return m_ok;
    if (m_openLine && !m_sink.put("\n", 1)) m_ok = false;
    emit();
    return m_ok;
  }

 private:
  void emit() {
    m_emitted = true;
    m_openLine = false;
    if (!m_lines.empty() && !m_sink.put(m_lines)) m_ok = false;
  }
  std::string m_key;
  std::string m_lines;
  const ValueForm* m_form;
  std::set<WideString, NoCaseLess, nuke::Allocator<WideString> > m_seen;
  size_t m_limit = 0;
  Sink& m_sink;
  bool m_emitted = false;
  bool m_openLine = false;
  bool m_ok = true;
};

void fail(ConfigWriteFailure* why, const std::string& path, int errnum) {
  if (why == nullptr) return;
  why->path = widen_lib(path);
  why->errnum = errnum;
}

int last_errno_or(int fallback) {
  const int errnum = FileSystem::GetLastErrorNumber();
  return errnum != 0 ? errnum : fallback;
}

// Follows symbolic links from path to the name of the file they end at,
// which need not exist (a dangling link names the file to create). A loop
// ends at the last link seen, which the caller then refuses as no regular file.
std::string resolve_links(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    FileStatus status;
    if (FileSystem::GetFileStatus(widen_lib(current), false, status) != 0 ||
        status.kind != kFileKindLink) {
      return current;
    }
    WideString target;
    if (FileSystem::ReadLink(widen_lib(current), target) != 0) return current;
    std::string next = narrow_lib(target);
    if (next.empty()) return current;
    if (next[0] != '/' && current.find('/') != std::string::npos)
      next = directory_of(current) + "/" + next;
    current = next;
  }
  return current;
}

void flush_directory(const std::string& directory) {
  HANDLE handle = kInvalidHandle;
  if (FileSystem::OpenDirectory(widen_lib(directory), handle) != 0) return;
  FileSystem::FlushFileBuffers(handle);  // a refusal changes nothing for us
  FileSystem::CloseHandle(handle);
}

// Copies all of `from` into `to` from offset 0 and sets `to`'s end there.
bool copy_handle(HANDLE from, HANDLE to, uint64_t* size) {
  FileSink sink(to);
  char block[kStreamBlock];
  for (uint64_t offset = 0;;) {
    uint32_t got = 0;
    if (FileSystem::ReadFileAt(from, offset, block, sizeof block, &got) != 0) return false;
    if (got > 0 && !sink.put(block, got)) return false;
    offset += got;
    if (got < sizeof block) break;
  }
  if (!sink.flush()) return false;
  *size = sink.size();
  return true;
}

bool cut_at(HANDLE handle, uint64_t size) {
  int64_t high = static_cast<int64_t>(size >> 32);
  if (FileSystem::SetFilePointer(handle, static_cast<int64_t>(size & 0xFFFFFFFFu), &high,
                                 kFileBegin) == 0xFFFFFFFFu &&
      FileSystem::GetLastError() != 0) {
    return false;
  }
  return FileSystem::SetEndOfFile(handle) == 0;
}

// The rewrite in place, for a file that the rename cannot replace (its
// directory takes no new files, or it has other names that must see the
// new text). The new text and the old bytes go to two unnamed files in the
// temporary directory first (memory stays bounded); space for the new text
// is reserved before the first byte of the file changes, so a full disk
// refuses it while the file is intact; a write that fails after that puts
// the old bytes back. The file keeps its identity, owner, permission bits
// and extended attributes. A crash part way can leave a mixture: only the
// rename gives a crash-safe replacement.
uint32_t rewrite_in_place(const std::string& target, HANDLE old, const Producer& produce,
                          ConfigWriteFailure* why) {
  WideString tempDir;
  FileSystem::GetTempPath(tempDir);
  HANDLE fresh = kInvalidHandle, kept = kInvalidHandle, file = kInvalidHandle;
  auto close_all = [&] {
    for (HANDLE* h : {&fresh, &kept, &file}) {
      if (*h != kInvalidHandle) FileSystem::CloseHandle(*h);
      *h = kInvalidHandle;
    }
  };
  if (FileSystem::CreateUnnamedFile(tempDir, fresh) != 0 ||
      FileSystem::CreateUnnamedFile(tempDir, kept) != 0) {
    fail(why, narrow_lib(tempDir), last_errno_or(EIO));
    close_all();
    return kErrorConfigNotWritten;
  }
  FileSink newText(fresh);
  if (!produce(newText, old) || !newText.flush()) {
    fail(why, target, last_errno_or(EIO));
    close_all();
    return kErrorConfigNotWritten;
  }
  const uint64_t newSize = newText.size();
  uint64_t oldSize = 0;
  if (!copy_handle(old, kept, &oldSize)) {
    fail(why, target, last_errno_or(EIO));
    close_all();
    return kErrorConfigNotCreated;
  }
  if (FileSystem::CreateFile(widen_lib(target), kGenericRead | kGenericWrite, 0, kOpenExisting,
                             file) != 0) {
    fail(why, target, last_errno_or(EACCES));
    close_all();
    return kErrorConfigNotCreated;
  }
  if (newSize > oldSize && FileSystem::ReserveSpace(file, oldSize, newSize - oldSize) != 0) {
    fail(why, target, last_errno_or(ENOSPC));
    close_all();
    return kErrorConfigNotWritten;
  }
  uint64_t copied = 0;
  bool written = copy_handle(fresh, file, &copied) && cut_at(file, newSize) &&
                 FileSystem::FlushFileBuffers(file) == 0;
  if (!written) {
    const int errnum = last_errno_or(EIO);
    // Within the old length no new space is needed to put the old bytes back.
    if (copy_handle(kept, file, &copied)) cut_at(file, oldSize);
    FileSystem::FlushFileBuffers(file);
    fail(why, target, errnum);
    close_all();
    return kErrorConfigNotWritten;
  }
  const bool closed = FileSystem::CloseHandle(file) == 0;
  file = kInvalidHandle;
  close_all();
  if (!closed) {
    fail(why, target, last_errno_or(EIO));
    return kErrorConfigNotWritten;
  }
  return 0;
}

bool sync_handle(HANDLE handle) { return FileSystem::FlushFileBuffers(handle) == 0; }

// What replace_file holds open or made: closed and removed on every way out,
// an exception (memory exhausted) included, unless handed on.
struct HeldFiles {
  HANDLE source = kInvalidHandle;
  HANDLE out = kInvalidHandle;
  WideString temp;  // the temporary, until it is renamed into place
  ~HeldFiles() {
    if (out != kInvalidHandle) FileSystem::CloseHandle(out);
    if (!temp.empty()) FileSystem::DeleteFile(temp);
    if (source != kInvalidHandle) FileSystem::CloseHandle(source);
  }
};

// Replaces the launcher file at path with what `produce` makes of it; the
// contract is write_config_file's (0, kErrorConfigNotCreated or
// kErrorConfigNotWritten, with the cause in `why`). `changed` tells whether the file was touched at
// all.
uint32_t replace_file(const WideString& path, const Producer& produce, bool* changed,
                      ConfigWriteFailure* why, const std::string& tempToken) {
  *changed = false;
  const std::string narrow = narrow_lib(path);
  if (narrow.empty()) {  // empty, or not representable in the locale
    fail(why, std::string(), EINVAL);
    return kErrorConfigNotCreated;
  }
  const std::string target = resolve_links(narrow);
  const std::string directory = directory_of(target);
  const WideString wideTarget = widen_lib(target);
  // From the first look at the file to its rename: a second rewrite of it
  // waits for this one and then reads what it wrote. Released last, when
  // the temporary is gone.
  LauncherFileLock lock;
  LauncherLockWait wait;
  wait.milliseconds = g_lockWaitMilliseconds.load(std::memory_order_relaxed);
  wait.waiting = g_lockWaiting.load(std::memory_order_relaxed);
  const int unlocked = lock.acquire(directory, name_of(target), wait);
  if (unlocked == EBUSY) {
    fail(why, target, EBUSY);
    return kErrorConfigNotWritten;
  }
  if (unlocked != 0) {
    fail(why, directory, unlocked);
    return kErrorConfigNotCreated;
  }
  if (!tempToken.empty()) {
    // What an earlier attempt of this run left (a crash between the
    // temporary's creation and its rename) goes first, also when nothing is
    // to change now.
    const WideString left =
        widen_lib(directory + "/." + name_of(target).substr(0, 64) + "." + tempToken);
    FileStatus status;
    if (FileSystem::GetFileStatus(left, false, status) == 0) FileSystem::DeleteFile(left);
  }

  FileStatus old;
  const uint32_t found = FileSystem::GetFileStatus(wideTarget, false, old);
  const bool exists = found == 0;
  if (found != 0 && found != kErrorFileNotFound) {
    fail(why, target, last_errno_or(EACCES));
    return kErrorConfigNotCreated;
  }
  if (exists) {
    if (old.kind != kFileKindRegular) {  // a directory, a device, a link loop
      fail(why, target,
           old.kind == kFileKindDirectory ? EISDIR
           : old.kind == kFileKindLink    ? ELOOP
                                          : EINVAL);
      return kErrorConfigNotCreated;
    }
    // The rename could replace a file we may not write; refuse it as an
    // in-place write would, so a read-only file stays as the user left it.
    if (FileSystem::CheckAccess(wideTarget, true, false) != 0) {
      fail(why, target, last_errno_or(EACCES));
      return kErrorConfigNotCreated;
    }
  }
  HeldFiles held;
  HANDLE& source = held.source;
  if (exists && FileSystem::OpenRegularFile(wideTarget, source) != 0) {
    fail(why, target, last_errno_or(EACCES));
    return kErrorConfigNotCreated;
  }
  auto close_source = [&] {
    if (source != kInvalidHandle) FileSystem::CloseHandle(source);
    source = kInvalidHandle;
  };
  if (exists) {
    // Nothing that would not change is rewritten: the file keeps its inode
    // and its modification time (backups and file watchers see nothing).
    CompareSink compare(source);
    if (produce(compare, source) && compare.same()) {
      close_source();
      return 0;
    }
  }
  *changed = true;

  // A rename would split a file of several names (the others keep the old
  // text), and needs a directory that takes a new file.
  if (exists && (old.links > 1 || FileSystem::CheckAccess(widen_lib(directory), true, true) != 0)) {
    const uint32_t rc = rewrite_in_place(target, source, produce, why);
    close_source();
    if (rc != 0) *changed = false;
    return rc;
  }

  // A new file gets the default permissions (0666 less the umask); an old
  // file's permission bits are copied once the temporary file exists.
  const std::string stem = directory + "/." + name_of(target).substr(0, 64) + ".";
  WideString temp;
  HANDLE& out = held.out;
  uint32_t made = kErrorAlreadyExists;
  for (int attempt = 0; attempt < 100 && made == kErrorAlreadyExists; ++attempt) {
    temp = widen_lib(stem) + (tempToken.empty() ? FileSystem::RandomName(6) : widen_lib(tempToken));
    made = FileSystem::CreateNewFile(temp, kGenericRead | kGenericWrite, exists ? 0600 : 0666, out);
    // A name of the run's own token that stands already was left by this
    // run's earlier attempt, cut short by a crash: nobody else makes it.
    if (made == kErrorAlreadyExists && !tempToken.empty()) {
      if (attempt > 0) break;
      FileSystem::DeleteFile(temp);
    }
  }
  if (made != 0) {
    fail(why, directory, last_errno_or(EACCES));
    close_source();
    *changed = false;
    return kErrorConfigNotCreated;
  }
  held.temp = temp;
  // The temporary goes with `held`.
  auto abandon = [&](uint32_t code, const std::string& where, int errnum) {
    fail(why, where, errnum);
    *changed = false;
    return code;
  };
  if (exists) {
    // A file of the user's written by another account keeps its owner, or the
    // launcher could no longer change it. Only root can do that; others fail
    // harmlessly here, being the owner already.
    FileSystem::SetFileOwner(out, old.owner, old.group);
    if (FileSystem::SetFileMode(out, old.mode) != 0)
      return abandon(kErrorConfigNotCreated, target, last_errno_or(EPERM));
    // After the mode: a chmod would reset an ACL's mask. What the directory's
    // file system refuses is lost, and said.
    std::vector<std::string> lost;
    FileSystem::CopyExtendedAttributes(source, out, &lost);
    if (why != nullptr) why->lostAttributes = lost;
  }
  FileSink sink(out);
  if (!produce(sink, source)) {
    // The sink took everything it was given: the old file could not be read.
    if (!sink.failed()) return abandon(kErrorConfigNotCreated, target, last_errno_or(EIO));
    return abandon(kErrorConfigNotWritten, target, last_errno_or(EIO));
  }
  if (!sink.flush()) return abandon(kErrorConfigNotWritten, target, last_errno_or(EIO));
  if (!sync_handle(out)) return abandon(kErrorConfigNotWritten, target, last_errno_or(EIO));
  close_source();
  const bool closed = FileSystem::CloseHandle(out) == 0;
  out = kInvalidHandle;
  if (!closed) return abandon(kErrorConfigNotWritten, target, last_errno_or(EIO));
  if (FileSystem::RenameFile(temp, wideTarget) != 0)
    return abandon(kErrorConfigNotWritten, target, last_errno_or(EIO));
  held.temp.clear();  // it is the launcher file now
  flush_directory(directory);
  return 0;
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

void set_config_file_sync(bool sync) { FileSystem::SkipSyncs(!sync); }

void set_config_lock_wait(int milliseconds, void (*waiting)()) {
  g_lockWaitMilliseconds.store(milliseconds, std::memory_order_relaxed);
  g_lockWaiting.store(waiting, std::memory_order_relaxed);
}

uint32_t write_config_file(const WideString& path, const ConfigFile& config,
                           ConfigWriteFailure* why) {
  // Whatever the object misses of the file it was read from would be lost.
  if (!config.complete()) {
    fail(why, narrow_lib(path), EIO);
    return kErrorConfigNotCreated;
  }
  const std::string text = config_file_text(config);
  bool changed = false;
  return replace_file(
      path, [&](Sink& sink, HANDLE) { return sink.put(text); }, &changed, why, std::string());
}

bool read_config_values(const WideString& path, const WideString& key, WideStringList& values) {
  HANDLE handle = kInvalidHandle;
  const uint32_t opened = FileSystem::OpenRegularFile(path, handle);
  if (opened != 0) return opened == kErrorFileNotFound || narrow_lib(path).empty();
  ensure_process_locale();
  ValueCollector collector(key, values);
  const bool whole = walk_lines(handle, collector, nullptr);
  FileSystem::CloseHandle(handle);
  return whole;
}

namespace {

// The new file from the old one's lines (none where no file stands): the
// key's lines rewritten by a KeyRewriter.
bool rewrite_key(Sink& sink, HANDLE source, const std::string& narrowKey,
                 const WideStringList& values, const ValueForm* form) {
  KeyRewriter rewriter(narrowKey, values, form, sink);
  if (source != kInvalidHandle && !walk_lines(source, rewriter, &sink)) return false;
  return rewriter.finish();
}

uint32_t rewrite_config_values(const WideString& path, const WideString& key,
                               const WideStringList& values, const ValueForm* form, bool* changed,
                               ConfigWriteFailure* why, const std::string& tempToken) {
  bool touched = false;
  if (changed == nullptr) changed = &touched;
  ensure_process_locale();
  const std::string narrowKey = narrow_lib(key);
  return replace_file(
      path,
      [&](Sink& sink, HANDLE source) { return rewrite_key(sink, source, narrowKey, values, form); },
      changed, why, tempToken);
}

}  // namespace

bool config_values_unchanged(const WideString& path, const WideString& key,
                             const WideStringList& values, const ValueForm* form) {
  ensure_process_locale();
  const std::string narrow = narrow_lib(path);
  if (narrow.empty()) return false;
  const WideString target = widen_lib(resolve_links(narrow));
  FileStatus status;
  if (FileSystem::GetFileStatus(target, false, status) != 0 || status.kind != kFileKindRegular) {
    return false;
  }
  HANDLE source = kInvalidHandle;
  if (FileSystem::OpenRegularFile(target, source) != 0) return false;
  // The same comparison replace_file makes before it would write.
  CompareSink compare(source);
  const bool same = rewrite_key(compare, source, narrow_lib(key), values, form) && compare.same();
  FileSystem::CloseHandle(source);
  return same;
}

uint32_t replace_config_values(const WideString& path, const WideString& key,
                               const WideStringList& values, bool* changed, ConfigWriteFailure* why,
                               const std::string& tempToken) {
  return rewrite_config_values(path, key, values, nullptr, changed, why, tempToken);
}

uint32_t merge_config_values(const WideString& path, const WideString& key,
                             const WideStringList& values, const ValueForm& form, bool* changed,
                             ConfigWriteFailure* why, const std::string& tempToken) {
  return rewrite_config_values(path, key, values, &form, changed, why, tempToken);
}
