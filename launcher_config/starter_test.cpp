// The template directory list: what get_tmplts_list gathers from the local
// and all-users files, and what set_tmplts_list writes, in a home directory
// of the test's own.
#include "launcher_config/starter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher_config/config_locations.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

// The initialiser runs before main(), so the locale is in force before a test converts text; only
// the call matters, the value is not read.
const bool g_utf8 = use_utf8_locale();

// Spelled out instead of taken from kConfigFileFieldTemplatesLocation, so that a change of the
// constant's text fails these tests. The case matters: other spellings count as another program's
// key.
const std::string kKey = "ConfigurationTemplatesLocation";

std::string N(const WideString& text) { return narrow_lib(text); }

// L and S are each other's inverse: the tables stay in narrow strings, and a failed EXPECT_EQ
// prints readable paths.
WideStringList L(const std::vector<std::string>& items) {
  WideStringList list;
  for (const std::string& item : items) list.push_back(widen_lib(item));
  return list;
}

std::vector<std::string> S(const WideStringList& list) {
  std::vector<std::string> out;
  for (const WideString& item : list) out.push_back(N(item));
  return out;
}

// Tries a mkdir at each slash and at the end: "/a/b" makes "/a", then "/a/b". Results are ignored
// because parents that exist already fail with EEXIST. Starting at 1 skips the root's own slash,
// which would give an empty name.
void make_dirs(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at)
    if (at == path.size() || path[at] == '/') mkdir(path.substr(0, at).c_str(), 0755);
}

// `path` must contain a slash: without one, rfind gives npos and substr the whole path, so a
// directory would be made at the file's own name.
void put_file(const std::string& path, const std::string& content) {
  make_dirs(path.substr(0, path.rfind('/')));
  write_file(path, content);
}

// One line per entry, in order, each ended by a newline. An empty list gives an empty string,
// which the case tables read as "no file".
std::string lines(const std::vector<std::string>& dirs) {
  std::string out;
  for (const std::string& d : dirs) out += kKey + "=" + d + "\n";
  return out;
}

// Each test gets a home directory of its own; the three files by their
// expected locations, spelled out here rather than taken from the code.
class TemplateList : public ::testing::Test {
 protected:
  // m_home is built from m_dir's path, so m_dir must stay declared before it: members are
  // initialised in order of declaration, whatever the initialiser list says.
  TemplateList() : m_home("HOME", m_dir.path().c_str()) {}

  std::string local() const { return m_dir.sub(".Vorn/vornstart/vornstart.cfg"); }
  // Differs from local() only by the second "t" in the directory name; the file name is the same.
  std::string base() const { return m_dir.sub(".Vorn/vornstartt/vornstart.cfg"); }
  // The doubled slash is harmless: POSIX resolves it as one, and make_dirs merely gets one more
  // EEXIST for it.
  std::string allUsers() const { return m_dir.sub(".vornx8//.Vorn/vornstart/vornstart.cfg"); }

  // The code is unsigned; the cast lets the tests compare it with plain 0 and 1.
  int set(const std::vector<std::string>& list, bool baseMode) {
    return static_cast<int>(set_tmplts_list(L(list), baseMode));
  }

  TempDir m_dir;
  ScopedEnv m_home;
};

}  // namespace

TEST_F(TemplateList, NoFilesGiveEmptyListAndSetCreatesTheLocalFile) {
  WideStringList list;
  get_tmplts_list(list, true, false);
  EXPECT_TRUE(list.empty());
  get_tmplts_list(list, false, true);
  EXPECT_TRUE(list.empty());

  // The directory is missing too: write_list finds no file and creates the directory before it
  // writes. The blank and the final slash must come back unchanged, and neither the reads above
  // nor this write may create the other two locations.
  ASSERT_EQ(0, set({"/t1", "/t 2/"}, false));
  EXPECT_EQ(lines({"/t1", "/t 2/"}), read_file(local()));
  EXPECT_FALSE(path_exists(m_dir.sub(".vornx8")));
  EXPECT_FALSE(path_exists(m_dir.sub(".Vorn/vornstartt")));
}

TEST_F(TemplateList, GetGathersBothFilesCleaned) {
  struct Case {
    const char* note;
    std::string localFile;
    std::string allUsersFile;
    bool localFirst;
    std::vector<std::string> before;
    std::vector<std::string> want;
  };
  // Repeats go in two steps. Gathering skips values already seen in either file: local /a, /B and
  // all-users /b, /c give /a, /B, /c, since /b repeats /B. After the slashes are corrected,
  // removePathDuplicates runs over the whole list, earlier contents included: with /a held before,
  // the file's /A is still appended and only then dropped, which leaves /a, /z.
  const Case cases[] = {
      {"local first", lines({"/a", "/B"}), lines({"/b", "/c"}), true, {}, {"/a", "/B", "/c"}},
      {"all-users first", lines({"/a", "/B"}), lines({"/b", "/c"}), false, {}, {"/b", "/c", "/a"}},
      {"backslashes become slashes", lines({"\\opt\\tmplts"}), "", true, {}, {"/opt/tmplts"}},
      {"trailing separator repeats, first wins", lines({"/x/t", "/x/t/"}), "", true, {}, {"/x/t"}},
      {"trailing separator repeats, other order",
       lines({"/x/t/", "/x/t"}),
       "",
       true,
       {},
       {"/x/t/"}},
      {"backslash form of a later repeat", lines({"/a", "\\a\\"}), "", true, {}, {"/a"}},
      {"appended to what the list held", lines({"/A", "/z"}), "", true, {"/a"}, {"/a", "/z"}},
      {"a key in another case is another program's: its value is none of ours",
       "configurationtemplateslocation=/k\nCONFIGURATIONTEMPLATESLOCATION=/K\nOther=/no\n" +
           lines({"/ours"}),
       "",
       true,
       {},
       {"/ours"}},
      {"only the all-users file", "", lines({"/u"}), true, {}, {"/u"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // Both trees go before each case, so that an empty string really means a missing file and not
    // the previous case's.
    remove_tree(m_dir.sub(".Vorn"));
    remove_tree(m_dir.sub(".vornx8"));
    if (!c.localFile.empty()) put_file(local(), c.localFile);
    if (!c.allUsersFile.empty()) put_file(allUsers(), c.allUsersFile);
    WideStringList list = L(c.before);
    get_tmplts_list(list, c.localFirst, false);
    EXPECT_EQ(c.want, S(list));
  }
}

TEST_F(TemplateList, SetWritesTheListAndKeepsEverythingElse) {
  const std::string allUsersContent = lines({"/shared"}) + "Other=1\n";
  struct Case {
    const char* note;
    std::string before;  // empty: no local file
    std::vector<std::string> list;
    std::string want;
  };
  // Setting replaces, it does not merge: /old and /old2 both vanish, and the new lines stand
  // together where the first of them stood. "New" is dropped because its key "New/" equals "new/"
  // but for letter case. Backslashes stay, as only reading converts them.
  const Case cases[] = {
      {"repeat of the chosen directory dropped", "", {"new", "/a", "New"}, lines({"new", "/a"})},
      {"other keys, values and order kept; lines stay where the key stood",
       "A=1\n" + kKey + "=/old\nB=2\nB=3\n" + kKey + "=/old2\nC=\n",
       {"/n1", "/n2"},
       "A=1\n" + lines({"/n1", "/n2"}) + "B=2\nB=3\nC=\n"},
      {"empty list removes the lines", "A=1\n" + kKey + "=/old\nB=2\n", {}, "A=1\nB=2\n"},
      {"entries written as given", "", {"\\win\\path", "/p/"}, lines({"\\win\\path", "/p/"})},
      {"a case variant of the key is another program's line: kept byte for byte, ours "
       "spelled as the launcher spells it",
       "configurationTemplatesLocation=/o\n",
       {"/n"},
       "configurationTemplatesLocation=/o\n" + lines({"/n"})},
      {"a variant above our line: both stay, only ours changes",
       "configurationtemplateslocation=/lower/case\n" + kKey + "=/old/a\nX=1\n",
       {"/new", "/lower/case", "/old/a"},
       "configurationtemplateslocation=/lower/case\n" + lines({"/new", "/lower/case", "/old/a"}) +
           "X=1\n"},
      {"key appended when missing", "A=1\n", {"/n"}, "A=1\n" + lines({"/n"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    remove_tree(m_dir.sub(".Vorn"));
    // Present in each case to show that a set neither changes this file nor copies /shared into
    // the local one.
    put_file(allUsers(), allUsersContent);
    if (!c.before.empty()) put_file(local(), c.before);
    ASSERT_EQ(0, set(c.list, false));
    EXPECT_EQ(c.want, read_file(local()));
    EXPECT_EQ(allUsersContent, read_file(allUsers()));
  }
}

// The recording of an installed directory (write_tmplts_list, what the
// installer and the recovery write): the list in front, and every directory
// the file records by then after it, so that one another installer recorded
// since the list was read is not lost; only repeats go.
TEST_F(TemplateList, RecordingKeepsTheDirectoriesTheFileRecordsByThen) {
  // With the slash, kLongestValue + 11 characters, so over the limit for values kept in memory;
  // the merge must still carry the line through whole.
  const std::string longValue = "/" + std::string(kLongestValue + 10, 'v');
  struct Case {
    const char* note;
    std::string before;  // empty: no file
    std::vector<std::string> list;
    std::string want;
  };
  // In the first case the list takes the place of the file's first line for the key. The file's
  // own /old repeats an entry of the list and goes, /other does not and follows, so /new, /old,
  // /other result. Two entries are compared in directory_form: "\old" becomes "/old/", the same as
  // the form of "/old".
  const Case cases[] = {
      {"one recorded since the list was read stays, after ours",
       "A=1\n" + lines({"/other", "/old"}) + "Z=2\n",
       {"/new", "/old"},
       "A=1\n" + lines({"/new", "/old", "/other"}) + "Z=2\n"},
      {"repeats of ours go: letter case, a final separator, backslashes",
       lines({"/NEW/", "\\old", "/kept"}),
       {"/new", "/old"},
       lines({"/new", "/old", "/kept"})},
      {"repeats among the file's own go, the first stays",
       lines({"/a", "/A/", "\\a"}),
       {"/new"},
       lines({"/new", "/a"})},
      {"the lines that stay keep their bytes and their place",
       kKey + "=/x\r\nB=1\n" + kKey + "=/y",
       {"/new"},
       lines({"/new"}) + kKey + "=/x\r\nB=1\n" + kKey + "=/y"},
      {"a value longer than any path stays as it is",
       kKey + "=" + longValue + "\n" + lines({"/old"}),
       {"/new", "/old"},
       lines({"/new", "/old"}) + kKey + "=" + longValue + "\n"},
      {"a case variant stays another program's line",
       "configurationtemplateslocation=/v\n",
       {"/new"},
       "configurationtemplateslocation=/v\n" + lines({"/new"})},
      {"no file yet", "", {"/new"}, lines({"/new"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    remove_tree(m_dir.sub(".Vorn"));
    if (!c.before.empty()) put_file(local(), c.before);
    bool changed = false;
    ConfigWriteFailure why;
    ASSERT_EQ(0u, write_tmplts_list(widen_lib(local()), L(c.list), &changed, &why));
    EXPECT_EQ(c.want, read_file(local()));
    EXPECT_TRUE(changed);
    // The check and the write must agree: where this says true, the second write below has to
    // report no change.
    EXPECT_TRUE(tmplts_list_recorded(widen_lib(local()), L(c.list)));
    ASSERT_EQ(0u, write_tmplts_list(widen_lib(local()), L(c.list), &changed, &why));
    EXPECT_FALSE(changed) << "a second recording changes nothing";
  }
}

// Another program's key beside ours, however its spelling differs (letter
// case, blanks, a byte-order mark), read by the wizard and recorded after an
// installation: its line comes back byte for byte and its value never
// becomes a line of ours.
TEST_F(TemplateList, AnotherKeysValuesNeverBecomeOurs) {
  // The "\r" at the end of two variants belongs to the line and must survive the rewrite, though
  // the neighbouring lines end in a bare newline.
  const std::vector<std::string> variants = {
      "configurationtemplateslocation=/lower\r",
      "CONFIGURATIONTEMPLATESLOCATION=/upper",
      "configurationTemplatesLocation=/mixed\r",
      " ConfigurationTemplatesLocation=/blank-before",
      "ConfigurationTemplatesLocation =/blank-after",
      "ConfigurationTemplatesLocationX=/longer",
  };
  for (const std::string& variant : variants) {
    SCOPED_TRACE(variant);
    for (const bool bom : {false, true}) {
      // With the mark, even our own spelling is another key on the first line.
      const std::string first = bom ? "\xEF\xBB\xBF" + kKey + "=/bom\n" : "";
      const std::string before = first + variant + "\n" + lines({"/ours"}) + "Other=1\r\n";
      remove_tree(m_dir.sub(".Vorn"));
      put_file(local(), before);
      WideStringList list;
      get_tmplts_list(list, true, false);
      EXPECT_EQ(std::vector<std::string>{"/ours"}, S(list));
      // Does what a caller does that puts a new choice in front of the list it read. Had the read
      // let a foreign value in, the write would now turn it into a line of ours.
      list.insert(list.begin(), widen_lib("/new"));
      // Null is accepted for both results when the caller needs neither.
      ASSERT_EQ(0u, write_tmplts_list(widen_lib(local()), list, nullptr, nullptr));
      EXPECT_EQ(first + variant + "\n" + lines({"/new", "/ours"}) + "Other=1\r\n",
                read_file(local()));
    }
  }
}

// In base mode the ordinary local file takes the part of the all-users file: it is read second and
// never written. Its /BASE1 repeats /base1 and is dropped from the list, yet stays in the file.
TEST_F(TemplateList, BaseModeUsesTheBaseFileAndReadsTheOrdinaryOne) {
  put_file(base(), lines({"/base1"}) + "K=v\n");
  put_file(local(), lines({"/local1", "/BASE1"}));
  WideStringList list;
  get_tmplts_list(list, true, true);
  EXPECT_EQ((std::vector<std::string>{"/base1", "/local1"}), S(list));

  ASSERT_EQ(0, set({"/chosen", "/base1"}, true));
  EXPECT_EQ(lines({"/chosen", "/base1"}) + "K=v\n", read_file(base()));
  EXPECT_EQ(lines({"/local1", "/BASE1"}), read_file(local()));
}

TEST_F(TemplateList, BaseModeCreatesItsDirectory) {
  ASSERT_EQ(0, set({"/b"}, true));
  EXPECT_EQ(lines({"/b"}), read_file(base()));
  EXPECT_FALSE(path_exists(local()));
}

// A regular file where the configuration directory must go: no directory
// can be made and nothing written, for root too.
TEST_F(TemplateList, UnwritableLocationFailsWithOneAndChangesNothing) {
  // Both modes keep their file below .Vorn, so this one obstacle stops both. It is not a matter of
  // permissions, which is why root fails as well.
  write_file(m_dir.sub(".Vorn"), "not a directory");
  EXPECT_EQ(1, set({"/a"}, false));
  EXPECT_EQ(1, set({"/a"}, true));
  EXPECT_EQ("not a directory", read_file(m_dir.sub(".Vorn")));
}

// A suite of its own for the tests that rest on permission bits. They skip for root, whom those
// bits do not hold back.
class TemplateListAsUser : public TemplateList {};

// The launcher's directory takes no new file, the file itself may be
// written: it is rewritten in place (it was once silently not recorded).
TEST_F(TemplateListAsUser, ReadOnlyConfigDirectoryStillRecords) {
  SKIP_AS_ROOT();
  put_file(local(), "A=1\n" + lines({"/old"}));
  // Without write permission on the directory no temporary file can be made or renamed there,
  // which leaves writing into the existing file as the only way.
  ASSERT_EQ(0, chmod(m_dir.sub(".Vorn/vornstart").c_str(), 0555));
  // EXPECT and not ASSERT, so that the chmod below still runs after a failure: entries of a
  // read-only directory cannot be unlinked.
  EXPECT_EQ(0, set({"/new", "/old"}, false));
  chmod(m_dir.sub(".Vorn/vornstart").c_str(), 0755);
  EXPECT_EQ("A=1\n" + lines({"/new", "/old"}), read_file(local()));
}

TEST_F(TemplateListAsUser, ReadOnlyLocalFileFailsWithOneAndStays) {
  SKIP_AS_ROOT();
  const std::string before = "A=1\n" + lines({"/old"});
  put_file(local(), before);
  ASSERT_EQ(0, chmod(local().c_str(), 0444));
  // Both modes are needed. With only the file read-only, a new one could be renamed over it; with
  // only the directory read-only, the file would be rewritten in place, as in the test before.
  ASSERT_EQ(0, chmod(m_dir.sub(".Vorn/vornstart").c_str(), 0555));
  EXPECT_EQ(1, set({"/new"}, false));
  chmod(m_dir.sub(".Vorn/vornstart").c_str(), 0755);
  EXPECT_EQ(before, read_file(local()));
}

// A local file the user may write but not read (0200) is not replaced by one
// that holds our list alone.
TEST_F(TemplateListAsUser, UnreadableLocalFileStays) {
  SKIP_AS_ROOT();
  const std::string before = "Launcher=setting\n" + lines({"/old"});
  put_file(local(), before);
  // The directory stays writable, so a replacement would be possible; the refusal has to come from
  // the failed read.
  ASSERT_EQ(0, chmod(local().c_str(), 0200));
  EXPECT_EQ(1, set({"/new"}, false));
  ASSERT_EQ(0, chmod(local().c_str(), 0600));
  EXPECT_EQ(before, read_file(local()));
}

TEST_F(TemplateList, HomeWithTrailingSeparator) {
  // Overrides the fixture's HOME for this test and puts it back at the end. local() is built from
  // m_dir, so the check shows that the extra slash leads to the same file.
  ScopedEnv home("HOME", (m_dir.path() + "/").c_str());
  ASSERT_EQ(0, set({"/a"}, false));
  EXPECT_EQ(lines({"/a"}), read_file(local()));
  WideStringList list;
  get_tmplts_list(list, true, false);
  EXPECT_EQ(std::vector<std::string>{"/a"}, S(list));
}

TEST(StarterStatics, RemovePathDuplicates) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // The key is the entry plus a slash unless it already ends in a separator; nothing is stripped.
  // So "/a" and "/A/" meet at one key, while "/a//" and "/a/" stay two. An empty entry keeps an
  // empty key: the first stays, the second is a repeat.
  const Case cases[] = {
      {{}, {}},
      {{"", "", "/a"}, {"", "/a"}},
      {{"/a", "/A/", "/b", "/B"}, {"/a", "/b"}},
      // the trailing "\" is a separator of its own: not a repeat of "/a/"
      {{"/a", "/a\\", "/a\\"}, {"/a", "/a\\"}},
      {{"/a/", "/a"}, {"/a/"}},
      {{"new", "/a", "New"}, {"new", "/a"}},
      {{"/a//", "/a/"}, {"/a//", "/a/"}},
  };
  for (const Case& c : cases) {
    WideStringList list = L(c.in);
    Starter::removePathDuplicates(list);
    EXPECT_EQ(c.want, S(list));
  }
}

TEST(StarterStatics, ReplaceWrongSeparators) {
  // Replacement is one for one: the doubled backslash becomes a doubled slash and is not merged
  // into one.
  WideStringList list = L({"\\opt\\tmplts", "a\\b\\\\c", "/ok"});
  Starter::replaceWrongSeparators(list);
  EXPECT_EQ((std::vector<std::string>{"/opt/tmplts", "a/b//c", "/ok"}), S(list));
}
