// Languages, the compiled-in string tables in twelve languages, and the two
// pictures of the interface. Tables are built before main and read-only after.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/text_utils.h"

enum LangIdType : int32_t {
  kLangNone = 0,
  kLangRu = 1,
  kLangUk = 2,
  kLangEn = 3,
  kLangLv = 4,
  kLangLt = 5,
  kLangBg = 6,
  kLangDe = 7,
  kLangRo = 8,
  kLangKa = 9,
  kLangKk = 10,
  kLangVi = 11,
  kLangTr = 12,
};

struct LangInfo {
  std::string m_code;
  std::map<std::string, std::string> m_strings;  // key -> UTF-8 text
};

extern std::map<LangIdType, LangInfo> g_langTable;  // built right after the memory manager
extern LangIdType g_resourceLang;

void set_resource_lang(LangIdType lang);
LangIdType get_lang_id_by_lang_code(const std::string& code);
// Empty when the language or the key is missing; never falls back. Decoded
// from the tables' UTF-8 whatever the process locale.
WideString LoadResString(const std::string& key);
// `text` with each "%1".."%9" replaced by values[0]..values[8], in one pass,
// so that a value holding such characters stays as it is. A number without a
// value, and "%" before anything else, stay as written.
WideString fill_in_text(const WideString& text, const std::vector<WideString>& values);

// XPM data: 158 x 286 side picture and 256 x 256 icon, 2 characters per pixel.
extern const char* const* backImage;
extern const char* const* iconImage;
