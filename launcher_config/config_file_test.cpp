// The launcher configuration file: what file contents read as, what the
// object's operations do, and that a write replaces the file whole or not at
// all (missing directory, full file-size limit, links, permission bits).
#include "launcher_config/config_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "launcher_config/launcher_lock.h"
#include "launcher_config/starter.h"
#include "platform/file_system.h"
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

// The entry of key holds value alone afterwards; false when it already did.
// The wizard only ever replaces a whole list (setValues); the tests edit one
// value at a time through it.
bool set_value(ConfigFile& config, const WideString& key, const WideString& value) {
  const WideStringList* values = config.findValues(key);
  if (values != nullptr && values->size() == 1 && compare_nocase((*values)[0], value) == 0) {
    return false;
  }
  config.setValues(key, WideStringList(1, value));
  return true;
}

// Removes the first value of key's entry equal to value (the entry goes with
// its last value); false when there is none.
bool remove_value(ConfigFile& config, const WideString& key, const WideString& value) {
  const WideStringList* values = config.findValues(key);
  if (values == nullptr) return false;
  WideStringList rest = *values;
  for (auto v = rest.begin(); v != rest.end(); ++v) {
    if (compare_nocase(*v, value) != 0) continue;
    rest.erase(v);
    config.setValues(key, rest);
    return true;
  }
  return false;
}

ConfigFile read_back(const std::string& path) {
  ConfigFile config;
  read_config_file(W(path), config);
  return config;
}

// Runs write_config_file and returns its code.
int write_code_wide(const WideString& path, const ConfigFile& config) {
  return static_cast<int>(write_config_file(path, config));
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

// What a file reads as; written back unchanged, it is the same bytes.
TEST(ConfigFileRead, ContentsReadAsEntriesAndWriteBackUnchanged) {
  struct Case {
    const char* note;
    std::string content;
    std::string entries;
  };
  const Case cases[] = {
      {"empty file", "", ""},
      {"blank lines", "\n\n\n", ""},
      {"lines grouped by first appearance", "A=1\nB=2\nA=3\n", "A=[1,3] B=[2]"},
      {"key and value repeats ignore case", "Key=x\nKEY=X\n", "Key=[x]"},
      {"other values of one key in any case", "Key=x\nKEY=y\n", "Key=[x,y]"},
      {"first = separates", "a=b=c\n", "a=[b=c]"},
      {"blanks kept", " Key = Value \n", " Key =[ Value ]"},
      {"tabs kept", "\tK\t=\tV\t\n", "\tK\t=[\tV\t]"},
      {"no = is a key with an empty value", "abc\n", "abc=[]"},
      {"empty key", "=value\n", "=[value]"},
      {"lone = stores nothing", "=\nA=1\n=\n", "A=[1]"},
      {"CR kept in value and key", "A=1\r\nB\r\n", "A=[1\r] B\r=[]"},
      {"last line without LF", "A=1\nB=2", "A=[1] B=[2]"},
      {"blank lines between", "a=1\n\n\nb=2\n\n", "a=[1] b=[2]"},
      {"no comments or sections", "#c=1\n;d\n[s]\n", "#c=[1] ;d=[] [s]=[]"},
      {"UTF-8 BOM belongs to the first key", "\xEF\xBB\xBFKey=x\nKey=y\n",
       "\xEF\xBB\xBFKey=[x] Key=[y]"},
      {"non-ASCII text", "Ключ=знач/€\n", "Ключ=[знач/€]"},
      {"only ASCII letters fold", "Ä=1\nä=2\n", "Ä=[1] ä=[2]"},
      {"invalid byte skipped in the value",
       "k=ab\xFF"
       "cd\nn=1\n",
       "k=[abcd] n=[1]"},
      {"stray continuation byte skipped", "k=\x80x\n", "k=[x]"},
      {"cut character at end of file dropped", "z=a\xE2\x82", "z=[a]"},
      {"cut character before ASCII skipped", "k=a\xC3z\n", "k=[az]"},
      {"NUL bytes skipped", std::string("k=a\0b\nn\0=1\n", 12), "k=[ab] n=[1]"},
      {"characters above U+FFFF read whole",
       "k=a\xF0\x90\x80\x8A"
       "b\xF0\x9F\x98\x80"
       "c\n",
       "k=[a\xF0\x90\x80\x8A"
       "b\xF0\x9F\x98\x80"
       "c]"},
      {"a line of nothing but invalid bytes stores nothing", "\xFF\xFE\nA=1\n", "A=[1]"},
      {"UTF-16LE file reads as its ASCII text", std::string("\xFF\xFEk\0=\0v\0\n\0", 10), "k=[v]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    TempDir dir;
    write_file(dir.sub("in.cfg"), c.content);
    ConfigFile config = read_back(dir.sub("in.cfg"));
    EXPECT_TRUE(config.complete());
    EXPECT_EQ(c.entries, describe(config));
    ASSERT_EQ(0, write_code(dir.sub("out.cfg"), config));
    EXPECT_EQ(c.content, read_file(dir.sub("out.cfg")));
  }
}

// Only a changed entry is written anew, where its first line stood; every
// other line keeps its bytes and its place, whatever they are. The launcher
// once lost an emoji, a Latin-1 byte and (with no locale) every non-ASCII
// byte of every line.
TEST(ConfigFileWrite, OnlyChangedEntriesAreRewritten) {
  const std::string ours = "ConfigurationTemplatesLocation";
  struct Case {
    const char* note;
    std::string content;
    std::string written;  // after the template list is set to /new, /a
  };
  const std::string foreign =
      "InstalledLocation=/opt/V\xC3\xB6rn \xF0\x9F\x98\x80/x\n"
      "LegacyPath=C:\\M\xFCller\\x\n"
      "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87=\xD0\xB7\xD0\xBD\xD0\xB0\xD1\x87\n" +
      std::string("Nul=a\0b\n", 8) + "Bad=\xED\xA0\x80\xC3\n" + "Crlf=1\r\n" + "\n" +
      "Dup=1\nDUP=1\n" + "NoEquals\n";
  const Case cases[] = {
      {"our key among foreign lines", "A=1\n" + ours + "=/old\n" + foreign + ours + "=/a\nZ=2",
       "A=1\n" + ours + "=/new\n" + ours + "=/a\n" + foreign + "Z=2"},
      {"our key absent: appended, the last line gets its line feed", foreign + "Z=2",
       foreign + "Z=2\n" + ours + "=/new\n" + ours + "=/a\n"},
      {"our key last, without a line feed", foreign + ours + "=/old",
       foreign + ours + "=/new\n" + ours + "=/a\n"},
      {"our key in another case keeps its spelling",
       "configurationtemplateslocation=/x\n" + foreign,
       "configurationtemplateslocation=/new\nconfigurationtemplateslocation=/a\n" + foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    TempDir dir;
    write_file(dir.sub("a.cfg"), c.content);
    ConfigFile config = read_back(dir.sub("a.cfg"));
    WideStringList list;
    list.push_back(u"/new");
    list.push_back(u"/a");
    config.setValues(W(ours), list);
    ASSERT_EQ(0, write_code(dir.sub("a.cfg"), config));
    EXPECT_EQ(c.written, read_file(dir.sub("a.cfg")));
  }
}

// Removing our list removes its lines only; entries that the program adds
// come after what was read.
TEST(ConfigFileWrite, RemovedAndAddedEntries) {
  TempDir dir;
  write_file(dir.sub("a.cfg"), "A=1\nT=/x\nB=\xFF\nT=/y\n");
  ConfigFile config = read_back(dir.sub("a.cfg"));
  config.setValues(u"t", WideStringList());
  config.addValue(u"New", u"v");
  config.addValue(u"a", u"2");  // a changed entry is written anew where it stood
  ASSERT_EQ(0, write_code(dir.sub("a.cfg"), config));
  EXPECT_EQ("A=1\nA=2\nB=\xFF\nNew=v\n", read_file(dir.sub("a.cfg")));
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
      {"4-byte character above U+FFFF, cut 2+2", "\xF0\x90\x80\x8Ax", 2, "\xF0\x90\x80\x8Ax"},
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
  EXPECT_TRUE(set_value(config, u"A", u"1"));
  EXPECT_FALSE(set_value(config, u"a", u"1"));
  EXPECT_TRUE(set_value(config, u"a", u"2"));
  config.addValue(u"A", u"3");
  EXPECT_TRUE(set_value(config, u"A", u"2"));  // two values: becomes the one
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
  EXPECT_FALSE(remove_value(config, u"A", u"w"));
  EXPECT_FALSE(remove_value(config, u"C", u"x"));
  EXPECT_TRUE(remove_value(config, u"a", u"X"));
  EXPECT_EQ("A=[y] B=[z]", describe(config));
  EXPECT_TRUE(remove_value(config, u"A", u"y"));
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
    remove_value(config, u"REMOVED", u"2");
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
    EXPECT_TRUE(remove_value(values, u"K", c.b));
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

TEST(ConfigFileWrite, NowhereToWriteFailsWithOneAndCreatesNothing) {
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

// A directory that takes no new file cannot take the rename; a file the
// user may write in it is rewritten in place (it was once silently not
// written at all).
TEST(ConfigFileWriteAsUser, ReadOnlyDirectoryWritesTheFileInPlace) {
  SKIP_AS_ROOT();
  TempDir dir;
  ASSERT_EQ(0, mkdir(dir.sub("ro").c_str(), 0755));
  write_file(dir.sub("ro/a.cfg"), kOld);
  struct stat before;
  ASSERT_EQ(0, stat(dir.sub("ro/a.cfg").c_str(), &before));
  ASSERT_EQ(0, chmod(dir.sub("ro").c_str(), 0555));
  ConfigFile config = read_back(dir.sub("ro/a.cfg"));
  set_value(config, u"ConfigurationTemplatesLocation", u"/new");
  EXPECT_EQ(0, write_code(dir.sub("ro/a.cfg"), config));
  chmod(dir.sub("ro").c_str(), 0755);
  EXPECT_EQ("ConfigurationTemplatesLocation=/new\nKeep=me\n", read_file(dir.sub("ro/a.cfg")));
  struct stat after;
  ASSERT_EQ(0, stat(dir.sub("ro/a.cfg").c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino) << "the same file, rewritten";
  EXPECT_EQ(std::vector<std::string>{"a.cfg"}, list_names(dir.sub("ro")));
}

TEST(ConfigFileWriteAsUser, ReadOnlyDirectoryAndFileFailWithOne) {
  SKIP_AS_ROOT();
  TempDir dir;
  ASSERT_EQ(0, mkdir(dir.sub("ro").c_str(), 0755));
  write_file(dir.sub("ro/a.cfg"), kOld);
  ASSERT_EQ(0, chmod(dir.sub("ro/a.cfg").c_str(), 0444));
  ASSERT_EQ(0, chmod(dir.sub("ro").c_str(), 0555));
  EXPECT_EQ(1, write_code(dir.sub("ro/a.cfg"), sample()));
  EXPECT_EQ(1, write_code(dir.sub("ro/new.cfg"), sample())) << "no new file either";
  chmod(dir.sub("ro").c_str(), 0755);
  EXPECT_EQ(kOld, read_file(dir.sub("ro/a.cfg")));
  EXPECT_EQ(std::vector<std::string>{"a.cfg"}, list_names(dir.sub("ro")));
}

// The rename could replace it, but a file the user may not write is refused
// as an in-place write would be.
TEST(ConfigFileWriteAsUser, ReadOnlyFileFailsWithOneAndStays) {
  SKIP_AS_ROOT();
  TempDir dir;
  write_file(dir.sub("a.cfg"), kOld);
  ASSERT_EQ(0, chmod(dir.sub("a.cfg").c_str(), 0444));
  EXPECT_EQ(1, write_code(dir.sub("a.cfg"), sample()));
  EXPECT_EQ(kOld, read_file(dir.sub("a.cfg")));
  EXPECT_EQ(std::vector<std::string>{"a.cfg"}, list_names(dir.path()));
}

// A file that can be written but not read (0200) once read as empty and was
// replaced by a file of our key alone. What could not be read is not
// replaced.
TEST(ConfigFileWriteAsUser, WriteOnlyFileIsNotReplaced) {
  SKIP_AS_ROOT();
  TempDir dir;
  write_file(dir.sub("a.cfg"), kOld);
  ASSERT_EQ(0, chmod(dir.sub("a.cfg").c_str(), 0200));
  ConfigFile config = read_back(dir.sub("a.cfg"));
  EXPECT_FALSE(config.complete());
  set_value(config, u"ConfigurationTemplatesLocation", u"/new");
  EXPECT_EQ(1, write_code(dir.sub("a.cfg"), config));
  ASSERT_EQ(0, chmod(dir.sub("a.cfg").c_str(), 0600));
  EXPECT_EQ(kOld, read_file(dir.sub("a.cfg")));
  EXPECT_EQ(std::vector<std::string>{"a.cfg"}, list_names(dir.path()));
}

// A read that fails part way is not the end of the file: what came before
// it is read, and the file is not replaced with it.
TEST(ConfigFileRead, ReadFailurePartWayKeepsTheFile) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 200; ++i) content += "Key" + std::to_string(i) + "=value\n";
  write_file(dir.sub("a.cfg"), content);
  // The open, the first block of 1024 bytes, then the second block fails.
  FileSystem::InjectFault(3, 87);
  ConfigFile config = read_back(dir.sub("a.cfg"));
  FileSystem::InjectFault(0, 0);
  EXPECT_FALSE(config.complete());
  ASSERT_NE(nullptr, config.findValues(u"Key0"));
  EXPECT_EQ(nullptr, config.findValues(u"Key199"));
  set_value(config, u"ConfigurationTemplatesLocation", u"/new");
  EXPECT_EQ(1, write_code(dir.sub("a.cfg"), config));
  EXPECT_EQ(content, read_file(dir.sub("a.cfg")));
  EXPECT_EQ(std::vector<std::string>{"a.cfg"}, list_names(dir.path()));
}

// A FIFO, a device or a directory is no launcher file: reading it never
// waits (a FIFO without a writer once held the wizard for ever), and nothing
// replaces it.
TEST(ConfigFileRead, OnlyRegularFilesAreRead) {
  TempDir dir;
  ASSERT_EQ(0, mkfifo(dir.sub("fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir(dir.sub("dir").c_str(), 0755));
  const std::string paths[] = {dir.sub("fifo"), dir.sub("dir"), "/dev/null"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ConfigFile config;
    config.addValue(u"A", u"1");
    read_config_file(W(path), config);
    EXPECT_EQ("A=[1]", describe(config));
    EXPECT_FALSE(config.complete());
    EXPECT_EQ(1, write_code(path, config));
  }
  struct stat st;
  ASSERT_EQ(0, lstat(dir.sub("fifo").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(list_names(dir.sub("dir")).empty());
  // A missing file is no failure: the object stays complete.
  ConfigFile missing;
  read_config_file(W(dir.sub("missing.cfg")), missing);
  EXPECT_TRUE(missing.complete());
}

// A file of several names stays one file: the rename would give the other
// names the old text. It is rewritten in place, and a failure part way (a
// file-size limit) puts the old bytes back.
TEST(ConfigFileWrite, HardLinkedFileIsRewrittenInPlace) {
  TempDir dir;
  write_file(dir.sub("a.cfg"), kOld);
  ASSERT_EQ(0, link(dir.sub("a.cfg").c_str(), dir.sub("other.cfg").c_str()));
  ConfigFile config = read_back(dir.sub("a.cfg"));
  WideStringList list;
  list.push_back(u"/new");
  config.setValues(u"ConfigurationTemplatesLocation", list);
  ASSERT_EQ(0, write_code(dir.sub("a.cfg"), config));
  const std::string want = "ConfigurationTemplatesLocation=/new\nKeep=me\n";
  EXPECT_EQ(want, read_file(dir.sub("a.cfg")));
  EXPECT_EQ(want, read_file(dir.sub("other.cfg"))) << "every name sees the new text";
  EXPECT_EQ((std::vector<std::string>{"a.cfg", "other.cfg"}), list_names(dir.path()));

  // Shorter: cut to length.
  config.setValues(u"ConfigurationTemplatesLocation", WideStringList());
  ASSERT_EQ(0, write_code(dir.sub("a.cfg"), config));
  EXPECT_EQ("Keep=me\n", read_file(dir.sub("other.cfg")));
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

// A write that fails part way (a file-size limit) leaves the old file whole,
// through the rename and in place (a file of two names), and nothing else.
TEST(ConfigFileWrite, FailureMidwayKeepsOldFileWholeAndRemovesTemporary) {
  for (const bool twoNames : {false, true}) {
    SCOPED_TRACE(twoNames ? "in place" : "through the rename");
    TempDir dir;
    write_file(dir.sub("a.cfg"), kOld);
    std::vector<std::string> names = {"a.cfg"};
    if (twoNames) {
      ASSERT_EQ(0, link(dir.sub("a.cfg").c_str(), dir.sub("other.cfg").c_str()));
      names.push_back("other.cfg");
    }
    ConfigFile big = read_back(dir.sub("a.cfg"));
    WideStringList list;
    for (int i = 0; i < 400; ++i) list.push_back(u"/dir/" + string_ito(i, 10));
    big.setValues(u"ConfigurationTemplatesLocation", list);
    int code;
    {
      ScopedFileSizeLimit limit(64);
      ASSERT_TRUE(limit.set());
      code = write_code(dir.sub("a.cfg"), big);
    }
    EXPECT_EQ(2, code);
    for (const std::string& name : names) EXPECT_EQ(kOld, read_file(dir.sub(name))) << name;
    EXPECT_EQ(names, list_names(dir.path()));
    // and once the limit is gone the same write succeeds
    ASSERT_EQ(0, write_code(dir.sub("a.cfg"), big));
    EXPECT_EQ(400u,
              read_back(dir.sub("a.cfg")).findValues(u"ConfigurationTemplatesLocation")->size());
  }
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

TEST(ConfigFileWrite, LinkLoopFailsWithOne) {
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

TEST(ConfigFileWrite, PathThatCannotBeNarrowedFailsWithOne) {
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

// ---------------------------------------------------------------- streaming

namespace {

const std::string kOurKey = "ConfigurationTemplatesLocation";

int replace_values(const std::string& path, const std::vector<std::string>& values,
                   bool* changed = nullptr, ConfigWriteFailure* why = nullptr) {
  WideStringList list;
  for (const std::string& v : values) list.push_back(W(v));
  return replace_config_values(W(path), kConfigFileFieldTemplatesLocation, list, changed, why);
}

std::string values_of(const WideStringList& list) {
  std::string out;
  for (const WideString& v : list) out += "[" + N(v) + "]";
  return out;
}

}  // namespace

// Only our lines, spelled as the launcher spells the key, are rewritten; all
// other bytes come back as they were, wherever they stand.
TEST(ConfigFileStream, OurLinesReplacedEveryOtherByteKept) {
  const std::string longForeign = "Blob=" + std::string(200000, 'x');      // several blocks
  const std::string longHead = kOurKey + std::string(5000, 'y') + "=/no";  // no key of ours
  struct Case {
    const char* note;
    std::string before;
    std::vector<std::string> values;
    std::string want;
  };
  const Case cases[] = {
      {"in place, foreign CRLF, invalid bytes, NUL and a last line without a feed kept",
       "A=1\r\nB=\xff\xfe\n" + kOurKey + "=/old\nN=a" + std::string(1, '\0') + "b\nZ=9",
       {"/new", "/old"},
       "A=1\r\nB=\xff\xfe\n" + kOurKey + "=/new\n" + kOurKey + "=/old\nN=a" + std::string(1, '\0') +
           "b\nZ=9"},
      {"several lines of ours: the new ones where the first stood",
       kOurKey + "=/a\nX=1\n" + kOurKey + "=/b\n",
       {"/c"},
       kOurKey + "=/c\nX=1\n"},
      {"none of ours: appended, a feed first after an open last line",
       "X=1",
       {"/c"},
       "X=1\n" + kOurKey + "=/c\n"},
      {"empty file", "", {"/c"}, kOurKey + "=/c\n"},
      {"an empty list removes ours only",
       "configurationtemplateslocation=/v\n" + kOurKey + "=/a\nX=1\n",
       {},
       "configurationtemplateslocation=/v\nX=1\n"},
      {"case variants are another program's lines",
       "configurationtemplateslocation=/lower/case\n" + kOurKey +
           "=/old/a\nCONFIGURATIONTEMPLATESLOCATION=/u\n",
       {"/n", "/lower/case", "/old/a"},
       "configurationtemplateslocation=/lower/case\n" + kOurKey + "=/n\n" + kOurKey +
           "=/lower/case\n" + kOurKey + "=/old/a\nCONFIGURATIONTEMPLATESLOCATION=/u\n"},
      {"our key without '=' is ours; a longer key that begins like it is not",
       kOurKey + "\n" + longHead + "\n",
       {"/n"},
       kOurKey + "=/n\n" + longHead + "\n"},
      {"our last line without a feed",
       "X=1\n" + kOurKey + "=/a",
       {"/n"},
       "X=1\n" + kOurKey + "=/n\n"},
      {"lines longer than a block pass through",
       longForeign + "\n" + kOurKey + "=/a\n" + longForeign,
       {"/n"},
       longForeign + "\n" + kOurKey + "=/n\n" + longForeign},
      {"a blank line and '=' alone stay",
       "\n=\n" + kOurKey + "=/a\n\n",
       {"/n"},
       "\n=\n" + kOurKey + "=/n\n\n"},
  };
  TempDir dir;
  const std::string path = dir.sub("vornstart.cfg");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    write_file(path, c.before);
    bool changed = false;
    ASSERT_EQ(0, replace_values(path, c.values, &changed));
    EXPECT_EQ(c.want, read_file(path));
    EXPECT_EQ(c.want != c.before, changed);
    EXPECT_EQ(std::vector<std::string>{"vornstart.cfg"}, list_names(dir.path()));
  }
}

// The streaming reader finds what the whole-file reader finds in the file's
// lines of the key spelled exactly so (not in another program's case
// variants), however the file is laid out; a value longer than any path is
// left out.
TEST(ConfigFileStream, ValuesReadAsTheWholeFileReaderReadsThem) {
  std::mt19937 random(23);
  std::vector<std::string> contents = {
      "",
      "configurationtemplateslocation=/a\n" + kOurKey + "=/A\n" + kOurKey + "=/b\r\nX=1",
      kOurKey + "\n=\n" + kOurKey + "=\xff/c\n" + kOurKey + "=/d",
      "Blob=" + std::string(100000, '=') + "\n" + kOurKey + "=/e\n",
      kOurKey + "=/" + std::string(kLongestValue, 'v') + "\n" + kOurKey + "=/f\n" + kOurKey + "=/" +
          std::string(kLongestValue - 1, 'w'),
  };
  const char pieces[][40] = {"ConfigurationTemplatesLocation=",
                             "configurationTEMPLATESlocation=",
                             "/x",
                             "=",
                             "\n",
                             "\r\n",
                             "\xc3\xa9",
                             "\xff",
                             "Other=",
                             "/y/"};
  for (int i = 0; i < 200; ++i) {
    std::string text;
    const int count = static_cast<int>(random() % 30);
    for (int k = 0; k < count; ++k) text += pieces[random() % (sizeof pieces / sizeof pieces[0])];
    contents.push_back(text);
  }
  // The lines the streaming reader takes, for the whole-file reader.
  auto ours_only = [](const std::string& content) {
    std::string kept;
    for (size_t begin = 0; begin < content.size();) {
      const size_t feed = std::min(content.find('\n', begin), content.size());
      const std::string line = content.substr(begin, feed - begin);
      begin = feed + 1;
      const bool ours = line == kOurKey || line.compare(0, kOurKey.size() + 1, kOurKey + "=") == 0;
      if (ours && line.size() <= kOurKey.size() + 1 + kLongestValue) kept += line + "\n";
    }
    return kept;
  };
  TempDir dir;
  const std::string path = dir.sub("vornstart.cfg");
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.substr(0, 200));
    write_file(path, content);
    write_file(dir.sub("ours.cfg"), ours_only(content));
    const ConfigFile whole = read_back(dir.sub("ours.cfg"));
    const WideStringList* want = whole.findValues(kConfigFileFieldTemplatesLocation);
    WideStringList got;
    EXPECT_TRUE(read_config_values(W(path), kConfigFileFieldTemplatesLocation, got));
    EXPECT_EQ(want ? values_of(*want) : "", values_of(got));
  }
  WideStringList none;
  EXPECT_TRUE(
      read_config_values(W(dir.sub("missing.cfg")), kConfigFileFieldTemplatesLocation, none));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(read_config_values(W(dir.path()), kConfigFileFieldTemplatesLocation, none))
      << "a directory is no launcher file that was read whole";
}

// Runs that change nothing leave the file alone: the same inode, the same
// modification time (backups and file watchers see nothing).
TEST(ConfigFileStream, NothingToChangeLeavesInodeAndTime) {
  TempDir dir;
  const std::string path = dir.sub("vornstart.cfg");
  const std::string content = "A=1\n" + kOurKey + "=/n\n" + kOurKey + "=/o\nZ";
  write_file(path, content);
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), old, 0));
  struct stat before;
  ASSERT_EQ(0, stat(path.c_str(), &before));
  bool changed = true;
  ASSERT_EQ(0, replace_values(path, {"/n", "/o"}, &changed));
  EXPECT_FALSE(changed);
  struct stat after;
  ASSERT_EQ(0, stat(path.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtime, after.st_mtime);
  EXPECT_EQ(content, read_file(path));

  // One byte different: replaced.
  ASSERT_EQ(0, replace_values(path, {"/n", "/p"}, &changed));
  EXPECT_TRUE(changed);
  ASSERT_EQ(0, stat(path.c_str(), &after));
  EXPECT_NE(before.st_mtime, after.st_mtime);
}

// The replacement carries the extended attributes of the file it replaces
// (POSIX ACLs and security labels are extended attributes too).
TEST(ConfigFileStream, ExtendedAttributesAreKept) {
  TempDir dir;
  const std::string path = dir.sub("vornstart.cfg");
  write_file(path, kOurKey + "=/a\n");
  if (setxattr(path.c_str(), "user.vorn.note", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes here";
  }
  struct stat before;
  ASSERT_EQ(0, stat(path.c_str(), &before));
  ConfigWriteFailure why;
  ASSERT_EQ(0, replace_values(path, {"/b"}, nullptr, &why));
  struct stat after;
  ASSERT_EQ(0, stat(path.c_str(), &after));
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by a rename";
  char value[16] = {0};
  EXPECT_EQ(4, getxattr(path.c_str(), "user.vorn.note", value, sizeof value));
  EXPECT_EQ(std::string("kept"), std::string(value, 4));
  EXPECT_TRUE(why.lostAttributes.empty());
}

// A failure says where and why.
TEST(ConfigFileStream, FailureNamesThePathAndTheReason) {
  TempDir dir;
  ConfigWriteFailure why;
  ASSERT_EQ(0, mkdir(dir.sub("vornstart.cfg").c_str(), 0755));
  EXPECT_EQ(1, replace_values(dir.sub("vornstart.cfg"), {"/a"}, nullptr, &why));
  EXPECT_EQ(dir.sub("vornstart.cfg"), N(why.path));
  EXPECT_EQ(EISDIR, why.errnum);

  ConfigWriteFailure missing;
  EXPECT_EQ(1, replace_values(dir.sub("none/vornstart.cfg"), {"/a"}, nullptr, &missing));
  EXPECT_EQ(dir.sub("none"), N(missing.path));
  EXPECT_EQ(ENOENT, missing.errnum);
  EXPECT_FALSE(path_exists(dir.sub("none")));
}

// ---------------------------------------------------------------- the lock and the disk

namespace {

// The facade's writing operations, in order, with their paths and handle.
struct Seen {
  std::string operation;
  std::string path;
  std::string other;
  HANDLE handle;
};
std::vector<Seen> g_seen;

void see(const char* operation, const WideString* path, const WideString* other, HANDLE handle) {
  g_seen.push_back({operation, path ? N(*path) : "", other ? N(*other) : "", handle});
}

// The wait for the launcher file's lock, for one test; the default again
// afterwards.
struct ScopedLockWait {
  ScopedLockWait(int milliseconds, void (*waiting)()) {
    set_config_lock_wait(milliseconds, waiting);
  }
  ~ScopedLockWait() { set_config_lock_wait(LauncherLockWait().milliseconds, nullptr); }
};

std::mutex g_mutex;
std::condition_variable g_told;
bool g_waiting = false;
bool g_returned = false;

void tell(bool* what) {
  std::lock_guard<std::mutex> hold(g_mutex);
  *what = true;
  g_told.notify_all();
}
void note_waiting() { tell(&g_waiting); }

}  // namespace

// A power cut just after the new text took the file's place must find that
// text on the disk, not an empty file: the handle the text went through last
// is synced after its last write and, where a rename puts it in place,
// before the rename.
TEST(ConfigFileStream, TheNewTextIsOnTheDiskBeforeItTakesTheFilesPlace) {
  struct Case {
    const char* note;
    bool exists;
    bool secondName;
  };
  const Case cases[] = {
      {"an old file replaced by a rename", true, false},
      {"a new file renamed into place", false, false},
      {"a file of two names rewritten in place", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    TempDir dir;
    const std::string path = dir.sub("vornstart.cfg");
    if (c.exists) write_file(path, "A=1\n" + kOurKey + "=/old\n");
    if (c.secondName) {
      ASSERT_EQ(0, link(path.c_str(), dir.sub("other.cfg").c_str()));
    }
    g_seen.clear();
    FileSystem::SetOperationObserver(see);
    const int rc = replace_values(path, {"/new"});
    FileSystem::SetOperationObserver(nullptr);
    ASSERT_EQ(0, rc);
    EXPECT_EQ((c.exists ? "A=1\n" : "") + kOurKey + "=/new\n", read_file(path));
    const size_t none = static_cast<size_t>(-1);
    size_t lastWrite = none, rename = none;
    for (size_t i = 0; i < g_seen.size(); ++i) {
      if (g_seen[i].operation == "WriteFileAt") lastWrite = i;
      if (g_seen[i].operation == "RenameFile" && g_seen[i].other == path) rename = i;
    }
    ASSERT_NE(none, lastWrite);
    EXPECT_EQ(!c.secondName, rename != none);
    EXPECT_TRUE(rename == none || rename > lastWrite);
    bool synced = false;
    for (size_t i = lastWrite + 1; i < std::min(rename, g_seen.size()); ++i) {
      synced = synced || (g_seen[i].operation == "FlushFileBuffers" &&
                          g_seen[i].handle == g_seen[lastWrite].handle);
    }
    EXPECT_TRUE(synced) << "the new text was not synced before it took the file's place";
  }
}

// Another rewrite holds the file's lock all the time this one may wait: the
// file stays as it was, and the failure names it, busy (the run's exit 7).
TEST(ConfigFileStream, ALockHeldForAllOfTheWaitLeavesTheFileAndSaysItIsBusy) {
  typedef uint32_t (*Writer)(const std::string& path, bool* changed, ConfigWriteFailure* why);
  struct Case {
    const char* note;
    Writer write;
  };
  const Case cases[] = {
      {"a list replaced (replace_config_values)",
       [](const std::string& path, bool* changed, ConfigWriteFailure* why) {
         return static_cast<uint32_t>(replace_values(path, {"/new"}, changed, why));
       }},
      {"the installation's recording (write_tmplts_list)",
       [](const std::string& path, bool* changed, ConfigWriteFailure* why) {
         return write_tmplts_list(W(path), WideStringList(1, W("/new")), changed, why);
       }},
      {"the recording finished by a later start (record_template_dir)",
       [](const std::string& path, bool* changed, ConfigWriteFailure* why) {
         return record_template_dir(W(path), W("/new"), changed, why);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    TempDir dir;
    const std::string path = dir.sub("vornstart.cfg");
    const std::string before = "A=1\n" + kOurKey + "=/old\n";
    write_file(path, before);
    LauncherFileLock other;
    ASSERT_EQ(0, other.acquire(dir.path(), "vornstart.cfg", LauncherLockWait()));
    {
      ScopedLockWait noWait(0, nullptr);
      ConfigWriteFailure why;
      bool changed = true;
      EXPECT_EQ(2u, c.write(path, &changed, &why));
      EXPECT_FALSE(changed);
      EXPECT_EQ(path, N(why.path));
      EXPECT_EQ(EBUSY, why.errnum);
    }
    EXPECT_EQ(before, read_file(path));
    EXPECT_EQ(std::vector<std::string>{"vornstart.cfg"}, list_names(dir.path()));
    other.release();
    bool changed = false;
    EXPECT_EQ(0u, c.write(path, &changed, nullptr));
    EXPECT_TRUE(changed);
    EXPECT_NE(std::string::npos, read_file(path).find(kOurKey + "=/new\n"));
  }
}

// A rewrite that finds the lock held waits for it, and goes on once the
// holder lets go.
TEST(ConfigFileStream, ARewriteWaitsForTheLockAndGoesOnWhenItIsLetGo) {
  TempDir dir;
  const std::string path = dir.sub("vornstart.cfg");
  write_file(path, "A=1\n" + kOurKey + "=/old\n");
  LauncherFileLock other;
  ASSERT_EQ(0, other.acquire(dir.path(), "vornstart.cfg", LauncherLockWait()));
  ScopedLockWait wait(10 * 60 * 1000, note_waiting);
  g_waiting = g_returned = false;
  int rc = -1;
  std::thread writer([&] {
    rc = replace_values(path, {"/new"});
    tell(&g_returned);
  });
  {
    std::unique_lock<std::mutex> hold(g_mutex);
    g_told.wait(hold, [] { return g_waiting || g_returned; });
    EXPECT_TRUE(g_waiting);
    EXPECT_FALSE(g_returned) << "wrote while another held the lock";
  }
  EXPECT_EQ("A=1\n" + kOurKey + "=/old\n", read_file(path)) << "changed before it had the lock";
  other.release();
  writer.join();
  EXPECT_EQ(0, rc);
  EXPECT_EQ("A=1\n" + kOurKey + "=/new\n", read_file(path));
}
