// A name (a path, a file of the kit, an option) as lines of text show it:
// every control character written as an escape, so that no name can end a
// line, begin one, move the cursor or rewrite what is on screen. A tool that
// reads the installer's lines one by one then never mistakes part of a name
// for a line of the installer's own.
#pragma once

#include <string>

#include "platform/text_utils.h"

// "\\" for a backslash (so that an escape in the output always stands for
// one character of the name), "\n", "\r", "\t", "\xHH" for the other C0
// controls and DEL, "\u0085"-style for the C1 controls and the line and
// paragraph separators U+2028 and U+2029. Everything else is kept as it is.
WideString display_name(const WideString& name);

// `bytes`, text in the locale's encoding, as display_name shows it, with each
// byte that begins no character of that encoding written "\xHH": a name
// that cannot be converted is still shown as it was given.
WideString display_bytes(const std::string& bytes);

// Whether `name` holds a character display_name escapes (a backslash aside):
// one that no line of a text file, such as the launcher's, can hold as it is.
bool has_control_character(const WideString& name);
