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

// An unreadable file reads as empty, whatever goes wrong.
void read_ignoring_failures(const WideString& path, ConfigFile& config) {
  try {
    read_config_file(path, config);
  } catch (...) {
  }
}

}  // namespace

void Starter::loadConfig() {
  read_ignoring_failures(allusers_path(m_base), m_allUsersConfig);
  read_ignoring_failures(local_path(m_base), m_localConfig);
}

void Starter::saveLocalConfigFile() {
  const WideString path = local_path(m_base);
  {
    FileFinder finder;
    if (!finder.reset(path)) {
      size_t cut = path.find_last_of(u"\\/");
      if (cut != WideString::npos && cut > 0) FileSystem::CreateDirectory(path.substr(0, cut));
    }
  }
  try {
    write_config_file(path, m_localConfig);
  } catch (int) {
    FileSystem::CreateDirectory(m_base ? get_local_config_file_dir_base()
                                       : get_local_config_file_dir());
    write_config_file(path, m_localConfig);
  }
}

// The entries are written as given: only repeats go, separators stay.
void Starter::setTmpltsList(const WideStringList& list) {
  loadConfig();
  WideStringList copy(list);
  removePathDuplicates(copy);
  m_localConfig.setValues(kConfigFileFieldTemplatesLocation, copy);
  saveLocalConfigFile();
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

void set_tmplts_list(const WideStringList& list, bool base) {
  Starter starter(base);
  starter.setTmpltsList(list);
}

void get_tmplts_list(WideStringList& list, bool localFirst, bool base) {
  Starter starter(base);
  starter.getTmpltsList(list, localFirst);
}
