// The one generator of temporary names: a new file beside others, named by a
// stem and random letters and digits, made exclusively so that a name that
// exists already (a link planted there included) is never opened. The
// facade's GetTempFileName, the launcher file's and the kit writer's
// temporaries all come from here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Fills `length` characters (no NUL) of a temporary name's suffix.
typedef void (*TempSuffixSource)(char* suffix, size_t length);

// The characters each name gets after its stem.
const size_t kTempSuffixLength = 6;

// Creates `stem` + kTempSuffixLength random letters and digits with
// O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, write-only, permissions `mode`
// less the umask, trying new suffixes (up to 100) while the name is taken.
// The descriptor, or -1 with errno set (EEXIST when every name was taken).
// `path` holds the last name tried either way.
int create_unique_file(const std::string& stem, mode_t mode, std::string& path);

// `length` random letters and digits (from the same source), for names that
// are made elsewhere but must be as hard to guess.
std::string random_name(size_t length);

// Test seam, reachable from code only: where the suffixes come from. Null
// restores the random source.
void set_temp_suffix_source(TempSuffixSource source);
