// The template directory's spellings from what was typed or proposed, the
// one rule for its final "/", and its identity for the lock through a link.
#include "platform/template_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/paths.h"
#include "tests/support/temp_dir.h"

namespace {

// Narrowed to bytes, the results compare with plain literals, and a failed expectation prints as
// readable text.
std::string N(const WideString& w) { return narrow_lib(w); }

// Every row goes through typed() alone, which resolves nothing on disk, so none of these paths has
// to exist. The columns part two rules: shown keeps the user's own separators and dots, while root
// drops them and ends in exactly one "/".
TEST(TemplateDirTest, EverySpellingOfOneValue) {
  struct Case {
    const char* typed;
    const char* shown;
    const char* root;
    const char* recorded;
    const char* shownWith;
    const char* shownWithout;
    const char* note;
  } cases[] = {
      {"/home/u/t", "/home/u/t", "/home/u/t/", "/home/u/t", "/home/u/t/", "/home/u/t",
       "absolute, no separator"},
      {"/home/u/t/", "/home/u/t/", "/home/u/t/", "/home/u/t", "/home/u/t/", "/home/u/t",
       "a trailing separator"},
      {"/home/u/t///", "/home/u/t///", "/home/u/t/", "/home/u/t", "/home/u/t///", "/home/u/t",
       "repeated trailing separators: one in the root"},
      {"/home//u/./t", "/home//u/./t", "/home/u/t/", "/home/u/t", "/home//u/./t/", "/home//u/./t",
       "repeated separators and . inside"},
      {"/home/u/t\\", "/home/u/t/", "/home/u/t/", "/home/u/t", "/home/u/t/", "/home/u/t",
       "a backslash is a separator"},
      {"/", "/", "/", "/", "/", "/", "the root keeps its one separator"},
      {"//", "//", "/", "/", "//", "/", "the root, twice"},
      {"rel", "/cwd/rel", "/cwd/rel/", "/cwd/rel", "/cwd/rel/", "/cwd/rel",
       "relative: from the working directory"},
      {"./rel/../x", "/cwd/rel/../x", "/cwd/rel/../x/", "/cwd/rel/../x", "/cwd/rel/../x/",
       "/cwd/rel/../x", ".. stays: the text is not resolved"},
      {"~/t", "/home/ann/t", "/home/ann/t/", "/home/ann/t", "/home/ann/t/", "/home/ann/t",
       "the home directory"},
      {"/no/such/tail", "/no/such/tail", "/no/such/tail/", "/no/such/tail", "/no/such/tail/",
       "/no/such/tail", "a tail that does not exist is spelt as any other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // The fixed home and working directory make the rows independent of the machine. For "~/t" the
    // user part between "~" and "/" is empty, so the home given here is joined with "t";
    // "./rel/../x" loses its "./" and is joined to /cwd.
    const TemplateDir dir = TemplateDir::typed(widen_lib(c.typed), u"/home/ann", u"/cwd");
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(N(dir.shown()), c.shown);
    EXPECT_EQ(N(dir.root()), c.root);
    EXPECT_EQ(N(dir.recorded()), c.recorded);
    EXPECT_EQ(N(dir.shownWithSeparator()), c.shownWith);
    EXPECT_EQ(N(dir.shownWithoutSeparator()), c.shownWithout);
  }
}

// Each way to end up without a directory must give the same empty value: nothing or blanks typed,
// a relative path with no working directory, a web address, and a path that absolute() refuses.
TEST(TemplateDirTest, NoDirectoryHasNoSpelling) {
  const TemplateDir none[] = {
      TemplateDir(),
      TemplateDir::typed(u"", u"/h", u"/w"),
      TemplateDir::typed(u"  ", u"/h", u"/w"),
      TemplateDir::typed(u"rel", u"/h", u""),
      TemplateDir::proposed(u"http://host/t", u"/w"),
      TemplateDir::proposed(u"rel", u""),
      TemplateDir::absolute(u"rel"),
      TemplateDir::absolute(u""),
  };
  for (const TemplateDir& dir : none) {
    EXPECT_TRUE(dir.empty());
    EXPECT_EQ(N(dir.shown()), "");
    EXPECT_EQ(N(dir.root()), "");
    // Adding a separator must leave empty text empty, or no directory would read as "/".
    EXPECT_EQ(N(dir.shownWithSeparator()), "");
  }
}

TEST(TemplateDirTest, ProposedAndAbsoluteFollowTheSameRule) {
  EXPECT_EQ(N(TemplateDir::proposed(u"file:///home/u/t\\", u"/w").root()), "/home/u/t/");
  EXPECT_EQ(N(TemplateDir::proposed(u"t", u"/w/").shown()), "/w/t") << "relative to the cwd";
  EXPECT_EQ(N(TemplateDir::proposed(u"~/t", u"/w").shown()), "/w/~/t") << "no home expanded";
  // absolute() hands the text on as it is; the doubled "/" and the "." go only when the root is
  // built.
  EXPECT_EQ(N(TemplateDir::absolute(u"/a//b/./").root()), "/a/b/");
}

// The two helpers are not mirror images: one adds a "/" only where none ends the text, so "/a//"
// stays, and the other strips all of them but keeps a lone "/".
TEST(TrailingSlash, Table) {
  struct Case {
    const char* path;
    const char* with;
    const char* without;
  } cases[] = {
      {"/a", "/a/", "/a"}, {"/a/", "/a/", "/a"}, {"/a//", "/a//", "/a"}, {"/", "/", "/"},
      {"//", "//", "/"},   {"", "", ""},         {"a", "a/", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(N(with_trailing_slash(widen_lib(c.path))), c.with);
    EXPECT_EQ(N(without_trailing_slash(widen_lib(c.path))), c.without);
  }
}

// The lock names the directory, not its spelling: a path through a link, a
// missing tail and the separators all come to the real path.
TEST(TemplateDirTest, LockKeyIsTheRealPathThroughALink) {
  TempDir tmp;
  // The temporary directory may itself lie behind a link, so the expected keys are built on its
  // resolved path. realpath allocates the result, which is copied before it is freed.
  char* real = realpath(tmp.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string base = real;
  free(real);
  ASSERT_EQ(0, mkdir((base + "/real").c_str(), 0755));
  ASSERT_EQ(0, symlink((base + "/real").c_str(), (base + "/link").c_str()));
  struct Case {
    std::string path;
    std::string key;
    const char* note;
  } cases[] = {
      {base + "/real", base + "/real", "an existing directory"},
      {base + "/real/", base + "/real", "its trailing separator"},
      {base + "/link", base + "/real", "a link to it"},
      {base + "/link//new/./tail/", base + "/real/new/tail", "a missing tail through the link"},
      {base + "/real/../real/x", base + "/real/x", ".. resolved where the path exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // For "link//new/./tail/" the lookup climbs from link/new/tail to link, the nearest path that
    // exists, which resolves to real; the "/new/tail" gathered on the way is then appended.
    EXPECT_EQ(N(TemplateDir::absolute(widen_lib(c.path)).lockKey()), c.key);
  }
  EXPECT_EQ(N(TemplateDir::absolute(u"/").lockKey()), "/");
}

}  // namespace
