// Reads and writes the launcher's list of template directories for one mode
// (ordinary or base); lives for one call of get_tmplts_list / set_tmplts_list.
#pragma once

#include "launcher_config/config_file.h"

class Starter {
 public:
  explicit Starter(bool base) : m_base(base) {}
  void loadConfig();
  // Writes the template directories of m_localConfig to the local file, in
  // place of those it records, creating its directory when needed: 0, or
  // write_config_file's code.
  uint32_t saveLocalConfigFile();
  // The same for `list`.
  uint32_t setTmpltsList(const WideStringList& list);
  void getTmpltsList(WideStringList& list, bool localFirst);
  void getConfigFilesValues(bool localFirst, const WideString& key, WideStringList& values) const;
  static void replaceWrongSeparators(WideStringList& list);
  static void removePathDuplicates(WideStringList& list);

 private:
  ConfigFile m_localConfig;
  ConfigFile m_allUsersConfig;
  bool m_base;
};

// Records `list` (later repeats removed, entries as given) as the first
// template directories of the launcher file at `path`, creating its
// directory when the file is not there. The template directories the file
// records when it is rewritten stay after them (each line as it is, where it
// stands), all but those that repeat an entry of `list` or an earlier one of
// theirs (letter case, a final separator and "\" for "/" aside): the file is
// read and rewritten under its lock (see write_config_file), so a directory
// that another installer recorded since `list` was read is kept. The file's
// other lines stay byte for byte, and a file that already says so is not
// touched (*changed false). 0, or write_config_file's code with the cause in
// `why`; `tempToken` as for replace_config_values.
uint32_t write_tmplts_list(const WideString& path, const WideStringList& list, bool* changed,
                           ConfigWriteFailure* why, const std::string& tempToken = std::string());
// True when write_tmplts_list(path, list) would leave the file untouched.
bool tmplts_list_recorded(const WideString& path, const WideStringList& list);
// write_tmplts_list(path, {dir}): the recording of an installed directory,
// redone by a later start when a crash cut it short (with the run's
// `tempToken`). A file that exists and cannot be read whole is left as it
// is (kErrorConfigNotCreated).
uint32_t record_template_dir(const WideString& path, const WideString& dir, bool* changed,
                             ConfigWriteFailure* why, const std::string& tempToken = std::string());

// 0, or write_config_file's code when the local file cannot be written.
uint32_t set_tmplts_list(const WideStringList& list, bool base);
void get_tmplts_list(WideStringList& list, bool localFirst, bool base);
