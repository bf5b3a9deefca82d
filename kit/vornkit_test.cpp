// The vornkit command as a kit author runs it: pack a tree, list and verify
// kits (ours and hand-made ones), sign their digests with real keys, and the
// usage and failure exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/install_data.h"
#include "kit/kit_test_helpers.h"
#include "kit/kit_writer.h"
#include "kit/lz_compressor.h"
#include "tests/support/gpg_keys.h"
#include "tests/support/temp_dir.h"

namespace {

// Both streams are kept apart, so a test can require a message on one of them and count the lines
// of the other. The failure tests rely on errors going to err and reports to out.
struct CommandResult {
  int status;  // exit status, -1 if it did not exit normally
  std::string out;
  std::string err;
};

// The fixture of the command tests. Trees, kits and captured output all live below m_dir, and the
// helpers reuse fixed names there ("stdout", "stderr", "unpacked"), so a later call overwrites
// what an earlier one left.
class VornkitTest : public ::testing::Test {
 protected:
  // m_tmp is made from m_dir, so m_dir must stay declared before it: members are initialised in
  // the order of their declaration, whatever the initialiser list says.
  VornkitTest() : m_tmp(m_dir.sub("tmp")) {}

  // Runs the real program in a child process and returns once it has ended. Output goes to files
  // rather than pipes, so a child that prints a lot cannot block on a full pipe while the parent
  // is waiting for it. `args` excludes the program name, which is put in front here.
  CommandResult vornkit(const std::vector<std::string>& args) {
    std::string outPath = m_dir.sub("stdout"), errPath = m_dir.sub("stderr");
    pid_t pid = fork();
    if (pid == 0) {
      // O_TRUNC matters because the files are shared by all runs of a test: without it a short
      // message could be followed by the tail of an earlier, longer one.
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      // The pointers borrow from `args`, which stays alive until execv replaces the process. The
      // casts are needed because execv takes pointers to non-const char; the list must end with a
      // null pointer.
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VORNKIT_PATH));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(VORNKIT_PATH, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, which would otherwise run or be flushed twice. 127 is the shell's status
      // for a command it cannot run, and differs from the 0, 1 and 2 the tests expect.
      _exit(127);
    }
    int status = 0;
    // The child must have ended before its output files are read, or they could still be
    // incomplete.
    waitpid(pid, &status, 0);
    CommandResult r;
    // A child killed by a signal gives -1, which no test here expects, so a crash cannot pass for
    // an ordinary failure exit.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(outPath);
    r.err = read_file(errPath);
    return r;
  }

  // A file with content and a modification time in whole seconds.
  void put(const std::string& relative, const std::string& content, int64_t mtime) {
    std::string path = m_dir.sub("tree/" + relative);
    // Makes each directory above the file, beginning after the test directory's own path. For
    // "docs/sub/deep.cfg" these are tree, tree/docs and tree/docs/sub, in that order, because
    // mkdir makes one level at a time.
    for (size_t slash = path.find('/', m_dir.path().size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      // The result is ignored because the directory often exists from an earlier put. A directory
      // that is really missing shows up when utimes fails below.
      mkdir(path.substr(0, slash).c_str(), 0755);
    }
    write_file(path, content);
    // The pair is access time, then modification time, both with zero microseconds. This has to
    // follow write_file, since writing sets the modification time to now.
    struct timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    // A failed ASSERT returns from put alone; the calling test is marked as failed but runs on.
    ASSERT_EQ(0, utimes(path.c_str(), times));
  }

  // Gives the uncompressed bytes of a kit, which begin with its header and file table. A failed
  // unpack is reported without stopping the test, so the text returned then means nothing.
  std::string unpack(const std::string& kit) {
    EXPECT_EQ(0u, LZCompressor().unpack(wide(kit), wide(m_dir.sub("unpacked"))));
    return read_file(m_dir.sub("unpacked"));
  }

  std::string tree() const { return m_dir.sub("tree"); }

  TempDir m_dir;
  ScopedTmpdir m_tmp;
};

// Runs of blanks as one space, none at the start of a line.
std::string squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' ' || out.back() == '\n')) continue;
    // A blank in front of a line feed goes too, so "  3   84 a.txt  \n" becomes "3 84 a.txt\n" and
    // a row can be searched for from line feed to line feed, whatever the column padding.
    if (c == '\n' && !out.empty() && out.back() == ' ') out.pop_back();
    out.push_back(c);
  }
  return out;
}

int line_count(const std::string& text) {
  // Counts line feeds, so a last line without one is not counted. A check for exactly one line
  // therefore also demands that the message is terminated.
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(VornkitTest, PacksTheWorkedExample) {
  put("a.txt", "abc", kEpoch2000);
  std::string kit = m_dir.sub("x8.efd");
  // The four texts after --desc are language, product, vendor and document, in the order in which
  // list prints them further down.
  CommandResult r = vornkit({"pack", tree(), "-o", kit, "--desc", "en", "P", "V", "r.htm"});
  ASSERT_EQ(0, r.status) << r.err;
  // Comparing inside EXPECT_TRUE keeps the binary bytes out of the failure message, which
  // EXPECT_EQ would print.
  EXPECT_TRUE(unpack(kit) == example_kit_bytes());
  // The compressed bytes must agree as well, not just what they inflate to, so a change of
  // compression settings on one side alone fails here.
  EXPECT_TRUE(read_file(kit) == deflate_raw(example_kit_bytes())) << "the shared writer";

  KitReader reader;
  ASSERT_EQ(0u, reader.open(wide(kit)));
  ASSERT_EQ(1u, reader.m_files.size());
  // The offset as the reader reports it; the row that list prints below has to show the same 84.
  EXPECT_EQ(84u, reader.m_files[0].m_offset);

  r = vornkit({"list", kit});
  ASSERT_EQ(0, r.status) << r.err;
  std::string listed = squeeze(r.out);
  EXPECT_NE(std::string::npos,
            listed.find("language \"en\" product \"P\" vendor \"V\" document \"r.htm\""))
      << r.out;
  // The row holds size, last write, offset and name: "abc" is 3 bytes. The line feeds at both ends
  // rule out a match inside a longer row.
  EXPECT_NE(std::string::npos, listed.find("\n3 2000-01-01 00:00:00 84 a.txt\n")) << r.out;

  r = vornkit({"verify", kit});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("sound")) << r.out;
}

TEST_F(VornkitTest, PackIsDeterministicAndTakesTheWholeTree) {
  // The files are made in an order that is not sorted, so the sorted order expected below has to
  // come from pack.
  put("z.txt", "last", 1000);
  put("docs/read me.htm", "<p>", 2000);
  put("docs/sub/deep.cfg", "deep", 3000);
  put("a.cfg", "", 4000);
  // The link points at a regular file that is packed itself; if links were followed, the kit would
  // hold five files instead of four.
  ASSERT_EQ(0, symlink("a.cfg", m_dir.sub("tree/link").c_str()));
  std::string one = m_dir.sub("one.efd"), two = m_dir.sub("two.efd");
  ASSERT_EQ(0, vornkit({"pack", tree(), "-o", one}).status);
  // The same tree with the option first and a slash at the end of the directory: neither may
  // change a byte of the kit.
  ASSERT_EQ(0, vornkit({"pack", "-o", two, tree() + "/"}).status);
  EXPECT_TRUE(read_file(one) == read_file(two));

  // No --desc: the short layout with three empty texts.
  std::string unpacked = unpack(one);
  // Sixteen zero bytes are four 32-bit zeros: the leading word and the lengths of the three texts.
  EXPECT_EQ(std::string(16, '\0'), unpacked.substr(0, 16));

  KitReader reader;
  ASSERT_EQ(0u, reader.open(wide(one)));
  ASSERT_EQ(4u, reader.m_files.size()) << "regular files only";
  // The names in the order of the kit; times[] below runs parallel to it, so a new file needs an
  // entry in both and a new count.
  const char* names[] = {"a.cfg", "docs/read me.htm", "docs/sub/deep.cfg", "z.txt"};
  const int64_t times[] = {4000, 2000, 3000, 1000};
  for (size_t i = 0; i < 4; ++i) {
    std::u16string name(reader.m_files[i].m_name.begin(), reader.m_files[i].m_name.end());
    EXPECT_EQ(names[i], utf16_to_utf8(name));
    EXPECT_EQ(times[i], FileTimeToEpoch(reader.m_files[i].m_lastWriteTime));
  }
  // Index 2 is docs/sub/deep.cfg in the order above. Reading its content back proves the recorded
  // offset, with an empty file and a file of three bytes stored ahead of it.
  ASSERT_EQ(0u, reader.copy(2, wide(m_dir.sub("deep"))));
  EXPECT_EQ("deep", read_file(m_dir.sub("deep")));
}

TEST_F(VornkitTest, PackIntoTheTreeItselfDoesNotSwallowTheOldKit) {
  put("a.txt", "abc", kEpoch2000);
  // The kit lies inside the packed directory. The first pack finds a.txt alone, while the second
  // also finds kit.efd and kit.efd.sha256; if it took either, the kit would differ from the first
  // one.
  std::string kit = tree() + "/kit.efd";
  ASSERT_EQ(0, vornkit({"pack", tree(), "-o", kit}).status);
  std::string first = read_file(kit);
  ASSERT_EQ(0, vornkit({"pack", tree(), "-o", kit}).status);
  EXPECT_TRUE(read_file(kit) == first) << "neither the kit nor its digest packed";
}

// Where the tool is not installed, the tests leave out the cross-check with it and still run their
// other checks.
bool have_sha256sum() { return system("command -v sha256sum >/dev/null 2>&1") == 0; }

// Exit status of sha256sum's strict check of `digest`, run in its directory.
int sha256sum_check(const std::string& digest) {
  const size_t slash = digest.rfind('/');
  // The digest names the kit without a directory, so sha256sum has to run beside it to find it.
  // --strict makes a malformed line a failure too, and a failed cd also gives a non-zero status.
  // `digest` must contain a slash.
  const std::string line = "cd '" + digest.substr(0, slash) + "' && sha256sum --check --strict '" +
                           digest.substr(slash + 1) + "' >/dev/null 2>&1";
  const int status = system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(VornkitTest, PackWritesTheDigestBesideTheKitThatSha256sumChecks) {
  put("a.txt", "abc", kEpoch2000);
  put("sub/b.txt", "bee", kEpoch2000);
  const std::string kit = m_dir.sub("vornx8.efd");
  ASSERT_EQ(0, vornkit({"pack", tree(), "-o", kit}).status);
  const std::string digest = read_file(kit + ".sha256");
  // 64 hex digits, two blanks, the 10 characters of "vornx8.efd" and a line feed: 77 bytes.
  EXPECT_EQ(64u + 2 + 10 + 1, digest.size()) << digest;
  EXPECT_EQ("  vornx8.efd\n", digest.substr(64));
  if (have_sha256sum()) {
    EXPECT_EQ(0, sha256sum_check(kit + ".sha256"));
  }
  CommandResult r = vornkit({"verify", kit});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("matches its digest " + kit + ".sha256 (sha256 " +
                                          digest.substr(0, 64) + ")"))
      << r.out;
}

TEST_F(VornkitTest, DigestWritesItForAnExistingKitAndVerifyChecksIt) {
  const std::string kit = m_dir.sub("k.efd");
  // This kit is not written by pack, so no digest stands beside it. verify mentions that and still
  // exits with 0: a digest is optional.
  write_container(kit, deflate_raw(example_kit_bytes()));
  CommandResult r = vornkit({"verify", kit});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("no digest " + kit + ".sha256")) << r.out;

  r = vornkit({"digest", kit});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find(kit + ".sha256: written")) << r.out;
  EXPECT_EQ("  k.efd\n", read_file(kit + ".sha256").substr(64));
  if (have_sha256sum()) {
    EXPECT_EQ(0, sha256sum_check(kit + ".sha256"));
  }
  EXPECT_EQ(0, vornkit({"verify", kit}).status);

  // One bit changed: the kit still inflates, the digest says it is not the one.
  std::string changed = read_file(kit);
  // Flipping a bit keeps the length, so a comparison of sizes could not notice the change.
  changed[changed.size() / 2] ^= 0x01;
  write_file(kit, changed);
  r = vornkit({"verify", kit});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("does not match its digest " + kit + ".sha256")) << r.err;
  if (have_sha256sum()) {
    EXPECT_NE(0, sha256sum_check(kit + ".sha256"));
  }

  // A digest file that is none.
  write_container(kit, deflate_raw(example_kit_bytes()));
  // The kit is whole again and the name is right; only the four digits where 64 belong make this
  // file no digest.
  write_file(kit + ".sha256", "0123  k.efd\n");
  r = vornkit({"verify", kit});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("not a digest of k.efd")) << r.err;
}

// A time ext4 cannot keep is a warning, not a failure: the kit installs, and
// each copy keeps the nearest time its file system can.
TEST_F(VornkitTest, VerifyWarnsOfTimesExt4CannotKeep) {
  // ext4 keeps signed 32-bit seconds plus two extra bits worth 2^32 seconds each step, so the
  // latest time is 3 * 2^32 + 0x7FFFFFFF = 0x37FFFFFFF.
  const int64_t kLatest = 0x37FFFFFFF;      // 2446-05-10 22:38:55
  const int64_t kEarliest = -0x80000000LL;  // 1901-12-13 20:45:52
  struct Case {
    const char* name;
    int64_t mtime;
    bool warned;
  };
  // Each limit is tested together with the second just beyond it, which catches a comparison that
  // is off by one. The two distant dates serve the checks of the full message at the end.
  const Case cases[] = {
      {"a-2000", kEpoch2000, false},        {"b-latest", kLatest, false},
      {"c-past-latest", kLatest + 1, true}, {"d-2500", 16725225600, true},
      {"e-earliest", kEarliest, false},     {"f-before-earliest", kEarliest - 1, true},
      {"g-1800", -5364662400, true},
  };
  std::vector<KitFile> files;
  for (const Case& c : cases) files.push_back(KitFile{c.name, "x", c.mtime, 0});
  const std::string kit = m_dir.sub("k.efd");
  // The kit is built from values in memory, not packed from a tree, because the file system under
  // the test might not be able to hold these times.
  ASSERT_FALSE(write_kit(kit, {}, files).failed());
  const CommandResult r = vornkit({"verify", kit});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find(": sound: ")) << r.out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Warnings number the files from 1, hence i + 1. The comparison below works both ways: a time
    // that fits must not be warned of.
    const std::string line = "vornkit: warning: " + kit + ": file " + std::to_string(i + 1) +
                             " \"" + cases[i].name + "\": ";
    EXPECT_EQ(cases[i].warned, r.err.find(line) != std::string::npos) << r.err;
  }
  EXPECT_NE(std::string::npos,
            r.err.find("\"d-2500\": last write 2500-01-01 00:00:00 UTC lies after 2446-05-10 "
                       "22:38:55, the latest time ext4 keeps"))
      << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("\"g-1800\": last write 1800-01-01 00:00:00 UTC lies before 1901-12-13 "
                       "20:45:52, the earliest time ext4 keeps"))
      << r.err;
}

// No digest for a kit the wizard would refuse: a cut one, a damaged one.
TEST_F(VornkitTest, DigestRefusesAKitTheWizardWouldNotOpen) {
  const std::string container = deflate_raw(example_kit_bytes());
  const std::string kit = m_dir.sub("k.efd");
  // The first kit lacks its last four bytes; the second is no compressed data of ours at all.
  // Neither may leave a digest behind, since that would vouch for a kit that cannot be opened.
  for (const std::string& bad :
       {container.substr(0, container.size() - 4), std::string("\x07not a kit", 10)}) {
    write_file(kit, bad);
    CommandResult r = vornkit({"digest", kit});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("damaged kit")) << r.err;
    EXPECT_FALSE(path_exists(kit + ".sha256"));
  }
  // A missing argument is a usage error with status 2, unlike the 1 for work that was tried and
  // failed.
  EXPECT_EQ(2, vornkit({"digest"}).status);
}

TEST_F(VornkitTest, PackRefusesNamesItCannotWriteAsUtf16) {
  put("good.txt", "x", 1);
  // In UTF-8 the byte E9 opens a sequence of three bytes, and "." cannot continue it. The good
  // file beside it shows that one bad name refuses the whole pack instead of being left out.
  write_file(tree() + "/bad-\xE9.txt", "latin-1 name");
  std::string kit = m_dir.sub("k.efd");
  CommandResult r = vornkit({"pack", tree(), "-o", kit});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("not valid UTF-8")) << r.err;
  EXPECT_FALSE(path_exists(kit));
}

// A tree whose names the installer would take as one file, or as a file and
// a directory: a "\\" in a file name is a separator there.
TEST_F(VornkitTest, PackRefusesTreesTheInstallerCannotInstall) {
  struct Case {
    std::vector<std::string> files;
    const char* reason;
    const char* note;
  };
  // With "\" as a separator the first pair is a/b twice. In the second, "a/b\c" sorts ahead of
  // "a\b" because "/" precedes "\", so the earlier name a/b/c needs a/b, the file being reported,
  // as a directory. In the third, "a" comes first and is itself the file in the way.
  const Case cases[] = {
      {{"a\\b", "a/b"}, "same file as an earlier name", "a backslash name and a real path"},
      {{"a\\b", "a/b\\c"}, "needs this file as a directory", "a file where a directory must be"},
      {{"a", "a\\b"}, "needs an earlier file as a directory", "a backslash name below a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // The cases use "a" both as a directory and as a file, so the tree of the previous case has to
    // go first.
    remove_tree(tree());
    for (const std::string& f : c.files) put(f, "x", 1);
    std::string kit = m_dir.sub("k.efd");
    CommandResult r = vornkit({"pack", tree(), "-o", kit});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(c.reason)) << r.err;
    EXPECT_FALSE(path_exists(kit));
  }
}

// Kits made by hand, as another tool might write them.
TEST_F(VornkitTest, VerifyFindsUnsoundKits) {
  // "fine/file", then one more file of the name (UTF-16 units) given.
  auto kit_with_units = [](const std::u16string& name, uint32_t offset, uint32_t size) {
    std::string k;
    // The header is a zero word, then product, vendor and document, then the number of files. That
    // number must stay equal to the records appended below.
    put_u32(k, 0);
    put_str(k, "P");
    put_str(k, "V");
    put_str(k, "");
    put_u32(k, 2);
    k += file_record("fine/file", kit_filetime(kEpoch2000), 0, 2, "surplus");
    // The record is built apart because its length has to be written in front of it.
    std::string rec;
    put_str16(rec, name);
    // The 64-bit file time is stored as two 32-bit halves, the low one first.
    put_u32(rec, static_cast<uint32_t>(kit_filetime(kEpoch2000)));
    put_u32(rec, static_cast<uint32_t>(kit_filetime(kEpoch2000) >> 32));
    put_u32(rec, offset);
    put_u32(rec, size);
    std::string size_field;
    // The size field counts its own four bytes as well as the record behind it.
    put_u32(size_field, static_cast<uint32_t>(4 + rec.size()));
    k += size_field + rec;
    // The data area is four bytes long. Offset 2 with size 2 ends exactly at 4 and is sound,
    // offset 4 with size 0 is still inside, and offset 2 with size 3 would end at 5.
    return deflate_raw(k + "0123");
  };
  // Takes names as UTF-8. A lone surrogate has no valid UTF-8 form, so that case calls
  // kit_with_units directly.
  auto kit_with = [&](const std::string& name, uint32_t offset, uint32_t size) {
    return kit_with_units(utf8_to_utf16(name), offset, size);
  };
  struct Case {
    std::string container;
    int want;
    const char* reason;
    const char* note;
  };
  // The name under test is the second file, after fine/file, which decides whether a message
  // speaks of "this file" or of "an earlier" one. Strings with NULs inside are given their length,
  // as they would otherwise end at the first NUL.
  const Case cases[] = {
      {kit_with("ok\\name", 2, 2), 0, "sound", "hand-made, sound"},
      {kit_with("ok", 4, 0), 0, "sound", "empty file at the very end"},
      {kit_with("../evil", 0, 1), 1, "\"..\" component", "leading .."},
      {kit_with("a\\..\\..\\evil", 0, 1), 1, "\"..\" component", ".. behind backslashes"},
      {kit_with("a/..", 0, 1), 1, "\"..\" component", "trailing .."},
      {kit_with("/etc/passwd", 0, 1), 1, "absolute", "absolute"},
      {kit_with("\\etc\\passwd", 0, 1), 1, "absolute", "absolute with backslashes"},
      {kit_with("", 0, 1), 1, "empty name", "empty name"},
      {kit_with("fine/file", 0, 1), 1, "same file as an earlier name", "a duplicate"},
      {kit_with("fine\\file", 0, 1), 1, "same file as an earlier name",
       "a duplicate once \"\\\" is a separator"},
      {kit_with("./fine//file", 0, 1), 1, "same file as an earlier name",
       "a duplicate with empty and \".\" components"},
      {kit_with("fine", 0, 1), 1, "needs this file as a directory",
       "a file that the first name needs as a directory"},
      {kit_with("fine/file/deeper", 0, 1), 1, "needs an earlier file as a directory",
       "below the first file"},
      {kit_with("Fine/File", 0, 1), 0, "sound", "letter case makes another file"},
      {kit_with_units(u"bad\xD800name", 0, 1), 1, "cannot be converted", "a lone surrogate"},
      {kit_with_units(u"\xD83D\xDE00.txt", 0, 1), 0, "sound", "a character above U+FFFF"},
      {kit_with_units(std::u16string(u"nul\0name", 8), 0, 1), 1, "NUL", "a NUL unit"},
      {kit_with("dir/", 0, 1), 1, "ends in a directory", "a trailing separator"},
      {kit_with("dir/.", 0, 1), 1, "ends in a directory", "a trailing \".\""},
      {kit_with(std::string(256, 'n'), 0, 1), 1, "longer than 255 bytes", "a long component"},
      {kit_with("ok", 2, 3), 1, "runs past the end", "data one byte too long"},
      {kit_with("ok", 0xFFFFFF00u, 1), 1, "runs past the end", "offset far outside"},
      {std::string("\x07not a kit", 10), 1, "damaged kit", "damaged container"},
      {deflate_raw(std::string("\x01\x00\x00\x00\x05", 5)), 1, "damaged kit", "cut tables"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::string kit = m_dir.sub("k.efd");
    write_file(kit, c.container);
    CommandResult r = vornkit({"verify", kit});
    EXPECT_EQ(c.want, r.status) << r.out << r.err;
    // A sound kit is reported on stdout and a refusal on stderr, so the reason is looked for in
    // both.
    EXPECT_NE(std::string::npos, (r.out + r.err).find(c.reason)) << r.out << r.err;
    if (c.want != 0) {
      EXPECT_EQ(1, line_count(r.err)) << r.err;
    }
    // Checked after refused kits too: every way out of verify has to clear the temporary
    // directory.
    EXPECT_TRUE(list_names(m_dir.sub("tmp")).empty()) << "temporary file left behind";
  }
}

TEST_F(VornkitTest, UsageAndFailures) {
  put("a.txt", "abc", kEpoch2000);
  struct Case {
    std::vector<std::string> args;
    int want;
    const char* text;
    const char* note;
  };
  // The three statuses are 0 for help, 2 for a command line that cannot be carried out as written,
  // and 1 for a proper command whose work fails.
  const Case cases[] = {
      {{"--help"}, 0, "usage: vornkit pack DIR -o KIT", "help"},
      {{"pack", "-h"}, 0, "usage:", "help after a command"},
      {{}, 2, "no command", "nothing"},
      {{"frob"}, 2, "unknown command", "unknown command"},
      {{"pack", tree()}, 2, "-o KIT", "pack without -o"},
      {{"pack", "-o", m_dir.sub("k")}, 2, "needs a directory", "pack without a directory"},
      {{"pack", tree(), "-o"}, 2, "-o needs", "-o without a name"},
      {{"pack", tree(), "-o", m_dir.sub("k"), "--desc", "en", "P"},
       2,
       "four texts",
       "--desc too short"},
      {{"pack", tree(), "-o", m_dir.sub("k"), "--fast"}, 2, "unknown option", "unknown option"},
      {{"list"}, 2, "exactly one kit", "list without a kit"},
      {{"verify", "a", "b"}, 2, "exactly one kit", "verify with two kits"},
      {{"pack", m_dir.sub("missing"), "-o", m_dir.sub("k")}, 1, "cannot read", "missing tree"},
      {{"pack", tree() + "/a.txt", "-o", m_dir.sub("k")}, 1, "not a directory", "file as tree"},
      {{"pack", tree(), "-o", m_dir.sub("no/dir/k")}, 1, "cannot", "kit in a missing directory"},
      {{"list", m_dir.sub("missing.efd")}, 1, "no such file", "list a missing kit"},
      {{"verify", m_dir.sub("missing.efd")}, 1, "no such file", "verify a missing kit"},
      {{"sign", m_dir.sub("k")}, 2, "--key KEYID", "sign without a key"},
      {{"sign", "--key", "ABCD"}, 2, "needs a kit", "sign without a kit"},
      {{"sign", m_dir.sub("k"), "--key"}, 2, "--key needs", "--key without its value"},
      {{"pack", tree(), "-o", m_dir.sub("k"), "--homedir", "/h"},
       2,
       "--homedir goes with --sign",
       "a home without signing"},
      {{"verify", m_dir.sub("k"), "--keyring"}, 2, "--keyring needs", "--keyring without a file"},
      {{"sign", m_dir.sub("missing.efd"), "--key", "ABCD"},
       1,
       "no digest to sign",
       "sign a kit without its digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    CommandResult r = vornkit(c.args);
    EXPECT_EQ(c.want, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, (c.want == 0 ? r.out : r.err).find(c.text)) << r.out << r.err;
    // The single line is demanded of failed work alone; a usage error may print more than its
    // message.
    if (c.want == 1) {
      EXPECT_EQ(1, line_count(r.err)) << r.err;
    }
  }
  // Many cases name "k" as their output, so this one check at the end shows that none of them
  // created it, and that pack did not make the missing directory.
  EXPECT_FALSE(path_exists(m_dir.sub("k")));
  EXPECT_FALSE(path_exists(m_dir.sub("no")));
}

// ---------------------------------------------------------------- signing

class VornkitSignTest : public WithGpgKeys<VornkitTest> {
 protected:
  // The configuration directory is moved into the test directory, so trusted keys of whoever runs
  // the tests cannot change a result. The base class is built first, so m_dir is ready for these
  // members.
  VornkitSignTest()
      : m_config("XDG_CONFIG_HOME", m_dir.sub("config").c_str()),
        m_kit(m_dir.sub("vornx8.efd")),
        m_keyring(m_dir.sub("author.gpg")) {}

  void SetUp() override {
    WithGpgKeys::SetUp();
    // A fatal failure in the base's SetUp returns from that function only. Without this check the
    // next line would use s_keys although its setup failed.
    if (HasFatalFailure()) return;
    write_file(m_keyring, s_keys->keyring(GpgKeys::kAuthor));
  }

  ScopedEnv m_config;  // the user's trusted keys: none
  std::string m_kit, m_keyring;
};

TEST_F(VornkitSignTest, PackSignsTheDigestThatVerifyChecksAsTheWizardDoes) {
  put("a.txt", "abc", kEpoch2000);
  const std::string author = s_keys->fingerprint(GpgKeys::kAuthor);
  CommandResult r =
      vornkit({"pack", tree(), "-o", m_kit, "--sign", author, "--homedir", s_keys->home()});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string signature = m_kit + ".sha256.asc";
  // The whole output is compared, so pack must print this line and nothing else when it signs.
  EXPECT_EQ(signature + ": written (signed by the key " + author + ")\n", r.out);
  EXPECT_EQ(0u, read_file(signature).find("-----BEGIN PGP SIGNATURE-----\n")) << "armoured";

  r = vornkit({"verify", m_kit, "--keyring", m_keyring});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find(m_kit + ": good signature " + signature + " by the key " + author + " (" +
                       GpgKeys::user_id(GpgKeys::kAuthor) + ")\n"))
      << r.out;
  // The wizard's own places hold no key of this author: refused, naming the key.
  r = vornkit({"verify", m_kit});
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(std::string::npos,
            r.err.find("made with the key " + author + ", which is not one of the trusted keys"))
      << r.err;

  // One byte of the digest changed after signing (it still names the kit).
  std::string digest = read_file(m_kit + ".sha256");
  // Swaps the letter case of one hex digit: "a" becomes "A", which alters the signed bytes but not
  // the value they spell. A decimal digit has no case and comes out unchanged.
  digest[3] =
      static_cast<char>(toupper(digest[3]) == digest[3] ? tolower(digest[3]) : toupper(digest[3]));
  // For a decimal digit the character itself is replaced: "7" becomes "0", and "0" becomes "1".
  // The digest then no longer fits the kit either, yet the complaint expected below is still the
  // one about the signature.
  if (digest == read_file(m_kit + ".sha256")) digest[3] = digest[3] == '0' ? '1' : '0';
  write_file(m_kit + ".sha256", digest);
  r = vornkit({"verify", m_kit, "--keyring", m_keyring});
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.err.find("but not of this digest")) << r.err;
}

TEST_F(VornkitSignTest, SignVouchesOnlyForADigestThatNamesTheKit) {
  put("a.txt", "abc", kEpoch2000);
  ASSERT_EQ(0, vornkit({"pack", tree(), "-o", m_kit}).status);
  const std::string author = s_keys->fingerprint(GpgKeys::kAuthor);
  const std::string signature = m_kit + ".sha256.asc";
  // A kit that differs from its digest gets no signature.
  const std::string published = read_file(m_kit);
  std::string changed = published;
  changed[changed.size() / 2] ^= 0x10;
  write_file(m_kit, changed);
  // sign compares the kit with its digest before it signs, so the changed kit is refused although
  // the key is good. Signing after the bytes are restored shows that nothing else stood in the
  // way.
  CommandResult r = vornkit({"sign", m_kit, "--key", author, "--homedir", s_keys->home()});
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.err.find("does not match its digest")) << r.err;
  EXPECT_FALSE(path_exists(signature));

  write_file(m_kit, published);
  r = vornkit({"sign", m_kit, "--key", author, "--homedir", s_keys->home()});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0, vornkit({"verify", m_kit, "--keyring", m_keyring}).status);
  // A key gpg does not have: gpg says why, the signature stays as it was.
  const std::string before = read_file(signature);
  // The failed attempt must leave the existing signature byte for byte, so the old file may not be
  // removed or truncated before gpg has succeeded.
  r = vornkit({"sign", m_kit, "--key", "nobody@example.org", "--homedir", s_keys->home()});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("gpg could not sign")) << r.err;
  EXPECT_EQ(before, read_file(signature));

  // The same digest written again keeps its signature; a new kit's digest
  // does not, nor does it swallow the old signature into the kit.
  ASSERT_EQ(0, vornkit({"digest", m_kit}).status);
  EXPECT_EQ(before, read_file(signature));
  // A second file gives the kit another digest, which the existing signature does not cover; pack
  // without --sign therefore has to remove it.
  put("b.txt", "bee", kEpoch2000);
  ASSERT_EQ(0, vornkit({"pack", tree(), "-o", m_kit}).status);
  EXPECT_FALSE(path_exists(signature)) << "a signature of another digest would look forged";
  KitReader reader;
  ASSERT_EQ(0u, reader.open(wide(m_kit)));
  EXPECT_EQ(2u, reader.m_files.size());
}

}  // namespace
