// The escaped form of names in lines of text.
#include "platform/display_name.h"

#include <gtest/gtest.h>

#include "platform/utf8_text.h"

namespace {

TEST(DisplayName, Table) {
  struct Case {
    const char* name;  // UTF-8
    const char* want;
    const char* note;
    bool control = false;  // no line of a text file holds it as it is
  };
  const Case kCases[] = {
      {"/home/ann/templates/", "/home/ann/templates/", "a plain path stays"},
      {"forms/счёт €.tpl", "forms/счёт €.tpl", "letters of any script stay"},
      {"a\nWould leave /etc/shadow", "a\\nWould leave /etc/shadow", "a line feed makes no line",
       true},
      {"a\r\t\x1b[2Kb", "a\\r\\t\\x1B[2Kb", "carriage return, tab, escape sequence", true},
      {"\x7f\x01", "\\x7F\\x01", "DEL and other C0 controls", true},
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c",
       "a\\u0085b\\u2028c", "next line and line separator", true},
      {"c:\\x", "c:\\\\x", "a backslash is doubled, so an escape is never ambiguous"},
      {"", "", "empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(c.want, wide_to_utf8(display_name(utf8_to_wide(c.name))));
    EXPECT_EQ(c.control, has_control_character(utf8_to_wide(c.name)));
  }
}

// A name given as bytes that are not text in the locale is shown all the
// same: what converts as display_name shows it, each other byte as "\xHH".
TEST(DisplayBytes, Table) {
  // The tests run in the C locale or a UTF-8 one, where names are UTF-8.
  if (!widen_lib("\xff").empty()) GTEST_SKIP() << "the locale's encoding is not UTF-8";
  struct Case {
    const char* bytes;
    const char* want;  // UTF-8
    const char* note;
  };
  const Case kCases[] = {
      {"tpl\xff", "tpl\\xFF", "a byte that is never UTF-8"},
      {"\xc3", "\\xC3", "the first byte of a character, cut short"},
      {"a\xed\xa0\x80z", "a\\xED\\xA0\\x80z", "an encoded surrogate"},
      {"s\xc3\xa9\nx", "s\xc3\xa9\\nx", "letters stay, a control is escaped"},
      {"", "", "empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(c.want, wide_to_utf8(display_bytes(c.bytes)));
  }
}

}  // namespace
