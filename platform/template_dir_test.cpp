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

// Builds TemplateDir values from text and compares their accessors with expected paths, first on
// paths that are only text and then on real directories and links made in a temporary directory.
// Wide results pass through N so that failures print as ordinary strings; a text that cannot be
// narrowed comes back empty and so fails wherever a path is expected. The tests share no state:
// each builds its own table, and those that touch the disk make their own TempDir and take its
// real path before they build expected values from it.
std::string N(const WideString& w) { return narrow_lib(w); }

// The path with every link resolved; empty when it cannot be.
std::string real_path(const std::string& path) {
  // With a null second argument realpath allocates the result itself, so it must be copied before
  // free and released here.
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::string();
  const std::string resolved = real;
  free(real);
  return resolved;
}

TEST(TemplateDirTest, EverySpellingOfOneValue) {
  struct Case {
    const char* typed;
    // Keeps the separators and dots inside as typed, but turns a backslash into "/" and puts the
    // home or working directory in front; a leading "./" goes.
    const char* shown;
    // The cleaned form with exactly one final "/": "/home//u/./t" gives "/home/u/t/". A ".." is
    // left standing.
    const char* root;
    // The root without its final "/", except that "/" itself stays "/".
    const char* recorded;
    // Adds a "/" only where none ends the text, so "/home/u/t///" keeps all three.
    const char* shownWith;
    // Drops every final separator, yet never the last one of the root: "//" gives "/".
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
    const TemplateDir dir = TemplateDir::typed(widen_lib(c.typed), u"/home/ann", u"/cwd");
    // An ASSERT leaves the whole test, so an empty value in one row also skips the rows after it.
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(N(dir.shown()), c.shown);
    EXPECT_EQ(N(dir.root()), c.root);
    EXPECT_EQ(N(dir.recorded()), c.recorded);
    EXPECT_EQ(N(dir.shownWithSeparator()), c.shownWith);
    EXPECT_EQ(N(dir.shownWithoutSeparator()), c.shownWithout);
  }
}

TEST(TemplateDirTest, NoDirectoryHasNoSpelling) {
  // The ways to end up with no directory: nothing or only blanks given, a relative path with no
  // working directory to start from, a URL that is not file:, and a relative path where an
  // absolute one is required.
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
    // Must stay empty: a "/" added to nothing would name the file system's root.
    EXPECT_EQ(N(dir.shownWithSeparator()), "");
  }
}

TEST(TemplateDirTest, ProposedAndAbsoluteFollowTheSameRule) {
  EXPECT_EQ(N(TemplateDir::proposed(u"file:///home/u/t\\", u"/w").root()), "/home/u/t/");
  // The working directory already ends in "/", so joining must not add a second one.
  EXPECT_EQ(N(TemplateDir::proposed(u"t", u"/w/").shown()), "/w/t") << "relative to the cwd";
  EXPECT_EQ(N(TemplateDir::proposed(u"~/t", u"/w").shown()), "/w/~/t") << "no home expanded";
  EXPECT_EQ(N(TemplateDir::absolute(u"/a//b/./").root()), "/a/b/");
}

// Neither function cleans the inside of a path, and empty text stays empty both ways instead of
// turning into "/".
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

// Every spelling of one directory resolves to its real path: through a link,
// a missing tail and the separators.
TEST(TemplateDirTest, ResolvedIsTheRealPathThroughALink) {
  TempDir tmp;
  // The temporary directory may itself lie behind a link; expected keys built from its unresolved
  // path would then never match.
  const std::string base = real_path(tmp.path());
  // With an empty base the calls below would work on "/real" and "/link" at the file system's
  // root.
  ASSERT_FALSE(base.empty());
  ASSERT_EQ(0, mkdir((base + "/real").c_str(), 0755));
  ASSERT_EQ(0, symlink((base + "/real").c_str(), (base + "/link").c_str()));
  struct Case {
    std::string path;
    // Compared with recorded(), hence without a final "/". For "/link//new/./tail/" the link
    // becomes "/real", and the missing "new/tail" is appended cleaned.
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
    EXPECT_EQ(N(TemplateDir::absolute(widen_lib(c.path)).resolved().recorded()), c.key);
  }
  // The root is the one directory whose recorded form ends in a separator.
  EXPECT_EQ(N(TemplateDir::absolute(u"/").resolved().recorded()), "/");
}

// The spellings of a template directory, resolved once: ".." and "."
// components, links (also one whose ".." leads elsewhere, as the kernel
// follows it), and ".." after a level that does not exist, which can only
// mean that level's parent. Every spelling comes out as one path with one
// final "/", and the spelling given stays for the checks of links.
TEST(TemplateDirTest, EverySpellingResolvesToOneDirectory) {
  TempDir tmp;
  const std::string b = real_path(tmp.path());
  ASSERT_FALSE(b.empty());
  // Parents come before their children, as mkdir makes one level only.
  for (const char* d : {"/base", "/base/t", "/base/t/sub", "/elsewhere", "/elsewhere/x"}) {
    ASSERT_EQ(0, mkdir((b + d).c_str(), 0755)) << d;
  }
  ASSERT_EQ(0, symlink((b + "/base").c_str(), (b + "/alias").c_str()));
  // Tells following a link from cutting text: "/base/jump/.." is "/elsewhere", the parent of the
  // target, where dropping "jump/.." as text would give "/base".
  ASSERT_EQ(0, symlink((b + "/elsewhere/x").c_str(), (b + "/base/jump").c_str()));
  // A relative target is read from the directory that holds the link, so this leads to "/base/t".
  ASSERT_EQ(0, symlink("t", (b + "/base/rel").c_str()));
  // The target is never made, so the link exists but cannot be followed.
  ASSERT_EQ(0, symlink((b + "/nowhere").c_str(), (b + "/base/dangling").c_str()));
  ASSERT_EQ(0, symlink((b + "/base/loop").c_str(), (b + "/base/loop").c_str()));
  write_file(b + "/base/file", "");
  struct Case {
    // Both paths are relative to the temporary directory; b is put in front when they are used.
    std::string given;
    std::string root;
    const char* note;
  } cases[] = {
      {"/base/t", "/base/t/", "plain"},
      {"/base/t/", "/base/t/", "a final /"},
      {"/base//./t/.", "/base/t/", ". and repeated /"},
      {"/base/nx/../t", "/base/t/", ".. after a missing level: nx is not made"},
      {"/base/nx/ny/../../t", "/base/t/", "two missing levels and two .."},
      {"/base/t/sub/..", "/base/t/", ".. of an existing level"},
      {"/base/t/nsub/..", "/base/t/", ".. of a missing level below the directory"},
      {"/alias/t", "/base/t/", "through a link to the base"},
      {"/alias/nx/../t/", "/base/t/", "a link, then .. after a missing level"},
      {"/base/rel", "/base/t/", "a relative link"},
      {"/base/jump/..", "/elsewhere/", "a link's .. is its target's parent, as the kernel has it"},
      {"/base/new", "/base/new/", "a directory still to be made"},
      {"/base/new/deeper/", "/base/new/deeper/", "two levels to be made"},
      {"/alias/new/../newer", "/base/newer/", "to be made, through a link, after a missing level"},
      {"/base/../base/t", "/base/t/", ".. of an existing level, then back"},
      {"/base/dangling/t", "/base/dangling/t/", "a link that leads nowhere stays (the run stops)"},
      {"/base/loop/t", "/base/loop/t/", "a link to itself stays (the run stops)"},
      {"/base/file/t", "/base/file/t/", "below a file (the run stops)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const TemplateDir given = TemplateDir::absolute(widen_lib(b + c.given));
    const TemplateDir dir = given.resolved();
    EXPECT_TRUE(dir.isResolved());
    EXPECT_EQ(b + c.root, N(dir.root()));
    EXPECT_EQ(N(without_trailing_slash(widen_lib(b + c.root))), N(dir.recorded()));
    // The resolved value still shows a final "/" only where the given text ended in one:
    // "/base/t/" shows it, "/base//./t/." does not.
    EXPECT_EQ(N(dir.recorded()) + (c.given.back() == '/' ? "/" : ""), N(dir.shown()));
    EXPECT_EQ(b + c.given, N(dir.asGiven()));
    // Resolving a resolved value must change nothing.
    EXPECT_EQ(N(dir.root()), N(dir.resolved().root())) << "resolved once";
  }
  // Resolving only works out a path; the missing levels named in the rows must not have been
  // created on the way.
  EXPECT_FALSE(path_exists(b + "/base/nx"));
  EXPECT_FALSE(path_exists(b + "/base/new"));
  EXPECT_TRUE(TemplateDir().resolved().empty());
}

}  // namespace
