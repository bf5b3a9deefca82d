// Where the folder chooser opens for what the entry holds.
#include "window_text/folder_choice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace {

TEST(ChooserStartFolder, TheTypedDirectoryOrItsNearestExistingParent) {
  TempDir dir;
  // Only "have" is created; "new" and "deeper" stay missing, so those cases make the search climb.
  ASSERT_EQ(0, mkdir(dir.sub("have").c_str(), 0755));
  struct Case {
    std::string typed;
    std::string start;
    std::string proposal;
    const char* note;
  };
  const Case cases[] = {
      {dir.sub("have"), dir.sub("have"), dir.sub("have"), "it exists"},
      {dir.sub("have/"), dir.sub("have"), dir.sub("have"), "its last separator goes"},
      {dir.sub("have/new/deeper"), dir.sub("have"), dir.sub("have/new/deeper"),
       "not yet: its nearest existing parent"},
      {dir.sub("have\\new"), dir.sub("have"), dir.sub("have/new"), "a backslash separates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::string proposal;
    EXPECT_EQ(c.start, chooser_start_folder(widen_lib(c.typed), &proposal));
    // The proposal keeps the whole typed path even where the start folder had to climb: for
    // "have/new/deeper" two missing levels are dropped from the start, none from the proposal.
    EXPECT_EQ(c.proposal, proposal);
  }
}

}  // namespace
