// Mnemonic letters chosen over Unicode (GLib folds case and tells letters
// from signs in every script the wizard speaks).
#include "window_text/window_labels.h"

#include <glib.h>

#include <algorithm>

#include "platform/utf8_text.h"
#include "resources/resources.h"

std::string ui_text(const WideString& text) { return wide_to_utf8(text); }

namespace {

// Whether Alt with `c` is easy to type on the usual keyboard of the label's
// language: a letter of its own key. A Latin letter with a mark (Š, ư, İ)
// needs a dead key, a second level or another layout, and the dotted and
// dotless i of Turkish change case unlike every other letter, so a
// toolkit's Alt+i does not find an "İ".
bool easy_to_type(gunichar c) {
  return c < 0x80 || g_unichar_get_script(c) != G_UNICODE_SCRIPT_LATIN;
}

}  // namespace

std::vector<std::string> with_mnemonics(const std::vector<std::string>& labels) {
  std::vector<gunichar> used;
  std::vector<std::string> out;
  for (const std::string& label : labels) {
    // The first free letter that is easy to type, else the first free one.
    const char* chosen = nullptr;
    for (int pass = 0; pass < 2 && chosen == nullptr; ++pass) {
      for (const char* p = label.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        const gunichar folded = g_unichar_tolower(c);
        const bool free = std::find(used.begin(), used.end(), folded) == used.end();
        if (g_unichar_isalnum(c) && free && (pass == 1 || easy_to_type(c))) {
          chosen = p;
          used.push_back(folded);
          break;
        }
      }
    }
    std::string marked;
    for (const char* p = label.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
      if (p == chosen) marked += '_';
      if (*p == '_') marked += '_';
      marked.append(p, g_utf8_next_char(p) - p);
    }
    out.push_back(marked);
  }
  return out;
}

const WizardLabels& wizard_labels() {
  // The language is chosen before the window exists and stays.
  static const WizardLabels s_labels = [] {
    // The order here must match the fields of WizardLabels, which are filled by position below.
    const std::vector<std::string> marked = with_mnemonics(
        {ui_text(LoadResString("IDS_WIZARD_BACK")), ui_text(LoadResString("IDS_WIZARD_NEXT")),
         ui_text(LoadResString("IDS_WIZARD_CANCEL")), ui_text(LoadResString("IDS_WIZARD_FINISH")),
         ui_text(LoadResString("IDS_TEMPLATE_CATALOG")),
         ui_text(LoadResString("IDS_SUCCESS_OPENDESCR"))});
    return WizardLabels{marked[0], marked[1], marked[2], marked[3], marked[4], marked[5]};
  }();
  return s_labels;
}

std::string without_mnemonic(const std::string& label) {
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    // Drops a mark, or the first underscore of a pair, and copies what follows unexamined: "_a__b"
    // gives "a_b". An underscore at the very end is kept.
    if (label[i] == '_' && i + 1 < label.size()) ++i;
    out += label[i];
  }
  return out;
}

WideString success_page_text(const WideString& text, const WideString& templateDir) {
  const size_t end = text.find(u'\n');
  const WideString where = u"\n\n" + LoadResString("IDS_TEMPLATE_CATALOG") + u" " + templateDir;
  // The tail still begins with its own newline, so a blank line follows the directory too: "A\nB"
  // becomes A, blank, caption and directory, blank, B.
  return end == WideString::npos ? text + where
                                 : text.substr(0, end) + where + u"\n" + text.substr(end);
}

WideString spaced_lines(const WideString& text) {
  WideString out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == WideString::npos) end = text.size();
    if (end > start) {
      if (!out.empty()) out += u"\n\n";
      out += text.substr(start, end - start);
    }
    start = end + 1;
  }
  return out;
}

std::vector<size_t> blank_lines(const std::string& text) {
  std::vector<size_t> at;
  for (size_t i = text.find("\n\n"); i != std::string::npos; i = text.find("\n\n", i + 1)) {
    at.push_back(i + 1);
  }
  return at;
}

double progress_fraction(int percent) {
  // The bar takes fractions from 0 to 1 only.
  return std::min(1.0, std::max(0.0, percent / 100.0));
}

std::string percent_text(int percent) {
  // Clamped first, so 150 shows as 100 and -5 as 0. Adding 0.5 rounds to the nearest whole number;
  // the cast alone cuts off, and a product just below 29 would show as 28.
  const int shown = static_cast<int>(progress_fraction(percent) * 100.0 + 0.5);
  return ui_text(
      fill_in_text(LoadResString("IDS_PROGRESS_PERCENT"), {widen_lib(std::to_string(shown))}));
}
