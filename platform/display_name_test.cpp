// The escaped form of names in lines of text.
#include "platform/display_name.h"

#include <gtest/gtest.h>

#include "platform/utf8_text.h"

namespace {

// Runs a table of UTF-8 names through display_name and compares the result, converted back to
// UTF-8, with the expected text.
TEST(DisplayName, Table) {
  struct Case {
    const char* name;  // UTF-8
    const char* want;
    const char* note;
  };
  // A literal is split where the letter after a hex escape is itself a hex digit: \x85 followed
  // directly by b would be read as one longer escape.
  const Case kCases[] = {
      {"/home/ann/templates/", "/home/ann/templates/", "a plain path stays"},
      {"forms/счёт €.tpl", "forms/счёт €.tpl", "letters of any script stay"},
      {"a\nWould leave /etc/shadow", "a\\nWould leave /etc/shadow", "a line feed makes no line"},
      {"a\r\t\x1b[2Kb", "a\\r\\t\\x1B[2Kb", "carriage return, tab, escape sequence"},
      {"\x7f\x01", "\\x7F\\x01", "DEL and other C0 controls"},
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c",
       "a\\u0085b\\u2028c", "next line and line separator"},
      {"c:\\x", "c:\\\\x", "a backslash is doubled, so an escape is never ambiguous"},
      {"", "", "empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(c.want, wide_to_utf8(display_name(utf8_to_wide(c.name))));
  }
}

}  // namespace
