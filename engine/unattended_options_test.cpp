// Tests of the long options of an unattended run: where they stand, how they
// take their values, and which arguments the switch scan must then skip.
#include "engine/unattended_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UnattendedOptionsTest, Table) {
  struct Case {
    std::vector<std::string> args;  // after the command's name
    bool dryRun;
    const char* report;       // null: none
    const char* templateDir;  // null: none
    std::vector<int> taken;   // indices in argv
    const char* note;
    bool requireDigest = false;
  };
  const Case kCases[] = {
      {{"-S"}, false, nullptr, nullptr, {}, "none"},
      {{"-S", "--dry-run"}, true, nullptr, nullptr, {2}, "dry run"},
      {{"--report", "-", "-S"}, false, "-", nullptr, {1, 2}, "standard output"},
      {{"-S", "--report", "/srv/r.json", "-Lde"}, false, "/srv/r.json", nullptr, {2, 3},
       "a value that looks like a switch is taken"},
      {{"--report=/lib/r.json"}, false, "/lib/r.json", nullptr, {1}, "with ="},
      {{"--report="}, false, "", nullptr, {1}, "empty with ="},
      {{"--template-dir", "/home/a/t", "--dry-run"}, true, nullptr, "/home/a/t", {1, 2, 3},
       "directory"},
      {{"--template-dir=--report"}, false, nullptr, "--report", {1}, "value is never an option"},
      {{"--template-dir", "--report", "x"}, false, nullptr, "--report", {1, 2}, "next is the value"},
      {{"-Lru", "--dry-run"}, true, nullptr, nullptr, {2}, "after the language switch too"},
      {{"--report"}, false, nullptr, nullptr, {}, "no value: skipped"},
      {{"--reports", "x", "--dry-runs", "--dry"}, false, nullptr, nullptr, {}, "no prefixes"},
      {{"--report", "a", "--report=b"}, false, "b", nullptr, {1, 2, 3}, "the later wins"},
      {{"usecwd", "--dry-run"}, true, nullptr, nullptr, {2}, "usecwd is not an option"},
      {{"-S", "--require-digest"}, false, nullptr, nullptr, {2}, "digest required", true},
      {{"--require-digest", "--dry-run", "-Lde"}, true, nullptr, nullptr, {1, 2},
       "digest required, dry run", true},
      {{"--report", "--require-digest"}, false, "--require-digest", nullptr, {1, 2},
       "as a value it is the value"},
      {{"--require-digests", "--require-digest=yes", "--require"}, false, nullptr, nullptr, {},
       "no prefixes, no value", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    std::vector<std::string> storage = {"vornsetup"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    std::vector<bool> taken;
    const UnattendedOptions o =
        scan_unattended_options(static_cast<int>(storage.size()), argv.data(), &taken);
    EXPECT_EQ(c.dryRun, o.m_dryRun);
    EXPECT_EQ(c.requireDigest, o.m_requireDigest);
    EXPECT_EQ(c.report != nullptr, o.m_hasReport);
    EXPECT_EQ(c.report != nullptr ? c.report : "", narrow_lib(o.m_report));
    EXPECT_EQ(c.templateDir != nullptr, o.m_hasTemplateDir);
    EXPECT_EQ(c.templateDir != nullptr ? c.templateDir : "", narrow_lib(o.m_templateDir));
    ASSERT_EQ(storage.size(), taken.size());
    std::vector<int> got;
    for (size_t i = 0; i < taken.size(); ++i) {
      if (taken[i]) got.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(c.taken, got);
  }
}

}  // namespace
