// Normalising a typed template directory: a table over home, relative,
// blank and absolute forms.
#include "launcher_config/target_path.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_env.h"

namespace {

const bool g_utf8 = use_utf8_locale();

// Copies the code units as they are, without conversion, so the comparison does not depend on the
// locale.
std::u16string U(const WideString& w) { return std::u16string(w.begin(), w.end()); }

TEST(TargetPath, NormalizesTypedPaths) {
  struct Case {
    const char16_t* typed;
    const char16_t* want;
    const char* note;
  } cases[] = {
      {u"", u"", "nothing typed"},
      {u"   ", u"", "three blanks are no path"},
      {u" \t ", u"", "tabs are blanks too"},
      {u"~", u"/home/ann", "home alone"},
      {u"~/", u"/home/ann", "home with a separator"},
      {u"~/templates", u"/home/ann/templates", "under home"},
      {u"~\\templates\\x", u"/home/ann/templates/x", "backslashes are separators"},
      {u"rel/templates", u"/work/dir/rel/templates", "relative to the working directory"},
      {u"./rel", u"/work/dir/rel", "a leading ./ goes"},
      {u".//./rel/", u"/work/dir/rel/", "repeated ./ and doubled separators after it go"},
      {u".", u"/work/dir", "the working directory itself"},
      {u"../up", u"/work/dir/../up", "parents stay: the path is not resolved"},
      {u"a~b", u"/work/dir/a~b", "a ~ inside a name is a letter"},
      {u"~no-such-user-vorn/x", u"/work/dir/~no-such-user-vorn/x",
       "an unknown user: an ordinary relative name"},
      {u"/data/t//", u"/data/t//", "absolute paths stay as they are"},
      {u"  /data/t", u"/work/dir/  /data/t", "leading blanks belong to the name"},
      {u"/", u"/", "the root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // Home and working directory are passed in, so the rows do not depend on who runs the test or
    // where. For ".//./rel/" the leading "./", the extra "/" and the next "./" go, which leaves
    // "rel/" with its final separator. "  /data/t" starts with a blank and not with "/", so it
    // counts as relative.
    EXPECT_EQ(U(TemplateDir::typed(c.typed, u"/home/ann", u"/work/dir").shown()), U(c.want));
  }
}

TEST(TargetPath, WithoutHomeOrWorkingDirectoryNothingIsGuessed) {
  // An empty home gives an empty result even though a working directory is known: "~/t" must not
  // turn into "/w/~/t". An absolute path needs neither of the two.
  EXPECT_EQ(U(TemplateDir::typed(u"~/t", u"", u"/w").shown()), u"");
  EXPECT_EQ(U(TemplateDir::typed(u"rel", u"/h", u"").shown()), u"");
  EXPECT_EQ(U(TemplateDir::typed(u"/abs", u"", u"").shown()), u"/abs");
  EXPECT_EQ(U(TemplateDir::typed(u"/w/", u"/h", u"/w/").shown()), u"/w/");
  EXPECT_EQ(U(TemplateDir::typed(u"x", u"/h", u"/").shown()), u"/x")
      << "the root as working directory";
}

TEST(TargetPath, NamedUserAndProcessDefaults) {
  struct passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  const WideString name = widen_lib(me->pw_name);
  // The named user's home comes from the user database, so the "/elsewhere" passed in must not
  // appear in the result.
  EXPECT_EQ(U(TemplateDir::typed(u"~" + name + u"/t", u"/elsewhere", u"/w").shown()),
            U(widen_lib(me->pw_dir) + u"/t"));

  // From here on the wrapper is tested, which takes HOME and the working directory from the
  // process itself.
  ScopedEnv home("HOME", "/home/vorn-test");
  EXPECT_EQ(U(typed_template_dir(u"~/t").shown()), u"/home/vorn-test/t");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(U(typed_template_dir(u"rel").shown()), U(widen_lib(std::string(cwd) + "/rel")));
}

}  // namespace
