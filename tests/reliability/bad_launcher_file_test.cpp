// Launcher files that other programs and people have left in odd shapes: a
// byte-order mark, carriage returns, NUL bytes, bytes that are not UTF-8, a
// UTF-16 file, 100 000 lines, a read-only file, a directory in its place. The
// wizard reads the template list from the per-user file before its window
// appears and, after a successful installation, puts the installed directory
// in front and writes the file back; a file it cannot write is left alone and
// costs the installation nothing. Each case: what the list reads as, and the
// exact bytes of the file afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_config/config_locations.h"
#include "launcher_config/starter.h"
#include "tests/reliability/reliability_support.h"

namespace {

struct Recorded {
  std::vector<std::string> listed;  // the template list as read before the window
  int code = 0;                     // the code writing the list answered
};

class BadLauncherFile : public Scene {
 protected:
  void SetUp() override {
    Scene::SetUp();
    m_cfgDir = m_home + "/.Vorn/vornstart";
    m_cfg = m_cfgDir + "/vornstart.cfg";
    ASSERT_EQ(0, mkdir((m_home + "/.Vorn").c_str(), 0755));
    ASSERT_EQ(0, mkdir(m_cfgDir.c_str(), 0755));
    ASSERT_EQ(m_cfg, narrow_lib(get_local_config_file_path()));
  }

  // The wizard around a successful installation into m_root.
  Recorded installAndRecord() {
    Recorded r;
    WideStringList list;
    get_tmplts_list(list, true, false);
    for (const WideString& entry : list) r.listed.push_back(narrow_lib(entry));
    Outcome o = attemptFiles(scene_files(), m_root);
    EXPECT_EQ(seen_name(Seen::kSuccess), std::string(seen_name(o.seen)));
    list.insert(list.begin(), widen_lib(m_root));
    r.code = static_cast<int>(set_tmplts_list(list, false));
    return r;
  }

  // Only the launcher file in its directory: no temporary file left over.
  void expectOnlyTheFile(const std::string& what) {
    EXPECT_EQ(std::vector<std::string>{"vornstart.cfg"}, list_names(m_cfgDir)) << what;
    expectTmpEmpty(what);
  }

  std::string line(const std::string& dir) const {
    return "ConfigurationTemplatesLocation=" + dir + "\n";
  }

  std::string m_cfgDir;
  std::string m_cfg;
};

TEST_F(BadLauncherFile, OddBytesReadAndWrittenBack) {
  static const char kNulBytes[] = "Other=va\0lue\nConfigurationTemplatesLocation=/ol\0d/a\n";
  const std::string kWithNul(kNulBytes, sizeof kNulBytes - 1);
  const std::string utf16 = [] {
    const std::u16string text = u"\uFEFFConfigurationTemplatesLocation=/old/a\nOther=1\n";
    std::string bytes;
    for (char16_t unit : text) {
      bytes += static_cast<char>(unit & 0xFF);
      bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
  }();
  struct Case {
    std::string before;
    std::vector<std::string> listed;
    std::string after;  // "%N" is the line of the installed directory
    const char* note;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF" "ConfigurationTemplatesLocation=/old/a\nOther=1\n", {},
       "\xEF\xBB\xBF" "ConfigurationTemplatesLocation=/old/a\nOther=1\n%N",
       "BOM: the first key is another key, kept as it was"},
      {"ConfigurationTemplatesLocation=/old/a\r\nOther=1\r\n", {"/old/a\r"},
       "%NConfigurationTemplatesLocation=/old/a\r\nOther=1\r\n",
       "CRLF: carriage returns are part of the values and stay"},
      {kWithNul, {"/old/a"},
       std::string("Other=va\0lue\n", 13) + "%NConfigurationTemplatesLocation=/old/a\n",
       "NUL bytes stay in other lines, our line is written anew without them"},
      {"Other=caf\xE9 cr\xE8me\nConfigurationTemplatesLocation=/old/\xFF" "a\n\xC3(=x\n", {"/old/a"},
       "Other=caf\xE9 cr\xE8me\n%NConfigurationTemplatesLocation=/old/a\n\xC3(=x\n",
       "bytes that are not UTF-8 stay in other lines, our line is written anew"},
      {utf16, {}, utf16 + "\n%N",
       "UTF-16 with its mark: its bytes are not the key as the launcher spells it: another "
       "key's line, kept byte for byte, its value none of ours; ours appended"},
      {"ConfigurationTemplatesLocation=\\old\\a\nconfigurationtemplateslocation=/OLD/A/\n", {"/old/a"},
       "%NConfigurationTemplatesLocation=/old/a\nconfigurationtemplateslocation=/OLD/A/\n",
       "backslashes and repeats weeded from our lines; a case variant is another program's "
       "line and stays byte for byte"},
      {"", {}, "%N", "an empty file"},
      {"\n\n=\n\n", {}, "\n\n=\n\n%N", "only blank lines and a lone = stay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    write_file(m_cfg, c.before);
    Recorded r = installAndRecord();
    EXPECT_EQ(c.listed, r.listed);
    EXPECT_EQ(0, r.code);
    std::string want = c.after;
    want.replace(want.find("%N"), 2, line(m_root));
    EXPECT_EQ(want, read_file(m_cfg));
    expectOnlyTheFile(c.note);
    // Back to the scene for the next case: the same kit installs again only
    // over older files, so the template directory is filled anew.
    remove_tree(m_root);
    ASSERT_EQ(0, mkdir(m_root.c_str(), 0755));
    fillTemplateDir(m_root);
  }
}

TEST_F(BadLauncherFile, HundredThousandLines) {
  std::string otherKeys, manyDirs;
  std::vector<std::string> dirs;
  for (int i = 0; i < 100000; ++i) {
    otherKeys += "Key" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
    dirs.push_back("/old/t" + std::to_string(i));
    manyDirs += line(dirs.back());
  }
  {
    SCOPED_TRACE("100 000 other keys");
    write_file(m_cfg, otherKeys + line("/old/a"));
    Recorded r = installAndRecord();
    EXPECT_EQ(std::vector<std::string>{"/old/a"}, r.listed);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(otherKeys + line(m_root) + line("/old/a"), read_file(m_cfg));
    expectOnlyTheFile("100 000 other keys");
  }
  remove_tree(m_root);
  ASSERT_EQ(0, mkdir(m_root.c_str(), 0755));
  fillTemplateDir(m_root);
  {
    SCOPED_TRACE("100 000 template directories");
    write_file(m_cfg, manyDirs);
    Recorded r = installAndRecord();
    EXPECT_EQ(dirs, r.listed);
    EXPECT_EQ(line(m_root) + manyDirs, read_file(m_cfg));
    expectOnlyTheFile("100 000 template directories");
  }
}

// A file the user may not write: the installation succeeds all the same and
// the file stays as it was.
TEST_F(BadLauncherFile, ReadOnlyFile) {
  const std::string before = line("/old/a") + "Other=1\n";
  write_file(m_cfg, before);
  as_ordinary_user(m_dir.path(), [&] {
    ASSERT_EQ(0, chmod(m_cfg.c_str(), 0444));
    Recorded r = installAndRecord();
    EXPECT_EQ(std::vector<std::string>{"/old/a"}, r.listed);
    EXPECT_EQ(1, r.code);
    EXPECT_EQ(before, read_file(m_cfg));
    expectOnlyTheFile("read-only file");
    chmod(m_cfg.c_str(), 0644);
  });
}

// The same on a read-only file system, which binds root too.
TEST_F(BadLauncherFile, ReadOnlyFileSystem) {
  if (!mount_tmpfs(m_cfgDir, 1 << 20)) GTEST_SKIP() << "no file system can be mounted here";
  const std::string before = line("/old/a") + "Other=1\n";
  write_file(m_cfg, before);
  ASSERT_TRUE(remount(m_cfgDir, true));
  Recorded r = installAndRecord();
  EXPECT_EQ(std::vector<std::string>{"/old/a"}, r.listed);
  EXPECT_NE(0, r.code);
  EXPECT_EQ(before, read_file(m_cfg));
  expectOnlyTheFile("read-only file system");
  unmount(m_cfgDir);
}

// A directory where the file should be: it reads as empty and is not replaced.
TEST_F(BadLauncherFile, DirectoryInPlaceOfTheFile) {
  ASSERT_EQ(0, mkdir(m_cfg.c_str(), 0755));
  write_file(m_cfg + "/inside", "untouched");
  Recorded r = installAndRecord();
  EXPECT_TRUE(r.listed.empty());
  EXPECT_EQ(1, r.code);
  EXPECT_EQ(std::vector<std::string>{"inside"}, list_names(m_cfg));
  EXPECT_EQ("untouched", read_file(m_cfg + "/inside"));
  expectOnlyTheFile("a directory in place of the file");
}

}  // namespace
