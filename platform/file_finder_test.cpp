// Directory enumeration: existence tests, listings, wildcards, links and the
// ownership of the directory stream.
#include "platform/file_finder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// Checks FileFinder against real directories: single names, wildcards, links, names that do not
// convert, and open descriptors. search drives a finder from reset through next to its end and
// gathers names with their attributes; as_map then drops the directory order, which is not fixed,
// so that results compare with a literal map. The fixture builds a new tree for each test that
// uses it, and tests that need other entries fill a directory of their own.
WideString W(const std::string& text) { return widen_lib(text); }

// name -> attributes of every entry that a search yields, in order seen.
std::vector<std::pair<std::string, unsigned> > search(FileFinder& finder, const std::string& path) {
  std::vector<std::pair<std::string, unsigned> > found;
  // reset already stands on the first match, so the entry is read before next is called; calling
  // next first would lose it.
  if (finder.reset(W(path))) {
    do {
      found.emplace_back(narrow_lib(finder.name()), finder.attributes());
    } while (finder.next());
  }
  return found;
}

// Equal names collapse into one key here, so a caller that cares about duplicates has to compare
// the sizes as well.
std::map<std::string, unsigned> as_map(const std::vector<std::pair<std::string, unsigned> >& v) {
  return std::map<std::string, unsigned>(v.begin(), v.end());
}

// The count takes in ".", ".." and the descriptor opendir itself uses, the same surplus at each
// call, so only the difference between two counts means anything.
int open_descriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++count;
    closedir(d);
  }
  return count;
}

class FileFinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(m_dir.sub("sub").c_str(), 0755);
    write_file(m_dir.sub("file.txt"), "f");
    write_file(m_dir.sub("File.TXT2"), "f");
    write_file(m_dir.sub(".hidden"), "h");
    write_file(m_dir.sub("a*b"), "star");
    write_file(m_dir.sub("axb"), "x");
    write_file(m_dir.sub("sub/inner"), "i");
    symlink(m_dir.sub("sub").c_str(), m_dir.sub("dirlink").c_str());
    symlink(m_dir.sub("file.txt").c_str(), m_dir.sub("filelink").c_str());
  }
  TempDir m_dir;
};

TEST_F(FileFinderTest, ExistenceTests) {
  struct Case {
    std::string path;
    bool found;
    std::string name;
    unsigned attributes;
    const char* note;
  };
  // The rows that find nothing stop at different places: "relative" and "" have no slash, "sub/"
  // and "/" leave an empty pattern, "missing/x" and "file.txt/x" fail in opendir, and "missing"
  // and "FILE.TXT" read the directory to its end.
  const Case cases[] = {
      {m_dir.sub("file.txt"), true, "file.txt", 0, "existing file"},
      {m_dir.sub("sub"), true, "sub", 16, "existing directory"},
      {m_dir.sub("dirlink"), true, "dirlink", 16, "link to a directory counts as one"},
      {m_dir.sub("filelink"), true, "filelink", 0, "link to a file"},
      {m_dir.sub("sub/inner"), true, "inner", 0, "deeper"},
      {m_dir.sub("missing"), false, "", 0, "missing file"},
      {m_dir.sub("FILE.TXT"), false, "", 0, "letter case matters"},
      {m_dir.sub("sub/"), false, "", 0, "trailing separator: empty pattern"},
      {m_dir.sub("missing/x"), false, "", 0, "missing directory"},
      {m_dir.sub("file.txt/x"), false, "", 0, "directory part is a file"},
      {"relative", false, "", 0, "no separator at all"},
      {"", false, "", 0, "empty path"},
      {"/", false, "", 0, "the root alone has no name"},
      {"/tmp", true, "tmp", 16, "entry directly under the root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    FileFinder finder;
    EXPECT_EQ(c.found, finder.reset(W(c.path)));
    EXPECT_EQ(c.name, narrow_lib(finder.name()));
    EXPECT_EQ(c.attributes, finder.attributes());
    // This call also runs the stream to its end, which closes it; the idle checks below depend on
    // that for the found rows.
    if (c.found) {
      EXPECT_FALSE(finder.next()) << "a literal name matches once";
    }
    EXPECT_TRUE(finder.name().empty()) << "idle after the search";
    EXPECT_EQ(0u, finder.attributes());
  }
}

TEST_F(FileFinderTest, ListingYieldsEveryEntryOnce) {
  FileFinder finder;
  std::vector<std::pair<std::string, unsigned> > found = search(finder, m_dir.sub("*"));
  // fnmatch runs without FNM_PERIOD, so * matches names with a leading dot too. sub/inner is
  // absent because a search stays in one directory.
  std::map<std::string, unsigned> want = {
      {".", 16},      {"..", 16}, {"sub", 16}, {"file.txt", 0}, {"File.TXT2", 0},
      {".hidden", 0}, {"a*b", 0}, {"axb", 0},  {"dirlink", 16}, {"filelink", 0},
  };
  EXPECT_EQ(want.size(), found.size()) << "no entry twice";
  EXPECT_EQ(want, as_map(found));
  EXPECT_FALSE(finder.next());
  EXPECT_TRUE(finder.name().empty());
}

TEST_F(FileFinderTest, Wildcards) {
  struct Case {
    std::string pattern;
    std::map<std::string, unsigned> want;
  };
  // The backslash makes the star literal, so a\*b finds one file where a?b finds two. *.txt passes
  // over File.TXT2, whose ending is another.
  const Case cases[] = {
      {"a?b", {{"a*b", 0}, {"axb", 0}}},
      {"a\\*b", {{"a*b", 0}}},
      {"a[x]b", {{"axb", 0}}},
      {"a[!x]b", {{"a*b", 0}}},
      {"*.txt", {{"file.txt", 0}}},
      {"[Ff]ile.*", {{"file.txt", 0}, {"File.TXT2", 0}}},
      {".*", {{".", 16}, {"..", 16}, {".hidden", 0}}},
      {"*link", {{"dirlink", 16}, {"filelink", 0}}},
      {"nothing*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    FileFinder finder;
    EXPECT_EQ(c.want, as_map(search(finder, m_dir.sub(c.pattern))));
  }
}

// A link whose target is missing is an entry like any other: found by an
// existence test as no directory, and a listing goes on past it, so that a
// walk over a tree (the journal's undo) sees every entry after it.
TEST_F(FileFinderTest, DanglingLinkIsListedAndTheListingGoesOn) {
  TempDir dir;
  for (const char* name : {"a", "b", "c", "d"}) write_file(dir.sub(name), name);
  symlink(dir.sub("gone").c_str(), dir.sub("dangling").c_str());
  // A link to itself: stat fails with ELOOP, and only the fallback to lstat gets it listed.
  symlink("loop", dir.sub("loop").c_str());
  FileFinder finder;
  ASSERT_TRUE(finder.reset(W(dir.sub("dangling"))));
  EXPECT_EQ("dangling", narrow_lib(finder.name()));
  EXPECT_EQ(0u, finder.attributes());
  std::map<std::string, unsigned> want = {{".", 16}, {"..", 16}, {"a", 0},        {"b", 0},
                                          {"c", 0},  {"d", 0},   {"dangling", 0}, {"loop", 0}};
  EXPECT_EQ(want, as_map(search(finder, dir.sub("*"))));
}

// Only names that come back as the same bytes are handed out: "a" followed by
// U+10000 was once read back as "a", another file.
TEST_F(FileFinderTest, EveryNameListedRoundTripsToItsBytes) {
  TempDir dir;
  // The last three are not valid UTF-8: a stray 0xFF, an encoded surrogate, and a sequence cut
  // after two of its four bytes. The listing must leave them out, so seven files give four names
  // besides "." and "..".
  const std::vector<std::string> names = {
      "a",       "a\xF0\x90\x80\x80",     "\xF0\x9F\x98\x80.txt", "Sch\xC3\xA4tze \xF0\x9F\x93\x81",
      "bad\xFF", "\xED\xA0\x80surrogate", "cut\xF0\x9F"};
  for (const std::string& name : names) write_file(dir.sub(name), name);
  FileFinder finder;
  std::map<std::string, unsigned> want = {{".", 16},
                                          {"..", 16},
                                          {"a", 0},
                                          {"a\xF0\x90\x80\x80", 0},
                                          {"\xF0\x9F\x98\x80.txt", 0},
                                          {"Sch\xC3\xA4tze \xF0\x9F\x93\x81", 0}};
  std::map<std::string, unsigned> got;
  if (finder.reset(W(dir.sub("*")))) {
    do {
      const std::string name = narrow_lib(finder.name());
      got[name] = finder.attributes();
      if (name != "." && name != "..") {
        // Each file holds its own name as content, so reading it through the listed name shows
        // that the name leads to that very file.
        EXPECT_EQ(name, read_file(dir.sub(name))) << name;
      }
    } while (finder.next());
  }
  EXPECT_EQ(want, got);
  // The existence test of the one name finds that name, not its prefix.
  ASSERT_TRUE(finder.reset(W(dir.sub("a\xF0\x90\x80\x80"))));
  EXPECT_EQ("a\xF0\x90\x80\x80", narrow_lib(finder.name()));
}

TEST_F(FileFinderTest, ResetsLeaveOnlyTheLastStreamOpen) {
  const int baseline = open_descriptors();
  {
    FileFinder finder;
    for (int i = 0; i < 20; ++i) {
      // A listing that stops after its first entry keeps its stream open.
      EXPECT_TRUE(finder.reset(W(m_dir.sub("*"))));
      EXPECT_TRUE(finder.reset(W(m_dir.sub("sub/*"))));
      EXPECT_FALSE(finder.reset(W(m_dir.sub("missing"))));
      EXPECT_TRUE(finder.reset(W(m_dir.sub("*"))));
    }
    // Eighty resets have run, yet one stream is open: reset closes the previous one before it
    // looks, and a miss closes its own at the end of the directory.
    EXPECT_EQ(baseline + 1, open_descriptors());
    std::map<std::string, unsigned> inner = {{".", 16}, {"..", 16}, {"inner", 0}};
    EXPECT_EQ(inner, as_map(search(finder, m_dir.sub("sub/*")))) << "a fresh search each time";
    EXPECT_EQ(baseline, open_descriptors()) << "closed at the end of the search";
    EXPECT_TRUE(finder.reset(W(m_dir.sub("*"))));
    finder.close();
    EXPECT_EQ(baseline, open_descriptors());
    EXPECT_TRUE(finder.name().empty());
    EXPECT_FALSE(finder.next());
    // Leaves a stream open at the end of the scope, so that the last check has something for the
    // destructor to close.
    EXPECT_TRUE(finder.reset(W(m_dir.sub("*"))));
  }
  EXPECT_EQ(baseline, open_descriptors()) << "the destructor closes the stream";
}

TEST(FileFinderIdle, NewFinderIsIdle) {
  FileFinder finder;
  EXPECT_TRUE(finder.name().empty());
  EXPECT_EQ(0u, finder.attributes());
  // With no stream open, next returns before it reads anything, and the close below does nothing.
  EXPECT_FALSE(finder.next());
  finder.close();
}

}  // namespace
