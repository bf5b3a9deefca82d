// The ".." check: only a whole ".." component leads out of a directory.
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace {

TEST(HasParentComponent, Table) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"..", true},          {"../a", true},   {"a/..", true},    {"a/../b", true},
      {"/t/../../etc", true}, {"a/..b", false}, {"a/b..", false}, {"...", false},
      {"a/./b", false},      {"", false},      {"a//b", false},   {"..a/b", false},
      {"a/../", true},       {"a\\..\\b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, has_parent_component(widen_lib(c.path)));
  }
}

}  // namespace
