// Reads and writes the launcher's list of template directories for one mode
// (ordinary or base); lives for one call of get_tmplts_list / set_tmplts_list.
#pragma once

#include "launcher_config/config_file.h"

class Starter {
 public:
  explicit Starter(bool base) : m_base(base) {}
  void loadConfig();
  // Throws the int of write_config_file when the second attempt fails too.
  void saveLocalConfigFile();
  void setTmpltsList(const WideStringList& list);
  void getTmpltsList(WideStringList& list, bool localFirst);
  void getConfigFilesValues(bool localFirst, const WideString& key, WideStringList& values) const;
  static void replaceWrongSeparators(WideStringList& list);
  static void removePathDuplicates(WideStringList& list);

 private:
  ConfigFile m_localConfig;
  ConfigFile m_allUsersConfig;
  bool m_base;
};

void set_tmplts_list(const WideStringList& list, bool base);
void get_tmplts_list(WideStringList& list, bool localFirst, bool base);
