// The launcher's key/values file: lines of key=value in the locale's encoding,
// keys matched without regard to case, a key repeated for a list. The object
// keeps entries in order of first appearance; unknown keys pass through.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text_utils.h"

typedef std::vector<WideString, nuke::Allocator<WideString> > WideStringList;

extern const char16_t* const kConfigFileFieldTemplatesLocation;

class ConfigFile {
 public:
  typedef std::pair<WideString, WideStringList> Entry;

  // The values of the first entry with an equal key, or null. Valid until the
  // object is next changed.
  const WideStringList* findValues(const WideString& key) const;
  bool addValue(const WideString& key, const WideString& value);
  void setValues(const WideString& key, const WideStringList& values);

  const std::vector<Entry, nuke::Allocator<Entry> >& entries() const { return m_entries; }

  // False once a read into this object met a file that it could not take
  // whole (no permission to read, not a regular file, a read that failed part
  // way): what the object holds is then not all that the file held, and
  // write_config_file refuses to replace anything with it.
  bool complete() const { return m_complete; }

 private:
  friend void read_config_file(const WideString& path, ConfigFile& config);
  friend std::string config_file_text(const ConfigFile& config);

  typedef std::unordered_map<std::string, size_t> FoldedCounts;

  // One line as a read found it: the bytes m_raw[begin, end) without its
  // line feed, whether a line feed ended it, and the entry its pair went to.
  struct RawLine {
    size_t begin;
    size_t end;
    size_t entry;  // kBlankLine: stored nothing; kDroppedLine: its entry is gone
    bool terminated;
  };
  static const size_t kBlankLine = static_cast<size_t>(-1);
  static const size_t kDroppedLine = static_cast<size_t>(-2);

  // The reader's way in: the pair under the rules of addValue, and the line's
  // bytes. An entry that the reader creates stays "as read" until one of the
  // public operations changes it.
  void addLine(const std::string& bytes, bool terminated, const WideString& key,
               const WideString& value);

  // The index of the entry whose key compare_nocase finds equal to the key
  // folded to `folded`, or size_t(-1).
  size_t findEntry(const std::string& folded) const;
  // `folded` is fold_nocase(key), which the caller has at hand.
  size_t appendEntry(const WideString& key, const WideStringList& values,
                     const std::string& folded);
  void eraseEntry(size_t index);
  void indexValues(size_t index);
  bool addToEntry(size_t index, const WideString& value);

  std::vector<Entry, nuke::Allocator<Entry> > m_entries;
  // Lookups by folded text (see fold_nocase in the source), so that a file of
  // many lines reads in linear time rather than comparing each line with all
  // before it: folded key -> index into m_entries, and per entry its folded
  // values with how often each occurs (setValues may store repeats). Folding
  // follows the process locale, which is put in force once, before any
  // configuration is read.
  std::unordered_map<std::string, size_t> m_keyIndex;
  std::vector<FoldedCounts> m_valueIndex;
  // Per entry: true while it holds only what lines read into it said, so
  // that those lines can be written back as they were.
  std::vector<bool> m_asRead;
  std::string m_raw;
  std::vector<RawLine> m_lines;
  bool m_complete = true;
};

// Merges the file's lines into config under the rules of addValue; a missing
// file changes nothing. Never reports an error, but a file that exists and
// cannot be read whole (see ConfigFile::complete) marks the object. Only a
// regular file is read, and the open never waits (a FIFO, a device).
// Decoding: bytes that do not decode in the locale's encoding, and NUL bytes,
// are skipped one by one; a character above U+FFFF becomes its surrogate
// pair. Each line's bytes are kept as read as well.
void read_config_file(const WideString& path, ConfigFile& config);
// The file's new content: every line read into config whose entry no public
// operation changed, byte for byte and in its place (blank lines, invalid
// bytes, NUL, CRLF and a missing last line feed included, except that a line
// feed is added where another line must follow); a changed entry as one
// "key=value" line per value where its first line stood; entries without read
// lines at the end, in order.
std::string config_file_text(const ConfigFile& config);
// Why a launcher file could not be written, for the user: the path at which
// it failed and the system's error number; and the extended attributes the
// new version could not carry (the write went on without them).
struct ConfigWriteFailure {
  WideString path;
  int errnum = 0;
  std::vector<std::string> lostAttributes;
};

// Replaces the file with config_file_text(config). Where it can, the new text
// goes to a temporary file in the same directory that is renamed over the old
// one, so the old file stays whole on any failure; a symbolic link is kept
// and the file it points to replaced, with its permission bits, owner and
// extended attributes. A file that already holds exactly the new text is not
// touched (same inode, same modification time). Where the rename cannot be
// used (the directory does not take new files, or the file has more than one
// name), the file is rewritten in place: space for the new text is reserved
// first, so a full disk refuses before a byte changes; a later write failure
// puts the old bytes back; the file keeps its identity, every name of it sees
// the new text. (No crash safety there: a crash during the rewrite can leave
// a mixture.) The new text is on the disk before the rename (or before the
// rewrite in place returns). From the first look at the file to the rename
// the rewrite holds the lock of the file's directory (LauncherFileLock), so
// rewrites of one file by several processes take turns, waiting for each
// other a bounded time. Every system call goes through the file system
// facade. 0 when written; kErrorConfigNotCreated when nothing could be created
// there (missing directory, no permission, a file the user may not write,
// not a regular file), or when config is not complete();
// kErrorConfigNotWritten when the content could not be written or put in
// place, or when the lock stayed held by another for all of the wait (the
// file, with EBUSY); on a failure the old file is unchanged, nothing is left
// over, and `why`, when given, says where and why.
uint32_t write_config_file(const WideString& path, const ConfigFile& config,
                           ConfigWriteFailure* why = nullptr);

// ---- Streaming, for launcher files of any size: memory does not grow with
// the file, nor with its longest line (a line of the key is held only up to
// kLongestValue bytes, or the longest value being written). ----

// The longest value read as one of a key's values: a path the system can
// open is shorter (PATH_MAX), so a longer template directory names none.
const size_t kLongestValue = 4096;

// Appends to `values` the values of every line whose key is spelled exactly
// as `key` (byte for byte, as the writers below match it: a line whose key
// differs in letter case is another program's, and its values are not
// ours), each value once (compare_nocase), decoded as read_config_file
// decodes. A value of more than kLongestValue bytes is left out (it stays in
// the file). True when the file was read whole (a missing file reads as
// empty and whole); false when it exists and could not be.
bool read_config_values(const WideString& path, const WideString& key, WideStringList& values);
// Replaces the lines of `key` spelled exactly so (byte for byte: a line
// whose key differs in letter case is another program's and stays as it is)
// by one "key=value" line per value, where the first of them stood, or at
// the end; an empty list removes them. Every other byte of the file stays.
// The file is read and written in blocks, as write_config_file replaces it
// (same guarantees, the same lock); when nothing would change it is not
// touched and *changed (when given) is false. 0, or write_config_file's
// code with the cause in `why`. `tempToken`, when not empty, names the
// temporary file beside the launcher file (".<name>.<token>") instead of
// random letters: a run that journals its token can have what a crash left
// of its attempt removed by the next attempt, which removes that name first.
uint32_t replace_config_values(const WideString& path, const WideString& key,
                               const WideStringList& values, bool* changed, ConfigWriteFailure* why,
                               const std::string& tempToken = std::string());

// What makes two values of a key one: values whose forms compare equal
// under compare_nocase repeat each other.
typedef std::function<WideString(const WideString&)> ValueForm;

// Puts `values` in front of what the file's lines of `key` (spelled exactly
// so) say when it is rewritten: one "key=value" line per value where the
// first line of the key stood (or at the end), and after them every line of
// the key whose value repeats neither one of `values` nor an earlier kept
// line (by `form`), byte for byte where it stands. The file is read and
// rewritten under its lock, so a value that another process put in since
// `values` was read is kept. Otherwise as replace_config_values.
uint32_t merge_config_values(const WideString& path, const WideString& key,
                             const WideStringList& values, const ValueForm& form, bool* changed,
                             ConfigWriteFailure* why, const std::string& tempToken = std::string());

// True when replace_config_values(path, key, values), or with `form`
// merge_config_values(path, key, values, *form), would leave the file as it
// is: it exists, can be read whole, and says exactly that already. Takes no
// lock.
bool config_values_unchanged(const WideString& path, const WideString& key,
                             const WideStringList& values, const ValueForm* form = nullptr);

// Test seam, reachable from code only: how long a rewrite waits for the
// launcher file's lock while another process holds it (30 s by default),
// and a call made once when a rewrite finds it held.
void set_config_lock_wait(int milliseconds, void (*waiting)() = nullptr);
// Test seam, reachable from code only: skips the syncs of the file system
// facade (FileSystem::SkipSyncs), for a fuzz loop that writes thousands of
// files into a RAM-backed directory.
void set_config_file_sync(bool sync);
