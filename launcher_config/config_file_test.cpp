// The launcher configuration file: what file contents read as, what the
// object's operations do, and that a write replaces the file whole or not at
// all (missing directory, full file-size limit, links, permission bits).
#include "launcher_config/config_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

const bool g_utf8 = use_utf8_locale();

WideString W(const std::string& utf8) { return widen_lib(utf8); }
std::string N(const WideString& text) { return narrow_lib(text); }

// "key=[v1,v2] key2=[]": every entry with its values, in order.
std::string describe(const ConfigFile& config) {
  std::string out;
  for (const ConfigFile::Entry& entry : config.entries()) {
    if (!out.empty()) out += " ";
    out += N(entry.first) + "=[";
    for (size_t i = 0; i < entry.second.size(); ++i) out += (i ? "," : "") + N(entry.second[i]);
    out += "]";
  }
  return out;
}

ConfigFile read_back(const std::string& path) {
  ConfigFile config;
  read_config_file(W(path), config);
  return config;
}

// Runs write_config_file and returns the int it threw, 0 if none.
int write_code_wide(const WideString& path, const ConfigFile& config) {
  try {
    write_config_file(path, config);
  } catch (int code) {
    return code;
  }
  return 0;
}

int write_code(const std::string& path, const ConfigFile& config) {
  return write_code_wide(W(path), config);
}

ConfigFile sample() {
  ConfigFile config;
  config.addValue(u"ConfigurationTemplatesLocation", u"/new/one");
  config.addValue(u"Other", u"x");
  return config;
}

const char kOld[] = "ConfigurationTemplatesLocation=/old\nKeep=me\n";

}  // namespace

TEST(ConfigFileRead, ContentsReadAsEntriesAndWriteBackGrouped) {
  struct Case {
    const char* note;
    std::string content;
    std::string entries;
    std::string written;
  };
  const Case cases[] = {
      {"empty file", "", "", ""},
      {"blank lines", "\n\n\n", "", ""},
      {"lines grouped by first appearance", "A=1\nB=2\nA=3\n", "A=[1,3] B=[2]", "A=1\nA=3\nB=2\n"},
      {"key and value repeats ignore case", "Key=x\nKEY=X\n", "Key=[x]", "Key=x\n"},
      {"other values of one key in any case", "Key=x\nKEY=y\n", "Key=[x,y]", "Key=x\nKey=y\n"},
      {"first = separates", "a=b=c\n", "a=[b=c]", "a=b=c\n"},
      {"blanks kept", " Key = Value \n", " Key =[ Value ]", " Key = Value \n"},
      {"tabs kept", "\tK\t=\tV\t\n", "\tK\t=[\tV\t]", "\tK\t=\tV\t\n"},
      {"no = is a key with an empty value", "abc\n", "abc=[]", "abc=\n"},
      {"empty key", "=value\n", "=[value]", "=value\n"},
      {"lone = dropped", "=\nA=1\n=\n", "A=[1]", "A=1\n"},
      {"CR kept in value and key", "A=1\r\nB\r\n", "A=[1\r] B\r=[]", "A=1\r\nB\r=\n"},
      {"last line without LF", "A=1\nB=2", "A=[1] B=[2]", "A=1\nB=2\n"},
      {"blank lines between", "a=1\n\n\nb=2\n\n", "a=[1] b=[2]", "a=1\nb=2\n"},
      {"no comments or sections", "#c=1\n;d\n[s]\n", "#c=[1] ;d=[] [s]=[]", "#c=1\n;d=\n[s]=\n"},
      {"UTF-8 BOM belongs to the first key", "\xEF\xBB\xBFKey=x\nKey=y\n",
       "\xEF\xBB\xBFKey=[x] Key=[y]", "\xEF\xBB\xBFKey=x\nKey=y\n"},
      {"non-ASCII text", "Ключ=знач/€\n", "Ключ=[знач/€]", "Ключ=знач/€\n"},
      {"only ASCII letters fold", "Ä=1\nä=2\n", "Ä=[1] ä=[2]", "Ä=1\nä=2\n"},
      {"invalid byte skipped",
       "k=ab\xFF"
       "cd\nn=1\n",
       "k=[abcd] n=[1]", "k=abcd\nn=1\n"},
      {"stray continuation byte skipped", "k=\x80x\n", "k=[x]", "k=x\n"},
      {"cut character at end of file dropped", "z=a\xE2\x82", "z=[a]", "z=a\n"},
      {"cut character before ASCII skipped", "k=a\xC3z\n", "k=[az]", "k=az\n"},
      {"NUL bytes skipped", std::string("k=a\0b\nn\0=1\n", 12), "k=[ab] n=[1]", "k=ab\nn=1\n"},
      {"characters above U+FFFF skipped whole, lines unchanged",
       "k=a\xF0\x90\x80\x8A"
       "b\xF0\x90\x80\xBD"
       "c\xF0\x90\x80\x80"
       "d\xF0\xAD\xA0\x80"
       "e\n",
       "k=[abcde]", "k=abcde\n"},
      {"UTF-16LE file reads as its ASCII text", std::string("\xFF\xFEk\0=\0v\0\n\0", 10), "k=[v]",
       "k=v\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    TempDir dir;
    write_file(dir.sub("in.cfg"), c.content);
    ConfigFile config = read_back(dir.sub("in.cfg"));
    EXPECT_EQ(c.entries, describe(config));
    ASSERT_EQ(0, write_code(dir.sub("out.cfg"), config));
    EXPECT_EQ(c.written, read_file(dir.sub("out.cfg")));
  }
}

TEST(ConfigFileRead, BomKeyDoesNotMatchPlainSpelling) {
  TempDir dir;
  write_file(dir.sub("a.cfg"), "\xEF\xBB\xBFKey=x\n");
  ConfigFile config = read_back(dir.sub("a.cfg"));
  EXPECT_EQ(nullptr, config.findValues(u"Key"));
  ASSERT_NE(nullptr, config.findValues(u"\xFEFFkey"));
}

// A character whose bytes fall on both sides of a block boundary reads whole,
// whatever its length and wherever the cut falls; also after bytes that do
// not decode right at the boundary.
TEST(ConfigFileRead, CharacterAcrossBlockBoundary) {
  struct Case {
    const char* note;
    std::string middle;     // the bytes put around offset 1024
    size_t before;          // how many of them lie in the first block
    std::string wantValue;  // what they read as
  };
  const Case cases[] = {
      {"2-byte, cut 1+1", "é", 1, "é"},
      {"3-byte, cut 1+2", "€", 1, "€"},
      {"3-byte, cut 2+1", "€", 2, "€"},
      {"invalid byte as the last of the block",
       "\xFF"
       "é",
       1, "é"},
      {"lead byte whose sequence the next block breaks", "\xC3z", 1, "z"},
      {"character ending exactly at the block end", "€x", 3, "€x"},
      {"4-byte character above U+FFFF, cut 2+2, skipped whole", "\xF0\x90\x80\x8Ax", 2, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::string pad(1024 - 2 - c.before, 'a');
    std::string content = "k=" + pad + c.middle + "\nz=1\n";
    TempDir dir;
    write_file(dir.sub("a.cfg"), content);
    ConfigFile config = read_back(dir.sub("a.cfg"));
    EXPECT_EQ("k=[" + pad + c.wantValue + "] z=[1]", describe(config));
  }
}

TEST(ConfigFileRead, LongValuesSpanManyBlocks) {
  std::string value;
  for (int i = 0; i < 5000; ++i) value += (i % 7 == 0) ? "€" : "b";
  std::string content = "first=1\nlong=" + value + "\nlast=2\n";
  TempDir dir;
  write_file(dir.sub("a.cfg"), content);
  ConfigFile config = read_back(dir.sub("a.cfg"));
  const WideStringList* values = config.findValues(u"long");
  ASSERT_NE(nullptr, values);
  ASSERT_EQ(1u, values->size());
  EXPECT_EQ(5000u, (*values)[0].size());
  ASSERT_EQ(0, write_code(dir.sub("b.cfg"), config));
  EXPECT_EQ(content, read_file(dir.sub("b.cfg")));
}

// Whatever bytes the file held, what is written back reads as the same
// entries and writes the same bytes again: nothing drifts over saves.
TEST(ConfigFileRead, RoundTripOfArbitraryBytesIsStable) {
  const unsigned char alphabet[] = {'a',  'B',  'b',  '=',  '\n', '\r', ' ',  0,    0xFF, 0xC3,
                                    0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x90, 0x80, 0x8A, 0xEF, 0xBB};
  std::mt19937 random(20240611);
  TempDir dir;
  for (int round = 0; round < 150; ++round) {
    std::string content(random() % 3000, 'a');
    for (char& byte : content) byte = static_cast<char>(alphabet[random() % sizeof alphabet]);
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(dir.sub("in.cfg"), content);
    ConfigFile first = read_back(dir.sub("in.cfg"));
    ASSERT_EQ(0, write_code(dir.sub("one.cfg"), first));
    ConfigFile second = read_back(dir.sub("one.cfg"));
    ASSERT_EQ(describe(first), describe(second));
    ASSERT_EQ(0, write_code(dir.sub("two.cfg"), second));
    ASSERT_EQ(read_file(dir.sub("one.cfg")), read_file(dir.sub("two.cfg")));
  }
}

TEST(ConfigFileRead, MergesIntoWhatTheObjectHolds) {
  TempDir dir;
  write_file(dir.sub("a.cfg"), "A=1\nB=2\na=0\n");
  ConfigFile config;
  config.addValue(u"A", u"0");
  config.addValue(u"Z", u"9");
  read_config_file(W(dir.sub("a.cfg")), config);
  EXPECT_EQ("A=[0,1] Z=[9] B=[2]", describe(config));
}

TEST(ConfigFileRead, UnreadablePathsChangeNothing) {
  TempDir dir;
  write_file(dir.sub("file"), "x");
  const std::string paths[] = {dir.sub("missing.cfg"), dir.path(), dir.sub("file/below.cfg")};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ConfigFile config;
    config.addValue(u"A", u"1");
    read_config_file(W(path), config);
    EXPECT_EQ("A=[1]", describe(config));
  }
}

TEST(ConfigFileEntries, AddValue) {
  ConfigFile config;
  EXPECT_TRUE(config.addValue(u"Key", u"x"));
  EXPECT_FALSE(config.addValue(u"KEY", u"X"));
  EXPECT_TRUE(config.addValue(u"key", u"y"));
  EXPECT_TRUE(config.addValue(u"Other", u""));
  EXPECT_FALSE(config.addValue(u"other", u""));
  EXPECT_EQ("Key=[x,y] Other=[]", describe(config));
  ASSERT_NE(nullptr, config.findValues(u"kEy"));
  EXPECT_EQ(2u, config.findValues(u"kEy")->size());
  EXPECT_EQ(nullptr, config.findValues(u"Ke"));
}

TEST(ConfigFileEntries, SetValue) {
  ConfigFile config;
  EXPECT_TRUE(config.setValue(u"A", u"1"));
  EXPECT_FALSE(config.setValue(u"a", u"1"));
  EXPECT_TRUE(config.setValue(u"a", u"2"));
  config.addValue(u"A", u"3");
  EXPECT_TRUE(config.setValue(u"A", u"2"));  // two values: becomes the one
  EXPECT_EQ("A=[2]", describe(config));
}

TEST(ConfigFileEntries, SetValuesKeepsPlaceOrRemoves) {
  ConfigFile config;
  config.addValue(u"A", u"1");
  config.addValue(u"Tmpl", u"/old");
  config.addValue(u"B", u"2");
  WideStringList values;
  values.push_back(u"/n1");
  values.push_back(u"/n2");
  config.setValues(u"TMPL", values);
  EXPECT_EQ("A=[1] Tmpl=[/n1,/n2] B=[2]", describe(config));

  config.setValues(u"tmpl", WideStringList());
  EXPECT_EQ("A=[1] B=[2]", describe(config));

  config.setValues(u"New", WideStringList());  // kept, but writes no line
  EXPECT_EQ("A=[1] B=[2] New=[]", describe(config));
  ASSERT_NE(nullptr, config.findValues(u"new"));
  TempDir dir;
  ASSERT_EQ(0, write_code(dir.sub("a.cfg"), config));
  EXPECT_EQ("A=1\nB=2\n", read_file(dir.sub("a.cfg")));
}

TEST(ConfigFileEntries, RemoveValue) {
  ConfigFile config;
  config.addValue(u"A", u"x");
  config.addValue(u"A", u"y");
  config.addValue(u"B", u"z");
  EXPECT_FALSE(config.removeValue(u"A", u"w"));
  EXPECT_FALSE(config.removeValue(u"C", u"x"));
  EXPECT_TRUE(config.removeValue(u"a", u"X"));
  EXPECT_EQ("A=[y] B=[z]", describe(config));
  EXPECT_TRUE(config.removeValue(u"A", u"y"));
  EXPECT_EQ("B=[z]", describe(config));
}

// Keys and values are told apart exactly as compare_nocase tells them apart,
// also after entries were removed and the later ones moved up.
TEST(ConfigFileEntries, LookupsAgreeWithCompareNocase) {
  struct Case {
    WideString a, b;
    const char* note;
  };
  const Case cases[] = {
      {u"Key", u"kEY", "ASCII letters fold"},
      {u"Key", u"Key ", "a blank is a character"},
      {u"\u041a\u043b\u044e\u0447", u"\u041a\u041b\u042e\u0427", "Cyrillic does not fold in UTF-8"},
      {u"\u00c9t\u00e9", u"\u00e9T\u00c9", "nor do accented Latin letters"},
      {u"", u"", "empty"},
      {WideString(1, static_cast<char16_t>(0xD800)), u"", "unconvertible text compares as empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const bool equal = compare_nocase(c.a, c.b) == 0;
    ConfigFile config;
    config.addValue(u"Before", u"1");
    config.addValue(c.a, u"v");
    config.addValue(u"Removed", u"2");
    config.addValue(u"After", u"3");
    config.setValues(u"before", WideStringList());  // the entries after it move up
    config.removeValue(u"REMOVED", u"2");
    EXPECT_EQ(equal, config.findValues(c.b) != nullptr);
    ASSERT_EQ(2u, config.entries().size());
    EXPECT_TRUE(config.addValue(c.b, u"w"));
    EXPECT_EQ(equal ? 2u : 3u, config.entries().size());
    ASSERT_NE(nullptr, config.findValues(u"after"));
    EXPECT_EQ(u"3", config.findValues(u"AFTER")->front());
    ConfigFile values;
    values.addValue(u"K", c.a);
    EXPECT_EQ(!equal, values.addValue(u"k", c.b));
    EXPECT_EQ(equal ? 1u : 2u, values.findValues(u"K")->size());
    EXPECT_TRUE(values.removeValue(u"K", c.b));
    EXPECT_EQ(equal, values.findValues(u"K") == nullptr);
  }
}

// A launcher file of 100 000 lines, all of one key or all of different keys,
// reads whole. Comparing each line with every line before it made the wizard
// sit for hours before showing its window.
TEST(ConfigFileRead, HundredThousandLines) {
  TempDir dir;
  std::string sameKey, manyKeys;
  for (int i = 0; i < 100000; ++i) {
    sameKey += "ConfigurationTemplatesLocation=/home/u/t" + std::to_string(i) + "\n";
    manyKeys += "Key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  }
  write_file(dir.sub("same.cfg"), sameKey);
  write_file(dir.sub("many.cfg"), manyKeys);

  ConfigFile same = read_back(dir.sub("same.cfg"));
  ASSERT_EQ(1u, same.entries().size());
  ASSERT_EQ(100000u, same.entries()[0].second.size());
  EXPECT_EQ(u"/home/u/t99999", same.entries()[0].second.back());

  ConfigFile many = read_back(dir.sub("many.cfg"));
  ASSERT_EQ(100000u, many.entries().size());
  ASSERT_NE(nullptr, many.findValues(u"KEY54321"));
  EXPECT_EQ(u"54321", many.findValues(u"key54321")->front());

  ASSERT_EQ(0, write_code(dir.sub("same.out"), same));
  ASSERT_EQ(0, write_code(dir.sub("many.out"), many));
  EXPECT_EQ(sameKey, read_file(dir.sub("same.out")));
  EXPECT_EQ(manyKeys, read_file(dir.sub("many.out")));
}

TEST(ConfigFileWrite, EmptyConfigWritesZeroBytesAndLeavesNoTemporary) {
  TempDir dir;
  write_file(dir.sub("a.cfg"), kOld);
  ASSERT_EQ(0, write_code(dir.sub("a.cfg"), ConfigFile()));
  EXPECT_EQ("", read_file(dir.sub("a.cfg")));
  EXPECT_EQ(std::vector<std::string>{"a.cfg"}, list_names(dir.path()));
}

TEST(ConfigFileWrite, NowhereToWriteThrowsOneAndCreatesNothing) {
  TempDir dir;
  write_file(dir.sub("file"), "x");
  ASSERT_EQ(0, mkdir(dir.sub("isdir").c_str(), 0755));
  struct Case {
    const char* note;
    std::string path;
  };
  const Case cases[] = {
      {"missing directory", dir.sub("missing/a.cfg")},
      {"directory path below a regular file", dir.sub("file/a.cfg")},
      {"the path is a directory", dir.sub("isdir")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(1, write_code(c.path, sample()));
  }
  EXPECT_EQ((std::vector<std::string>{"file", "isdir"}), list_names(dir.path()));
  EXPECT_EQ("x", read_file(dir.sub("file")));
  EXPECT_TRUE(list_names(dir.sub("isdir")).empty());
}

TEST(ConfigFileWrite, ReadOnlyDirectoryThrowsOneAndKeepsFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  TempDir dir;
  ASSERT_EQ(0, mkdir(dir.sub("ro").c_str(), 0755));
  write_file(dir.sub("ro/a.cfg"), kOld);
  ASSERT_EQ(0, chmod(dir.sub("ro").c_str(), 0555));
  EXPECT_EQ(1, write_code(dir.sub("ro/a.cfg"), sample()));
  chmod(dir.sub("ro").c_str(), 0755);
  EXPECT_EQ(kOld, read_file(dir.sub("ro/a.cfg")));
  EXPECT_EQ(std::vector<std::string>{"a.cfg"}, list_names(dir.sub("ro")));
}

// The rename could replace it, but a file the user may not write is refused
// as an in-place write would be.
TEST(ConfigFileWrite, ReadOnlyFileThrowsOneAndStays) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  TempDir dir;
  write_file(dir.sub("a.cfg"), kOld);
  ASSERT_EQ(0, chmod(dir.sub("a.cfg").c_str(), 0444));
  EXPECT_EQ(1, write_code(dir.sub("a.cfg"), sample()));
  EXPECT_EQ(kOld, read_file(dir.sub("a.cfg")));
  EXPECT_EQ(std::vector<std::string>{"a.cfg"}, list_names(dir.path()));
}

// Sets a small file-size limit with SIGXFSZ ignored, so that writes past it
// fail with EFBIG; restores both when it goes.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &m_old);
    m_oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = m_old;
    limit.rlim_cur = bytes;
    m_set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_old);
    signal(SIGXFSZ, m_oldHandler);
  }
  bool set() const { return m_set; }

 private:
  struct rlimit m_old;
  sighandler_t m_oldHandler;
  bool m_set;
};

TEST(ConfigFileWrite, FailureMidwayKeepsOldFileWholeAndRemovesTemporary) {
  TempDir dir;
  write_file(dir.sub("a.cfg"), kOld);
  ConfigFile big;
  for (int i = 0; i < 400; ++i)
    big.addValue(u"ConfigurationTemplatesLocation", u"/dir/" + string_ito(i, 10));
  int code;
  {
    ScopedFileSizeLimit limit(64);
    ASSERT_TRUE(limit.set());
    code = write_code(dir.sub("a.cfg"), big);
  }
  EXPECT_EQ(2, code);
  EXPECT_EQ(kOld, read_file(dir.sub("a.cfg")));
  EXPECT_EQ(std::vector<std::string>{"a.cfg"}, list_names(dir.path()));
  // and once the limit is gone the same write succeeds
  ASSERT_EQ(0, write_code(dir.sub("a.cfg"), big));
  EXPECT_EQ(400u,
            read_back(dir.sub("a.cfg")).findValues(u"ConfigurationTemplatesLocation")->size());
}

TEST(ConfigFileWrite, SymbolicLinkKeptAndItsTargetReplaced) {
  TempDir dir;
  ASSERT_EQ(0, mkdir(dir.sub("real").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.sub("links").c_str(), 0755));
  struct Case {
    const char* note;
    std::string link;
    std::string linkText;
    std::string target;
    bool targetExists;
  };
  const Case cases[] = {
      {"relative link beside its target", dir.sub("real/link.cfg"), "a.cfg", dir.sub("real/a.cfg"),
       true},
      {"absolute link into another directory", dir.sub("links/abs.cfg"), dir.sub("real/b.cfg"),
       dir.sub("real/b.cfg"), true},
      {"relative link into another directory", dir.sub("links/rel.cfg"), "../real/c.cfg",
       dir.sub("real/c.cfg"), true},
      {"link to a link", dir.sub("links/chain.cfg"), "abs.cfg", dir.sub("real/b.cfg"), true},
      {"dangling link creates its target", dir.sub("links/dangling.cfg"), "../real/new.cfg",
       dir.sub("real/new.cfg"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    if (c.targetExists && !path_exists(c.target)) write_file(c.target, kOld);
    ASSERT_EQ(0, symlink(c.linkText.c_str(), c.link.c_str()));
    ASSERT_EQ(0, write_code(c.link, sample()));
    struct stat st;
    ASSERT_EQ(0, lstat(c.link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char text[4096];
    ssize_t n = readlink(c.link.c_str(), text, sizeof text);
    ASSERT_GT(n, 0);
    EXPECT_EQ(c.linkText, std::string(text, n));
    EXPECT_EQ("ConfigurationTemplatesLocation=/new/one\nOther=x\n", read_file(c.target));
    write_file(c.target, kOld);
  }
  EXPECT_EQ((std::vector<std::string>{"abs.cfg", "chain.cfg", "dangling.cfg", "rel.cfg"}),
            list_names(dir.sub("links")));
  EXPECT_EQ((std::vector<std::string>{"a.cfg", "b.cfg", "c.cfg", "link.cfg", "new.cfg"}),
            list_names(dir.sub("real")));
}

TEST(ConfigFileWrite, LinkLoopThrowsOne) {
  TempDir dir;
  ASSERT_EQ(0, symlink("b", dir.sub("a").c_str()));
  ASSERT_EQ(0, symlink("a", dir.sub("b").c_str()));
  EXPECT_EQ(1, write_code(dir.sub("a"), sample()));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), list_names(dir.path()));
}

TEST(ConfigFileWrite, OwnerKeptWhenAnotherAccountWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can write a file for another owner";
  TempDir dir;
  write_file(dir.sub("a.cfg"), kOld);
  ASSERT_EQ(0, chown(dir.sub("a.cfg").c_str(), 65534, 65534));
  ASSERT_EQ(0, write_code(dir.sub("a.cfg"), sample()));
  struct stat st;
  ASSERT_EQ(0, stat(dir.sub("a.cfg").c_str(), &st));
  EXPECT_EQ(65534u, st.st_uid);
  EXPECT_EQ(65534u, st.st_gid);
}

TEST(ConfigFileWrite, PathThatCannotBeNarrowedThrowsOne) {
  TempDir dir;
  WideString path = widen_lib(dir.sub("a"));
  path.push_back(static_cast<char16_t>(0xD800));  // a lone surrogate
  EXPECT_EQ(1, write_code_wide(path, sample()));
  EXPECT_EQ(1, write_code_wide(WideString(), sample()));
  EXPECT_TRUE(list_names(dir.path()).empty());
}

TEST(ConfigFileWrite, PermissionBitsKeptNewFileTakesUmask) {
  TempDir dir;
  mode_t oldMask = umask(027);
  struct Case {
    const char* note;
    mode_t before;  // 0: no file before
    mode_t want;
  };
  const Case cases[] = {
      {"private file stays private", 0600, 0600},
      {"group-readable stays", 0640, 0640},
      {"bits the umask would clear are kept", 0666, 0666},
      {"new file: 0666 less the umask", 0, 0640},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::string path = dir.sub("f" + std::to_string(n++) + ".cfg");
    if (c.before) {
      write_file(path, kOld);
      ASSERT_EQ(0, chmod(path.c_str(), c.before));
    }
    ASSERT_EQ(0, write_code(path, sample()));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(c.want, st.st_mode & 07777);
  }
  umask(oldMask);
}
