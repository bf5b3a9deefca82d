// The language registry, the current resource language and the text lookup.
// The registry is built once during static initialisation, right after the
// memory manager (its nodes and strings allocate through it), and is read-only
// from then on, so the install thread may look texts up without a lock.
#include "resources/resources.h"

#include <utility>

#include "platform/utf8_text.h"
#include "resources/string_tables.h"

namespace {

std::map<LangIdType, LangInfo> build_lang_table() {
  std::map<LangIdType, LangInfo> table;
  for (size_t i = 0; i < kLangSourceCount; ++i) {
    const LangSource& source = kLangSources[i];
    std::map<std::string, std::string> strings;
    for (size_t j = 0; j < source.count; ++j) {
      strings.emplace(source.pairs[j].key, source.pairs[j].text);
    }
    LangInfo info;
    info.m_code = source.code;
    info.m_strings = std::move(strings);
    table.emplace(source.id, std::move(info));
  }
  return table;
}

}  // namespace

// Priority 101 is the memory manager's; the registry comes next, ahead of every
// ordinary static object, so start-up code finds it complete.
std::map<LangIdType, LangInfo> g_langTable __attribute__((init_priority(102))) = build_lang_table();

LangIdType g_resourceLang = kLangEn;

void set_resource_lang(LangIdType lang) { g_resourceLang = lang; }

LangIdType get_lang_id_by_lang_code(const std::string& code) {
  for (const auto& entry : g_langTable) {
    if (entry.second.m_code == code) return entry.first;
  }
  return kLangNone;
}

WideString LoadResString(const std::string& key) {
  auto lang = g_langTable.find(g_resourceLang);
  if (lang == g_langTable.end()) return WideString();
  auto text = lang->second.m_strings.find(key);
  if (text == lang->second.m_strings.end()) return WideString();
  // The tables are UTF-8 whatever the locale says: a text decoded by the
  // locale would come out empty under C or any locale that is not UTF-8.
  return utf8_to_wide(text->second);
}

WideString fill_in_text(const WideString& text, const std::vector<WideString>& values) {
  WideString out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] >= u'1' && text[i + 1] <= u'9') {
      const size_t index = text[i + 1] - u'1';
      if (index < values.size()) {
        out += values[index];
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}
