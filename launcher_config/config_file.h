// The launcher's key/values file: lines of key=value in the locale's encoding,
// keys matched without regard to case, a key repeated for a list. The object
// keeps entries in order of first appearance; unknown keys pass through.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text_utils.h"

typedef std::vector<WideString, nuke::Allocator<WideString> > WideStringList;

extern const char16_t* const kConfigFileFieldTemplatesLocation;
extern const char16_t* const kConfigFileFieldInstallComponents;
extern const char16_t* const kConfigFileFieldCommonCfgLocation;
extern const char16_t* const kConfigFileFieldDistributionFolder;
extern const char16_t* const kConfigFileFieldInstalledFolder;
extern const char16_t* const kConfigFileFieldCommonBase;
extern const char16_t* const kConfigFileFieldDefaultVersion;

class ConfigFile {
 public:
  typedef std::pair<WideString, WideStringList> Entry;

  // The values of the first entry with an equal key, or null. Valid until the
  // object is next changed.
  const WideStringList* findValues(const WideString& key) const;
  bool addValue(const WideString& key, const WideString& value);
  bool setValue(const WideString& key, const WideString& value);
  void setValues(const WideString& key, const WideStringList& values);
  bool removeValue(const WideString& key, const WideString& value);

  const std::vector<Entry, nuke::Allocator<Entry> >& entries() const { return m_entries; }

 private:
  typedef std::unordered_map<std::string, size_t> FoldedCounts;

  // The index of the entry whose key compare_nocase finds equal to the key
  // folded to `folded`, or size_t(-1).
  size_t findEntry(const std::string& folded) const;
  size_t appendEntry(const WideString& key, const WideStringList& values);
  void eraseEntry(size_t index);
  void indexValues(size_t index);

  std::vector<Entry, nuke::Allocator<Entry> > m_entries;
  // Lookups by folded text (see fold_nocase in the source), so that a file of
  // many lines reads in linear time rather than comparing each line with all
  // before it: folded key -> index into m_entries, and per entry its folded
  // values with how often each occurs (setValues may store repeats). Folding
  // follows the process locale, which is put in force once, before any
  // configuration is read.
  std::unordered_map<std::string, size_t> m_keyIndex;
  std::vector<FoldedCounts> m_valueIndex;
};

void add_value_to_config_file(ConfigFile& config, const WideString& key, const WideString& value);
// Merges the file's lines into config under the rules of addValue; a file that
// cannot be opened changes nothing. Never reports an error. Bytes that do not
// decode in the locale's encoding, and NUL bytes, are skipped one by one, and
// so is each character above U+FFFF, which no 16-bit unit can hold.
void read_config_file(const WideString& path, ConfigFile& config);
// Replaces the file with one "key=value" line per value, grouped by key. The
// new text goes to a temporary file in the same directory that is renamed over
// the old one, so the old file stays whole on any failure; a symbolic link is
// kept and the file it points to replaced, with its permission bits and owner.
// Throws int 1 when nothing could be created there (missing directory, no
// permission, a file the user may not write, not a regular file), int 2 when the content could not
// be written or put in place; either way the old file is unchanged and nothing is left over.
void write_config_file(const WideString& path, const ConfigFile& config);
