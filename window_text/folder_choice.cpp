// The chooser's start: the typed directory, or its nearest existing parent.
#include "window_text/folder_choice.h"

#include <sys/stat.h>

#include "launcher_config/target_path.h"

std::string chooser_start_folder(const WideString& typed, std::string* proposal) {
  std::string folder = narrow_lib(typed_template_dir(typed).shownWithoutSeparator());
  *proposal = folder;
  struct stat status;
  while (!folder.empty() && folder != "/" &&
         (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))) {
    const size_t slash = folder.find_last_of('/');
    // A slash at index 0 is kept, so "/new" becomes "/" and the loop ends there; a relative name
    // without any slash becomes empty, which ends the loop as well.
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash == 0 ? 1 : slash);
  }
  return folder;
}
