// Who owns the way to a path: the owners of the entries the operating system
// walks through to reach it (or its nearest existing parent, for a path not
// made yet). A process running as root uses it to keep out of another user's
// tree, where that user's links could send its writes anywhere. Reads
// statuses and link targets only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/text_utils.h"

struct ForeignEntry {
  WideString m_path;   // the entry that belongs to another user
  uint32_t m_uid = 0;  // its owner
};

// The effective user of the process.
uint32_t effective_user();

// The login name of `uid`, or its number in decimal when it has none.
std::string user_name(uint32_t uid);

// True when an entry on the way to `path` belongs to neither `uid` nor root:
// the nearest existing entry at or above `path` (the entry itself, not what
// a link there points to), each directory above it, and each directory of
// the way the links resolve to. `found` gets the one nearest to `path`,
// preferring the way as written. A relative path counts from the working
// directory. A path that cannot be examined at all (a parent that cannot be
// searched) counts as foreign to nobody: the installation's own writes fail
// there on their own.
bool find_foreign_entry(const WideString& path, uint32_t uid, ForeignEntry* found);
