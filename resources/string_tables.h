// The compiled-in per-language lists of (key, text) pairs from which the
// language registry is built. Internal to resources/: everything else reads
// the texts through g_langTable and LoadResString.
#pragma once

#include <cstddef>

#include "resources/resources.h"

struct ResourcePair {
  const char* key;   // ASCII resource key
  const char* text;  // UTF-8 text
};

struct LangSource {
  LangIdType id;
  const char* code;
  const ResourcePair* pairs;
  size_t count;
};

// Ascending by id. Constant-initialised, so usable from any static initialiser.
extern const LangSource kLangSources[];
extern const size_t kLangSourceCount;
