// The labels of the wizard's windows with their mnemonics, worked out once
// for both toolkits: the wizard's buttons and page controls, the boxes'
// buttons. Toolkit-free (GLib's Unicode tables only). Main thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/text_utils.h"

// Texts go to a toolkit in UTF-8 whatever the locale: neither takes
// anything else.
std::string ui_text(const WideString& text);

// `labels` with a mnemonic each ("_" before one letter), every letter taken
// once among them, the first free letter of each label in order that is
// easy to type with Alt (an ASCII letter or digit, or a letter of a script
// other than Latin: never a Latin letter with a mark), else its first free
// letter; a "_" of a label stays a "_". Labels without a free letter get none.
std::vector<std::string> with_mnemonics(const std::vector<std::string>& labels);

// The labels with mnemonics of the wizard's buttons and of the controls of
// its pages, in the interface language; every letter is used once among all
// of them, so each is unique on any page.
struct WizardLabels {
  std::string back, next, cancel, finish, caption, check;
};
const WizardLabels& wizard_labels();

// A label's text as shown: its mnemonic marks taken out.
std::string without_mnemonic(const std::string& label);

// The success page's text: the flow's `text` with the template directory
// named right below its first line.
WideString success_page_text(const WideString& text, const WideString& templateDir);
// A final page's text with a blank line between each of its lines and the
// next (what happened, the reason, what to try, the log), so that each
// stands apart; blank lines of its own are not doubled.
WideString spaced_lines(const WideString& text);
// The byte offsets in UTF-8 `text` of the blank lines between its parts (the
// second "\n" of each "\n\n"): a window draws them lower than a line of text.
std::vector<size_t> blank_lines(const std::string& text);
// A progress value as the bar takes it (0 to 1) and as its percentage shows it.
double progress_fraction(int percent);
std::string percent_text(int percent);
