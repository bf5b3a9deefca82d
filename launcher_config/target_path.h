// The template directory as the user typed or chose it, made into the path
// that is installed into and recorded for the launcher: a leading "~" is the
// home directory, a relative path is taken from the working directory, and a
// path of blanks is no path. Paths are never resolved on disk here.
#pragma once

#include "platform/text_utils.h"

// `typed` with every "\" read as "/", then:
//   - only blanks (or nothing): empty, the "no directory given" of the caller;
//   - "~" or "~/rest": `home` + "/rest" ("~" alone is `home`);
//   - "~name" or "~name/rest": that user's home directory + "/rest" when the
//     user database knows the name, else the text stays as typed (and, being
//     relative, is taken from `cwd` like any other name);
//   - relative: `cwd` + "/" + the path, a leading "./" (repeated) dropped and
//     "." alone meaning `cwd` itself;
//   - absolute: unchanged, trailing separators included.
// Empty when the path is relative (or starts with "~") and `cwd` (or `home`)
// is empty: such a path could not be made absolute.
WideString normalize_target_path(const WideString& typed, const WideString& home,
                                 const WideString& cwd);
// The same with the home directory of home_dir() and the process's working
// directory.
WideString normalize_target_path(const WideString& typed);
