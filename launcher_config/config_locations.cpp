// Where the launcher configuration files and the product's per-user data
// directories lie. Every location is built afresh from the home directory and
// fixed texts; only isWritePermitted touches the disk.
#include "launcher_config/config_locations.h"

#include <wordexp.h>

#include <string>

#include "platform/file_system.h"

const WideString kStartrDir = u".Vorn/vornstart";
const WideString kStartrDirt = u".Vorn/vornstartt";
const WideString kStartFileName = u"vornstart.cfg";

namespace {

const int kMajorVersion = 8;

}  // namespace

// The expansion of a lone "~": HOME, or the user database's home directory
// when HOME is unset. Empty when the expansion fails. The pattern is fixed,
// so nothing from outside is ever expanded as shell words.
WideString home_dir() {
  std::string home;
  wordexp_t expansion;
  int result = wordexp("~", &expansion, 0);
  if (result == 0) {
    if (expansion.we_wordc > 0 && expansion.we_wordv[0]) home = expansion.we_wordv[0];
    wordfree(&expansion);
  } else if (result == WRDE_NOSPACE) {
    wordfree(&expansion);
  }
  return widen_lib(home);
}

// The flag makes no difference on this platform.
WideString app_data_dir(bool /*flag*/) {
  return home_dir() + kPathSeparator + u".vornx8" + kPathSeparator;
}

WideString qx_app_data_dir(bool flag) {
  return app_data_dir(flag) + u"Vorn" + kPathSeparator + u"vornx" + string_ito(kMajorVersion, 10) +
         kPathSeparator;
}

WideString get_local_config_file_dir() { return home_dir() + kPathSeparator + kStartrDir; }

WideString get_local_config_file_path() {
  return get_local_config_file_dir() + kPathSeparator + kStartFileName;
}

WideString get_local_config_file_dir_base() { return home_dir() + kPathSeparator + kStartrDirt; }

WideString get_local_config_file_path_base() {
  return get_local_config_file_dir_base() + kPathSeparator + kStartFileName;
}

// app_data_dir ends in "/" already, so this path holds "//"; it is kept as
// built, since the file system reads it as one separator.
WideString get_allusers_config_file_dir() {
  return app_data_dir(true) + kPathSeparator + kStartrDir;
}

WideString get_allusers_config_file_path() {
  return get_allusers_config_file_dir() + kPathSeparator + kStartFileName;
}

// In base mode the ordinary per-user file stands in for the all-users one.
WideString get_allusers_config_file_path_base() {
  return get_local_config_file_dir() + kPathSeparator + kStartFileName;
}

// True when a probe file could be created in the directory; the probe is
// removed again. Any failure (missing, no permission, full) reads as false.
bool isWritePermitted(const WideString& directory) {
  WideString probe;
  if (FileSystem::GetTempFileName(directory, u"Vorn", probe) != 0) return false;
  FileSystem::DeleteFile(probe);
  return true;
}
