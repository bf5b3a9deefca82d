// UTF-8 forms of wide strings that do not depend on the process locale: what
// the toolkit takes (it always expects UTF-8) and what the compiled-in texts
// are stored as. Also the form of a text for the terminal, which follows the
// locale's character set. Paths for operating-system calls still go through
// narrow_lib (text_utils.h).
#pragma once

#include <string>

#include "platform/text_utils.h"

// As in widen_lib, a character above U+FFFF becomes its surrogate pair. Bytes that are not
// UTF-8 (a stray continuation byte, a cut or overlong sequence) become
// U+FFFD each, so a text never comes out empty because of one bad byte.
// Stops at the first NUL.
WideString utf8_to_wide(const std::string& text);
// Each character as its code point, a surrogate pair joined; a lone
// surrogate, which holds no character of its own, becomes U+FFFD. Never
// fails. Stops at the first NUL.
std::string wide_to_utf8(const WideString& text);

// The text as the terminal shows it: in the character set of the locale in
// force (LC_CTYPE), and in UTF-8 where that locale is C or POSIX, whose
// ASCII-only set could show none of the translations. A character that the
// set cannot hold becomes "?"; the rest of the text stays.
std::string terminal_text(const WideString& text);
