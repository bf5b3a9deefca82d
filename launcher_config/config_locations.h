// Where the launcher configuration files and the product's per-user data
// directories lie, all derived from the home directory; and a writability probe.
#pragma once

#include "platform/text_utils.h"

extern const WideString kStartrDir;      // ".Vorn/vornstart"
extern const WideString kStartrDirt;     // ".Vorn/vornstartt"
extern const WideString kStartFileName;  // "vornstart.cfg"

WideString home_dir();
WideString app_data_dir(bool flag);
WideString qx_app_data_dir(bool flag);
WideString get_local_config_file_dir();
WideString get_local_config_file_path();
WideString get_local_config_file_dir_base();
WideString get_local_config_file_path_base();
WideString get_allusers_config_file_dir();
WideString get_allusers_config_file_path();
WideString get_allusers_config_file_path_base();
bool isWritePermitted(const WideString& directory);
