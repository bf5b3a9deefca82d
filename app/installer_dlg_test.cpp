// The window's decisions that need no display: document choice, template
// directory clean-up, the space test, and starting the desktop opener.
#include "app/installer_dlg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

typedef std::vector<KitDescription, nuke::Allocator<KitDescription> > Descriptions;

// The product and vendor are fixed fillers, since the choice under test depends on language and
// document alone.
KitDescription desc(const char* language, const char* document) {
  KitDescription d;
  d.m_language = widen_lib(language);
  d.m_product = u"P";
  d.m_vendor = u"V";
  d.m_document = widen_lib(document);
  return d;
}

TEST(ChooseDescriptionDocument, Table) {
  struct Case {
    Descriptions descriptions;
    const char* language;
    const char* want;
    const char* note;
  };
  const Case cases[] = {
      {{desc("en", "\\docs\\readme.htm")}, "en", "\\docs\\readme.htm", "own language"},
      {{desc("de", ""), desc("en", "en.htm")}, "de", "en.htm", "empty own document: English"},
      {{desc("ru", "ru.htm")}, "de", "", "no own and no English description"},
      {{desc("EN", "upper.htm")}, "en", "upper.htm", "language compared without case"},
      {{desc("de", "de1.htm"), desc("de", "de2.htm")}, "de", "de1.htm", "first one wins"},
      {{desc("de", ""), desc("de", "de2.htm"), desc("en", "en.htm")}, "de", "en.htm",
       "only the first own description counts"},
      {{desc("en", ""), desc("en", "second.htm")}, "de", "", "first English, even if empty"},
      {{}, "en", "", "no descriptions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(narrow_lib(choose_description_document(c.descriptions, widen_lib(c.language))),
              c.want);
  }
}

TEST(CleanTemplateDir, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"/home/u/t/", "/home/u/t/"},
      {"http://host/t", ""},
      {"/x/https://y", ""},
      {"ftp://h/t", ""},
      {"file:///home/u/t", "/home/u/t"},
      {"file:///a/file://b", "/a/file://b"},
      {"/home/u/\nt\r/", "/home/u/t/"},
      {"\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(narrow_lib(clean_template_dir(widen_lib(c.in))), c.want);
  }
}

// The need is three times the kit size and the limit is inclusive: 300000000 bytes just suffice
// for a kit of 100000000. For 1431655766 the product is 4294967298, which 32 bits would reduce to
// 2.
TEST(HasEnoughSpace, SixtyFourBits) {
  EXPECT_TRUE(has_enough_space(100000000u, 300000000u));
  EXPECT_FALSE(has_enough_space(100000000u, 299999999u));
  // Three times this size wraps in 32 bits to a tiny number.
  EXPECT_FALSE(has_enough_space(1431655766u, 4000000000u));
  EXPECT_TRUE(has_enough_space(0, 0));
}

TEST(FreeTempSpace, NotCappedAtThirtyTwoBits) {
  TempDir dir;
  // Points the temporary directory at the one statvfs reads here, so both figures describe the
  // same volume.
  ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
  struct statvfs volume;
  ASSERT_EQ(statvfs(dir.path().c_str(), &volume), 0);
  // f_bfree counts units of f_frsize. The cast comes before the multiplication, so the product is
  // formed in 64 bits.
  const uint64_t before = static_cast<uint64_t>(volume.f_frsize) * volume.f_bfree;
  uint64_t got = 0;
  const uint32_t rc = free_temp_space(&got);
  ASSERT_EQ(statvfs(dir.path().c_str(), &volume), 0);
  const uint64_t after = static_cast<uint64_t>(volume.f_frsize) * volume.f_bfree;
  ASSERT_EQ(rc, 0u);
  // Below this limit a capped and an uncapped figure are equal, so the comparison would prove
  // nothing.
  if (before <= 0xFFFFFFFFull) GTEST_SKIP() << "the temporary file system has under 4 GiB free";
  // Other processes write meanwhile: the figure lies between the two readings.
  EXPECT_GE(got, std::min(before, after) - (64u << 20));
  // The 64 MiB of slack on each side allows for free space that moved beyond both readings in
  // between.
  EXPECT_LE(got, std::max(before, after) + (64u << 20));
}

// A stand-in opener on PATH that records its arguments, one per line.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    const std::string oldPath = path != nullptr ? path : "";
    mkdir(m_dir.sub("bin").c_str(), 0755);
    // Each argument is appended as its own line, so a path split in two would show. The stderr
    // noise and exit status 3 imitate an opener that started but failed, which must still count as
    // success.
    write_file(m_dir.sub("bin/xdg-open"),
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + m_dir.sub("args") +
                   "\"; done\necho noise >&2\nexit 3\n");
    // A PATH search passes over a file without execute permission and could reach a real opener
    // further on.
    chmod(m_dir.sub("bin/xdg-open").c_str(), 0755);
    m_path.emplace("PATH", (m_dir.sub("bin") + ":" + oldPath).c_str());
  }
  void TearDown() override { m_path.reset(); }

  TempDir m_dir;
  // Optional because the new PATH can be set only in SetUp, once the directory and script exist.
  std::optional<ScopedEnv> m_path;
};

TEST_F(OpenerTest, OneLiteralArgumentAndWaits) {
  // A shell would split this name at the space and the semicolon and run the touch. The document
  // itself is never created, as the script only records its name.
  const std::string doc = m_dir.sub("a dir/$(touch x); 'q'.htm");
  ASSERT_TRUE(open_with_desktop(widen_lib(doc)));
  // Waited for: the record is complete when the call returns.
  EXPECT_EQ(read_file(m_dir.sub("args")), doc + "\n");
}

TEST_F(OpenerTest, RelativePathCannotReadAsAnOption) {
  // The "./" put in front names the same file but hides the leading dashes.
  ASSERT_TRUE(open_with_desktop(u"--help/readme.htm"));
  EXPECT_EQ(read_file(m_dir.sub("args")), "./--help/readme.htm\n");
}

}  // namespace
