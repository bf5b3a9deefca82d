// Tests of the long options of an unattended run: where they stand, how they
// take their values, and which arguments the switch scan must then skip.
#include "engine/unattended_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace {

// The initializer runs before main, so the locale is set before any test body starts. The tables
// hold UTF-8 bytes, and the scanner checks and widens values in the locale's encoding: the
// Cyrillic rows and the kUsageNotText rows both depend on it.
const bool g_utf8 = use_utf8_locale();

// The pointers returned point into the strings of `storage`, so it must outlive the result and
// must not grow or be reassigned afterwards. It is taken by non-const reference because argv needs
// writable char pointers.
std::vector<char*> make_argv(std::vector<std::string>& storage) {
  std::vector<char*> argv;
  // For an empty string &s[0] is its terminating NUL, so an empty argument arrives as "" and not
  // as a null pointer.
  for (std::string& s : storage) argv.push_back(&s[0]);
  // Ends the array as main's argv ends. Callers pass storage.size() as argc, which leaves this
  // entry out of the count.
  argv.push_back(nullptr);
  return argv;
}

// Runs each accepted command line through the scanner and compares the options, the values and the
// marked arguments. Words with a single dash, and "usecwd", are passed over unless they stand
// where a value is due: "-S" stays unmarked, while the "-x" after "--template-dir" is taken.
TEST(UnattendedOptionsTest, Table) {
  struct Case {
    std::vector<std::string> args;  // after the command's name
    bool dryRun;
    const char* report;       // null: none
    const char* templateDir;  // null: none
    // Counted with the command's name as 0, so args[0] is index 1: {"--report", "-", "-S"} gives
    // {1, 2}. List them in ascending order, as the check below collects them that way.
    std::vector<int> taken;   // indices in argv
    const char* note;
    // The defaults let a row stop after its note. Initialization goes by position, so a row that
    // sets a later field must spell out the ones before it.
    bool requireDigest = false;
    bool requireSignature = false;
    const char* keyring = nullptr;  // null: none
  };
  // A value after "=" is cut off right behind the option's name and is not tested for leading
  // dashes. So "--template-dir=--report" is one argument with the value "--report", and index 1
  // alone is marked.
  const Case kCases[] = {
      {{"-S"}, false, nullptr, nullptr, {}, "none"},
      {{"-S", "--dry-run"}, true, nullptr, nullptr, {2}, "dry run"},
      {{"--report", "-", "-S"}, false, "-", nullptr, {1, 2}, "standard output"},
      {{"-S", "--report", "/srv/r.json", "-Lde"},
       false,
       "/srv/r.json",
       nullptr,
       {2, 3},
       "a value that looks like a switch is taken"},
      {{"--report=/lib/r.json"}, false, "/lib/r.json", nullptr, {1}, "with ="},
      {{"--template-dir", "/home/a/t", "--dry-run"},
       true,
       nullptr,
       "/home/a/t",
       {1, 2, 3},
       "directory"},
      {{"--template-dir=--report"}, false, nullptr, "--report", {1}, "with =, any value"},
      {{"-Lru", "--dry-run"}, true, nullptr, nullptr, {2}, "after the language switch too"},
      {{"usecwd", "--dry-run"}, true, nullptr, nullptr, {2}, "usecwd is not an option"},
      {{"--template-dir", "-x"}, false, nullptr, "-x", {1, 2}, "a value may begin with one dash"},
      {{"-S", "--require-digest"}, false, nullptr, nullptr, {2}, "digest required", true},
      {{"--template-dir", " spaced dir "},
       false,
       nullptr,
       " spaced dir ",
       {1, 2},
       "blanks around a name are part of it"},
      {{"--template-dir=/srv/счёт", "--report", "/tmp/отчёт.json"},
       false,
       "/tmp/отчёт.json",
       "/srv/счёт",
       {1, 2, 3},
       "letters of any script"},
      {{"--require-digest", "--dry-run", "-Lde"},
       true,
       nullptr,
       nullptr,
       {1, 2},
       "digest required, dry run",
       true},
      {{"-S", "--require-signature", "--keyring", "/etc/k.gpg"},
       false,
       nullptr,
       nullptr,
       {2, 3, 4},
       "signature required, a keyring",
       false,
       true,
       "/etc/k.gpg"},
      {{"--keyring=-k.gpg", "-S"},
       false,
       nullptr,
       nullptr,
       {1},
       "a keyring with =",
       false,
       false,
       "-k.gpg"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    // The scan begins at argv[1], so a command name has to fill index 0.
    std::vector<std::string> storage = {"vornsetup"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    // Comes after the last insert, because a growing vector would move the strings and leave these
    // pointers dangling.
    std::vector<char*> argv = make_argv(storage);
    std::vector<bool> taken;
    const UnattendedOptions o =
        scan_unattended_options(static_cast<int>(storage.size()), argv.data(), &taken);
    EXPECT_EQ(kUsageOk, o.m_usage.m_problem) << o.m_usage.m_option;
    EXPECT_EQ(c.dryRun, o.m_dryRun);
    EXPECT_EQ(c.requireDigest, o.m_requireDigest);
    EXPECT_EQ(c.requireSignature, o.m_requireSignature);
    EXPECT_EQ(c.keyring != nullptr, o.m_hasKeyring);
    // An absent option must also leave its value empty. The flag is compared separately, since an
    // empty string alone would not show which of the two went wrong.
    EXPECT_EQ(c.keyring != nullptr ? c.keyring : "", narrow_lib(o.m_keyring));
    EXPECT_EQ(c.report != nullptr, o.m_hasReport);
    EXPECT_EQ(c.report != nullptr ? c.report : "", narrow_lib(o.m_report));
    EXPECT_EQ(c.templateDir != nullptr, o.m_hasTemplateDir);
    EXPECT_EQ(c.templateDir != nullptr ? c.templateDir : "", narrow_lib(o.m_templateDir));
    // The vector covers argv[0] too and has argc entries even when nothing was taken. With another
    // size the indices below would mean nothing, so the test stops here.
    ASSERT_EQ(storage.size(), taken.size());
    std::vector<int> got;
    for (size_t i = 0; i < taken.size(); ++i) {
      if (taken[i]) got.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(c.taken, got);
  }
}

// What a script may get wrong: each is refused, naming the option, and the
// first problem is the one told.
TEST(UnattendedOptionsTest, UsageErrors) {
  // `value` stays empty for unknown, missing and repeated options, because the scanner reports
  // those without one. Refusals from the check of the value itself carry its bytes.
  struct Case {
    std::vector<std::string> args;
    UsageProblem problem;
    const char* option;
    const char* note;
    const char* value = "";  // the value refused, as given
  };
  // "--reports" fails although it starts with "--report": the character after the name is neither
  // the end nor "=". "--dry-run=yes" fails because flags are compared whole, and the name reported
  // is cut at "=". Encoding is checked first, then blankness, then control characters, so "  \t "
  // counts as blank despite its tab, and "\xc2\x85" decodes properly before it is refused as a
  // control. In new rows, keep hex digits from following a \x escape directly, as they would
  // become part of it.
  const Case kCases[] = {
      {{"usecwd", "-S", "--templatedir", "/srv/t"},
       kUsageUnknownOption,
       "--templatedir",
       "a misspelt option"},
      {{"--reports", "x"}, kUsageUnknownOption, "--reports", "no prefixes"},
      {{"--dry"}, kUsageUnknownOption, "--dry", "no abbreviations"},
      {{"--dry-run=yes"}, kUsageUnknownOption, "--dry-run", "a flag takes no value"},
      {{"--"}, kUsageUnknownOption, "--", "a bare double dash"},
      {{"-S", "--report"}, kUsageMissingValue, "--report", "the last argument"},
      {{"--report="}, kUsageMissingValue, "--report", "empty after ="},
      {{"--template-dir", ""}, kUsageMissingValue, "--template-dir", "an empty next argument"},
      {{"--report", "--dry-run"}, kUsageMissingValue, "--report", "the next is an option"},
      {{"--template-dir", "--report", "x"},
       kUsageMissingValue,
       "--template-dir",
       "the next is an option, even a known one"},
      {{"--report", "a", "--report=b"}, kUsageRepeatedOption, "--report", "report twice"},
      {{"--template-dir=/a", "--template-dir", "/a"},
       kUsageRepeatedOption,
       "--template-dir",
       "twice, even the same value"},
      {{"--dry-run", "-S", "--dry-run"}, kUsageRepeatedOption, "--dry-run", "a flag twice"},
      {{"--help", "--help"}, kUsageRepeatedOption, "--help", "help twice"},
      {{"--bogus", "--report"}, kUsageUnknownOption, "--bogus", "the first problem counts"},
      {{"--report", "--require-digest"},
       kUsageMissingValue,
       "--report",
       "an option after a valued one is no value"},
      {{"--require-digests"}, kUsageUnknownOption, "--require-digests", "no prefixes"},
      {{"--require-digest=yes"}, kUsageUnknownOption, "--require-digest", "no value"},
      {{"--require-digest", "--require-digest"},
       kUsageRepeatedOption,
       "--require-digest",
       "digest required twice"},
      // A directory the launcher's file could not record as one line, or that
      // names none: refused, never replaced by the proposed one.
      {{"-S", "--template-dir", "tpl\nConfigurationTemplatesLocation=/elsewhere"},
       kUsageControlCharacter,
       "--template-dir",
       "a line feed would make a second record",
       "tpl\nConfigurationTemplatesLocation=/elsewhere"},
      {{"--template-dir=a\rb"},
       kUsageControlCharacter,
       "--template-dir",
       "a carriage return",
       "a\rb"},
      {{"--template-dir", "a\tb"}, kUsageControlCharacter, "--template-dir", "a tab", "a\tb"},
      {{"--template-dir", "/t/\x1b[2K"},
       kUsageControlCharacter,
       "--template-dir",
       "an escape sequence",
       "/t/\x1b[2K"},
      {{"--template-dir", "/t\xc2\x85"},
       kUsageControlCharacter,
       "--template-dir",
       "a C1 control (next line)",
       "/t\xc2\x85"},
      {{"--template-dir", " "}, kUsageBlankValue, "--template-dir", "a blank", " "},
      {{"--template-dir=  \t "}, kUsageBlankValue, "--template-dir", "blanks and a tab", "  \t "},
      {{"--template-dir", "tpl\xff"},
       kUsageNotText,
       "--template-dir",
       "a byte never in UTF-8",
       "tpl\xff"},
      {{"--template-dir", "\xc3"},
       kUsageNotText,
       "--template-dir",
       "a character cut short",
       "\xc3"},
      {{"--template-dir", "t\xed\xa0\x80"},
       kUsageNotText,
       "--template-dir",
       "an encoded surrogate",
       "t\xed\xa0\x80"},
      {{"--report", "r\xff.json"}, kUsageNotText, "--report", "a report name too", "r\xff.json"},
      {{"--require-signature=yes"}, kUsageUnknownOption, "--require-signature", "no value"},
      {{"--require-signatures"}, kUsageUnknownOption, "--require-signatures", "no prefixes"},
      {{"-S", "--keyring"}, kUsageMissingValue, "--keyring", "a keyring without its file"},
      {{"--keyring", "--require-signature"},
       kUsageMissingValue,
       "--keyring",
       "the next is an option"},
      {{"--keyring", "a.gpg", "--keyring", "b.gpg"},
       kUsageRepeatedOption,
       "--keyring",
       "one keyring only"},
  };
  // Scanning goes on after a problem, but the first one is kept: in {"--bogus", "--report"} the
  // missing value comes second and is dropped.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    std::vector<std::string> storage = {"vornsetup"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv = make_argv(storage);
    // A null `taken` is allowed; the scanner then keeps its marks to itself.
    const UnattendedOptions o =
        scan_unattended_options(static_cast<int>(storage.size()), argv.data(), nullptr);
    EXPECT_EQ(c.problem, o.m_usage.m_problem);
    EXPECT_EQ(c.option, o.m_usage.m_option);
    // Compared as raw bytes, so a value that does not decode must come back unchanged.
    EXPECT_EQ(c.value, o.m_usage.m_value);
  }
}

// The word is cut at its first "=", prefixed with "--" and compared with whole option names.
// "report=-" therefore gives "--report", while "template" matches nothing, as a prefix is not
// enough. The empty word becomes a bare "--", which is no option either.
TEST(UnattendedOptionsTest, AWordWithoutItsDashesNamesTheOptionItMeant) {
  EXPECT_EQ("--template-dir", long_option_for("template-dir"));
  EXPECT_EQ("--report", long_option_for("report=-"));
  EXPECT_EQ("--dry-run", long_option_for("dry-run"));
  EXPECT_EQ("", long_option_for("template"));
  EXPECT_EQ("", long_option_for("foo"));
  EXPECT_EQ("", long_option_for(""));
}

}  // namespace
