// Checks that the two compiled-in pictures are well-formed XPM data of the sizes
// the pages and the window expect, so the toolkit's XPM reader takes them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "resources/resources.h"

namespace {

struct PictureCase {
  const char* name;
  const char* const* xpm;
  int width;
  int height;
};

TEST(Pictures, AreWellFormedXpmOfTheRightSize) {
  const PictureCase cases[] = {
      {"backImage", backImage, 158, 286},
      {"iconImage", iconImage, 256, 256},
  };
  for (const PictureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.xpm, nullptr);
    // The first string holds width, height, number of colours and characters per pixel, as in "158
    // 286 N 2".
    int width = 0, height = 0, colours = 0, cpp = 0;
    char extra = 0;
    // The %c matches only if something follows the four numbers, which would make the result 5
    // instead of 4.
    ASSERT_EQ(std::sscanf(c.xpm[0], "%d %d %d %d %c", &width, &height, &colours, &cpp, &extra), 4)
        << c.xpm[0];
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(cpp, 2);
    ASSERT_GE(colours, 1);
    ASSERT_LE(colours, 256);

    std::set<std::string> codes;
    for (int i = 1; i <= colours; ++i) {
      const char* line = c.xpm[i];
      SCOPED_TRACE(line);
      // A colour line is two code characters, " c " and the value. Five characters at least keep
      // the reads at line + 2 and line + 5 inside the string.
      ASSERT_GE(std::strlen(line), 5u);
      EXPECT_EQ(std::strncmp(line + 2, " c ", 3), 0);
      const char* value = line + 5;
      bool hex = value[0] == '#' && std::strlen(value) == 7 &&
                 std::strspn(value + 1, "0123456789ABCDEFabcdef") == 6;
      EXPECT_TRUE(hex || std::strcmp(value, "None") == 0);
      EXPECT_TRUE(codes.insert(std::string(line, 2)).second) << "colour code used twice";
    }
    for (int y = 0; y < height; ++y) {
      // Pixel rows come after the header and the colour lines, so row 0 is at 1 + colours.
      const char* row = c.xpm[1 + colours + y];
      ASSERT_NE(row, nullptr);
      // Two characters per pixel: a row of the 158-wide picture has 316.
      ASSERT_EQ(std::strlen(row), static_cast<size_t>(2 * width)) << "row " << y;
      for (int x = 0; x < width; ++x) {
        // A pixel may use only a code that the colour lines defined.
        ASSERT_EQ(codes.count(std::string(row + 2 * x, 2)), 1u) << "row " << y << " column " << x;
      }
    }
  }
}

}  // namespace
