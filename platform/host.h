// What the wizard asks of the operating system besides its files: the free
// space of the temporary directory in full, where its own executable lies,
// the working directory, and starting the desktop's opener on a document.
// The file operations themselves are the facade's (platform/file_system.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/text_utils.h"

// Free bytes in the temporary directory as the facade counts them, but not
// capped at 32 bits. 0 when it could be determined (statistics that cannot be
// read count as 0 free bytes), else the facade's failure.
uint32_t free_temp_space(uint64_t* freeBytes);

// The absolute path of the running executable (the target of
// /proc/self/exe, however long); empty when it cannot be read.
std::string executable_path();

// The working directory, however long; empty when it cannot be read (it was
// removed, or a component is not searchable any more).
std::string current_directory();

// Runs the desktop opener on `path` (one literal argument, never a shell), its
// error output discarded, and waits for it. A relative path gets "./" in
// front, so that one starting with "-" cannot read as an option. False when
// the opener could not be started or the path is empty.
bool open_with_desktop(const WideString& path);
