// The process's limit of open descriptors. A desktop session starts its
// programs with a soft limit of 1 024 open files (and a higher hard one), so
// that programs using select() keep working; a program that needs more
// raises its own soft limit, up to the hard one.
#pragma once

#include <cstdint>

// Raises the soft RLIMIT_NOFILE to the hard limit, where the system lets it
// (a hard limit beyond what the kernel takes stays as it was). The installer
// holds a few descriptors whatever the kit's shape: this is room for what the
// libraries it loads open, never for the installer itself. Returns the soft
// limit in force afterwards.
uint64_t raise_open_file_limit();
