// The ".." check: only a whole ".." component leads out of a directory; the
// spelling without "." components and repeated "/".
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace {

// Runs the two scanning functions over tables of paths, widening each input and narrowing a
// returned path for comparison. SCOPED_TRACE adds the input to a failure, since all rows share one
// assertion.
TEST(HasParentComponent, Table) {
  struct Case {
    const char* path;
    bool want;
  };
  // The backslash row is false because only "/" separates: the whole text counts as one component.
  const Case cases[] = {
      {"..", true},           {"../a", true},      {"a/..", true},   {"a/../b", true},
      {"/t/../../etc", true}, {"a/..b", false},    {"a/b..", false}, {"...", false},
      {"a/./b", false},       {"", false},         {"a//b", false},  {"..a/b", false},
      {"a/../", true},        {"a\\..\\b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, has_parent_component(widen_lib(c.path)));
  }
}

TEST(WithoutDotComponents, Table) {
  struct Case {
    const char* path;
    const char* want;
  };
  // "/t/../u" and "/t/.a" must come back unchanged, as only a component of exactly one dot is
  // dropped.
  const Case cases[] = {
      {"/t", "/t"},
      {"/t/", "/t"},
      {"/t/.", "/t"},
      {"/t//./", "/t"},
      {"/t/./a//b", "/t/a/b"},
      {"/", "/"},
      {"//", "/"},
      {"/./", "/"},
      {"t/.", "t"},
      {".", "."},
      {"./", "."},
      {"/t/../u", "/t/../u"},
      {"/t/.a", "/t/.a"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, narrow_lib(without_dot_components(widen_lib(c.path))));
  }
}

}  // namespace
