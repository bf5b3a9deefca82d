// The refusal of root's writes into another user's tree; the walk over the
// owners is platform/tree_owner's.
#include "engine/root_guard.h"

#include "platform/display_name.h"
#include "platform/tree_owner.h"
#include "resources/resources.h"

WideString foreign_tree_refusal(const std::vector<WideString>& paths, uint32_t euid) {
  if (euid != 0) return WideString();
  for (const WideString& path : paths) {
    ForeignEntry entry;
    if (path.empty() || !find_foreign_entry(path, euid, &entry)) continue;
    return fill_in_text(LoadResString("IDS_ERROR_FOREIGN_OWNER"),
                        {display_name(entry.m_path), widen_lib(user_name(entry.m_uid))});
  }
  return WideString();
}
