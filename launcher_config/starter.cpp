// Reads the launcher's list of template directories from the two files of a
// mode and writes it into the mode's local file. The all-users file is only
// ever read; a Starter lives for one get or set.
#include "launcher_config/starter.h"

#include <set>

#include "launcher_config/config_locations.h"
#include "platform/file_finder.h"
#include "platform/file_system.h"

namespace {

typedef std::set<WideString, NoCaseLess, nuke::Allocator<WideString> > NoCaseSet;

WideString local_path(bool base) {
  return base ? get_local_config_file_path_base() : get_local_config_file_path();
}

WideString allusers_path(bool base) {
  return base ? get_allusers_config_file_path_base() : get_allusers_config_file_path();
}

// An unreadable file reads as empty as far as it could not be read. Only the
// template directories are kept, so a launcher file of any size costs no
// more memory than its list (and no value longer than kLongestValue).
void read_list(const WideString& path, ConfigFile& config) {
  WideStringList values;
  read_config_values(path, kConfigFileFieldTemplatesLocation, values);
  for (const WideString& value : values) config.addValue(kConfigFileFieldTemplatesLocation, value);
}

WideString directory_part(const WideString& path) {
  const size_t cut = path.find_last_of(u"\\/");
  return cut == WideString::npos || cut == 0 ? WideString() : path.substr(0, cut);
}

// What makes two entries one directory: removePathDuplicates's rule, and
// across the two separators too, since the list was read with each
// backslash made a slash (replaceWrongSeparators): a line of the file that
// says \opt\t is the list's /opt/t.
WideString directory_form(const WideString& entry) {
  WideString form = entry;
  replace_all(form, kBadPathSeparator, kPathSeparator);
  if (!form.empty() && form.back() != u'/') form += kPathSeparator;
  return form;
}

// `list` less its later repeats as the file's template directories: alone
// (`keepRecorded` false), or in front of those the file records when it is
// rewritten.
uint32_t write_list(const WideString& path, const WideStringList& list, bool keepRecorded,
                    bool* changed, ConfigWriteFailure* why, const std::string& tempToken) {
  WideStringList copy(list);
  Starter::removePathDuplicates(copy);
  // A file that is not there yet needs its directory; where that cannot be
  // made, the write says why.
  FileStatus status;
  const WideString dir = directory_part(path);
  if (!dir.empty() && FileSystem::GetFileStatus(path, false, status) == kErrorFileNotFound) {
    FileSystem::CreateDirectory(dir);
  }
  if (!keepRecorded) {
    return replace_config_values(path, kConfigFileFieldTemplatesLocation, copy, changed, why,
                                 tempToken);
  }
  return merge_config_values(path, kConfigFileFieldTemplatesLocation, copy, directory_form, changed,
                             why, tempToken);
}

}  // namespace

void Starter::loadConfig() {
  read_list(allusers_path(m_base), m_allUsersConfig);
  read_list(local_path(m_base), m_localConfig);
}

uint32_t Starter::saveLocalConfigFile() {
  const WideStringList* values = m_localConfig.findValues(kConfigFileFieldTemplatesLocation);
  ConfigWriteFailure why;
  return write_list(local_path(m_base), values ? *values : WideStringList(), false, nullptr, &why,
                    std::string());
}

// The entries are written as given: only repeats go, separators stay.
uint32_t Starter::setTmpltsList(const WideStringList& list) {
  ConfigWriteFailure why;
  return write_list(local_path(m_base), list, false, nullptr, &why, std::string());
}

void Starter::getTmpltsList(WideStringList& list, bool localFirst) {
  loadConfig();
  getConfigFilesValues(localFirst, kConfigFileFieldTemplatesLocation, list);
  replaceWrongSeparators(list);
  removePathDuplicates(list);
}

// Values already in the list before the call do not count as seen.
void Starter::getConfigFilesValues(bool localFirst, const WideString& key,
                                   WideStringList& values) const {
  NoCaseSet seen;
  const ConfigFile* order[2] = {&m_localConfig, &m_allUsersConfig};
  if (!localFirst) std::swap(order[0], order[1]);
  for (const ConfigFile* config : order) {
    const WideStringList* found = config->findValues(key);
    if (!found) continue;
    for (const WideString& value : *found)
      if (seen.insert(value).second) values.push_back(value);
  }
}

void Starter::replaceWrongSeparators(WideStringList& list) {
  for (WideString& entry : list) replace_all(entry, kBadPathSeparator, kPathSeparator);
}

// The first occurrence wins; a later entry that differs only in letter case
// or by a trailing separator is a repeat.
void Starter::removePathDuplicates(WideStringList& list) {
  NoCaseSet seen;
  for (auto it = list.begin(); it != list.end();) {
    WideString key = *it;
    if (!key.empty() && key.back() != u'\\' && key.back() != u'/') key += kPathSeparator;
    if (seen.insert(key).second)
      ++it;
    else
      it = list.erase(it);
  }
}

uint32_t write_tmplts_list(const WideString& path, const WideStringList& list, bool* changed,
                           ConfigWriteFailure* why, const std::string& tempToken) {
  return write_list(path, list, true, changed, why, tempToken);
}

bool tmplts_list_recorded(const WideString& path, const WideStringList& list) {
  WideStringList copy(list);
  Starter::removePathDuplicates(copy);
  const ValueForm form = directory_form;
  return config_values_unchanged(path, kConfigFileFieldTemplatesLocation, copy, &form);
}

uint32_t record_template_dir(const WideString& path, const WideString& dir, bool* changed,
                             ConfigWriteFailure* why, const std::string& tempToken) {
  return write_tmplts_list(path, WideStringList(1, dir), changed, why, tempToken);
}

uint32_t set_tmplts_list(const WideStringList& list, bool base) {
  Starter starter(base);
  return starter.setTmpltsList(list);
}

void get_tmplts_list(WideStringList& list, bool localFirst, bool base) {
  Starter starter(base);
  starter.getTmpltsList(list, localFirst);
}
