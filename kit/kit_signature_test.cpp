// The kit's signature: gpgv's status lines as the verdict reads them (a
// table of what gpgv says), the real gpgv on real keys (good, bad, another
// file's, an unknown, expired or revoked key, what is no signature), the
// signature file read as it is (a link, a FIFO, a directory, too large), the
// trusted keyrings and the machine's configuration.
#include "kit/kit_signature.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/support/gpg_keys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

// kKeyId is the last 16 digits of this fingerprint, so a row that wants kFpr also shows that the
// parser did not fall back to the shorter key id.
const char kFpr[] = "66A0C4A7ABE06D743605255A39AD56B35D07D4C5";
// Differs from kFpr in every row that uses good_lines(), so a parser that took VALIDSIG's first
// field for the primary fingerprint would fail there.
const char kSubFpr[] = "1111111111111111111111111111111111111111";
const char kKeyId[] = "39AD56B35D07D4C5";

// Gives one complete status line, prefix and line feed included. The "no status prefix" row writes
// its text by hand because it must do without this.
std::string line(const std::string& text) { return "[GNUPG:] " + text + "\n"; }

// One whole good signature, opened by NEWSIG. VALIDSIG carries the subkey's fingerprint in its
// first field and the primary key's in its last, and the verdict has to report the last.
std::string good_lines() {
  return line("NEWSIG") + line(std::string("KEY_CONSIDERED ") + kFpr + " 0") +
         line(std::string("GOODSIG ") + kKeyId + " Kit Author <a@b>") +
         line(std::string("VALIDSIG ") + kSubFpr + " 2027-01-03 1798993601 0 4 0 22 8 00 " + kFpr);
}

// Exercises the parser alone, on text written here: no gpgv runs and no key is needed, so orders
// of lines and exit statuses that a real gpgv would hardly give can be tried too.
TEST(ParseGpgvStatus, Table) {
  struct Case {
    std::string status;
    bool exitedZero;
    SignatureState want;
    std::string fingerprint;
    std::string userId;
    const char* note;
  };
  // First and last field are both kFpr here, so rows built on this line do not tell the two apart;
  // good_lines() does that.
  const std::string validsig =
      line(std::string("VALIDSIG ") + kFpr + " 2020-01-01 1577836860 0 4 0 22 8 00 " + kFpr);
  // NEWSIG starts a new signature. In the row of one good and one unknown signature, the second
  // one's ERRSIG has "-" for a fingerprint, so the result is unknown key with kKeyId, and nothing
  // of the good one is left in it. That row has no NO_PUBKEY line, so ERRSIG alone must be enough.
  // In the last row "A%25B %0Ax" is unescaped once, to "A%B", a blank, a line feed and "x", and
  // the one field of the short VALIDSIG serves as the fingerprint.
  const Case kCases[] = {
      {good_lines(), true, kSignatureGood, kFpr, "Kit Author <a@b>",
       "GOODSIG and VALIDSIG: the primary key's fingerprint, not the subkey's"},
      {line("NEWSIG") + line(std::string("GOODSIG ") + kKeyId + " Kit Author <a@b>"), true,
       kSignatureInvalid, kKeyId, "Kit Author <a@b>", "GOODSIG alone is not enough"},
      {line("NEWSIG") + validsig, true, kSignatureInvalid, kFpr, "", "VALIDSIG alone neither"},
      {good_lines(), false, kSignatureInvalid, kFpr, "Kit Author <a@b>",
       "good lines, but gpgv failed"},
      {line("NEWSIG") + line(std::string("KEY_CONSIDERED ") + kFpr + " 0") +
           line(std::string("BADSIG ") + kKeyId + " Kit Author <a@b>"),
       false, kSignatureBad, kFpr, "Kit Author <a@b>", "bad: the key gpgv considered"},
      {line("NEWSIG") + line(std::string("EXPKEYSIG ") + kKeyId + " Old <o@b>") + validsig, true,
       kSignatureExpired, kFpr, "Old <o@b>", "an expired key, though gpgv exits 0"},
      {line("NEWSIG") + line(std::string("EXPSIG ") + kKeyId + " Old <o@b>") + validsig, true,
       kSignatureExpired, kFpr, "Old <o@b>", "an expired signature"},
      {line("NEWSIG") + line(std::string("REVKEYSIG ") + kKeyId + " Rev <r@b>") + validsig, true,
       kSignatureRevoked, kFpr, "Rev <r@b>", "a revoked key, though gpgv exits 0"},
      {line("NEWSIG") + line(std::string("ERRSIG ") + kKeyId + " 22 8 00 1798993601 9 " + kFpr) +
           line(std::string("NO_PUBKEY ") + kKeyId),
       false, kSignatureUnknownKey, kFpr, "", "no key: the signature's issuer fingerprint"},
      {line("NEWSIG") + line(std::string("ERRSIG ") + kKeyId + " 22 8 00 1798993601 9 -") +
           line(std::string("NO_PUBKEY ") + kKeyId),
       false, kSignatureUnknownKey, kKeyId, "", "no fingerprint in the signature: its key id"},
      {line("NEWSIG") + line(std::string("ERRSIG ") + kKeyId + " 22 2 00 1798993635 5 " + kFpr),
       false, kSignatureInvalid, kFpr, "", "an algorithm gpgv refuses (SHA-1)"},
      {line("NODATA 1") + line("NODATA 2"), false, kSignatureInvalid, "", "", "garbage"},
      {"", false, kSignatureInvalid, "", "", "nothing at all"},
      {"", true, kSignatureInvalid, "", "", "nothing, and still exit 0"},
      {good_lines() + line("NEWSIG") + line(std::string("ERRSIG ") + kKeyId + " 22 8 00 1 9 -"),
       false, kSignatureUnknownKey, kKeyId, "", "one good and one unknown: the unknown decides"},
      {line(std::string("GOODSIG ") + kKeyId + " Kit Author <a@b>") + validsig, true,
       kSignatureInvalid, "", "", "lines before any NEWSIG belong to no signature"},
      {"GOODSIG x\n" + line("NEWSIG"), true, kSignatureInvalid, "", "", "no status prefix"},
      {line("NEWSIG") + line(std::string("GOODSIG ") + kKeyId + " A%25B %0Ax <a@b>") +
           line(std::string("VALIDSIG ") + kFpr),
       true, kSignatureGood, kFpr, "A%B \nx <a@b>", "escaped user id; a short VALIDSIG"},
  };
  for (const Case& c : kCases) {
    // Adds the row's note to any failure below, which would otherwise name only the line in the
    // loop.
    SCOPED_TRACE(c.note);
    const GpgvVerdict v = parse_gpgv_status(c.status, c.exitedZero);
    EXPECT_EQ(c.want, v.m_state);
    EXPECT_EQ(c.fingerprint, v.m_fingerprint);
    EXPECT_EQ(c.userId, v.m_userId);
  }
}

// ---------------------------------------------------------------- with gpgv

class KitSignatureTest : public WithGpgKeys<::testing::Test> {
 protected:
  // The keyring of `key` in the test's directory.
  std::string keyring(GpgKeys::Key key) {
    // The key's number makes the name, so keyrings of different keys lie side by side in one
    // directory, and a second call for the same key writes the same file again.
    const std::string path = m_dir.sub("key" + std::to_string(key) + ".gpg");
    write_file(path, s_keys->keyring(key));
    return path;
  }

  // Runs check_kit_signature on bytes from memory without any signature file, so the verdict is
  // tested apart from the reading, which has its own test below. m_path stays empty.
  KitSignature checked(const std::string& signature, const std::string& data,
                       const std::vector<std::string>& keyrings) {
    KitSignature s;
    // check_kit_signature takes a signature that was read; this puts the struct in the state
    // read_kit_signature would leave it in.
    s.m_state = kSignatureRead;
    s.m_bytes = signature;
    check_kit_signature(s, data, keyrings);
    return s;
  }

  // gtest builds a new fixture object for each TEST_F, so files written by one test do not meet
  // those of another.
  TempDir m_dir;
};

// Stands for a digest file's content. The tests only sign this text and check signatures of it; no
// kit is ever hashed to compare with it.
const char kDigest[] =
    "0c9e3f5c6fa0ee0c2ba8b7e5f0e0b33f6b2b3b7fbc3b1fb0bd6a0a8c9a6c7ee3  vornx8.efd\n";

TEST_F(KitSignatureTest, GpgvsVerdictOnRealKeys) {
  const std::string digest = kDigest;
  std::string changed = digest;
  // The character at index 10 is 'a', so it becomes 'b'. The other branch keeps the change real if
  // kDigest is ever edited, and the length stays the same either way.
  changed[10] = changed[10] == 'a' ? 'b' : 'a';  // one byte of the digest, after signing
  const std::string author = keyring(GpgKeys::kAuthor);
  GpgKeys& k = *s_keys;
  struct Case {
    std::string signature;
    std::string data;
    std::vector<std::string> keyrings;
    SignatureState want;
    // Rows with named false still have to fill this in, but the loop does not look at it for them.
    GpgKeys::Key by;  // whose fingerprint and user id come with it
    bool named;       // false: gpgv names no key
    const char* note;
  };
  // The row with no keyrings still expects the author's fingerprint, which can then come only from
  // the signature itself. In the row of two signatures the good one stands first, so stopping
  // after it would wrongly give good. The binary garbage is 3 + 7 + 1 = 11 bytes; its \x02 escape
  // ends at the "g", which is no hex digit.
  const Case kCases[] = {
      {k.sign(GpgKeys::kAuthor, digest),
       digest,
       {author},
       kSignatureGood,
       GpgKeys::kAuthor,
       true,
       "good"},
      {k.sign(GpgKeys::kAuthor, digest),
       changed,
       {author},
       kSignatureBad,
       GpgKeys::kAuthor,
       true,
       "one byte of the digest changed after signing"},
      {k.sign(GpgKeys::kAuthor, "another file\n"),
       digest,
       {author},
       kSignatureBad,
       GpgKeys::kAuthor,
       true,
       "a signature of another file"},
      {k.sign(GpgKeys::kStranger, digest),
       digest,
       {author},
       kSignatureUnknownKey,
       GpgKeys::kStranger,
       true,
       "a key nobody trusts"},
      {k.sign(GpgKeys::kAuthor, digest),
       digest,
       {},
       kSignatureUnknownKey,
       GpgKeys::kAuthor,
       true,
       "no keyring at all: no key is trusted, none of the caller's home"},
      {k.sign(GpgKeys::kExpired, digest),
       digest,
       {keyring(GpgKeys::kExpired)},
       kSignatureExpired,
       GpgKeys::kExpired,
       true,
       "an expired key"},
      {k.sign(GpgKeys::kRevoked, digest),
       digest,
       {keyring(GpgKeys::kRevoked)},
       kSignatureRevoked,
       GpgKeys::kRevoked,
       true,
       "a revoked key"},
      {k.sign(GpgKeys::kAuthor, digest) + k.sign(GpgKeys::kStranger, digest),
       digest,
       {author},
       kSignatureUnknownKey,
       GpgKeys::kStranger,
       true,
       "two signatures: each must be good"},
      {k.sign(GpgKeys::kAuthor, digest, "--digest-algo SHA1"),
       digest,
       {author},
       kSignatureInvalid,
       GpgKeys::kAuthor,
       true,
       "made with SHA-1"},
      {k.sign(GpgKeys::kAuthor, digest, "--sign"),
       digest,
       {author},
       kSignatureInvalid,
       GpgKeys::kAuthor,
       false,
       "a signed message, not a detached signature"},
      {k.sign(GpgKeys::kAuthor, digest, "--clearsign"),
       digest,
       {author},
       kSignatureInvalid,
       GpgKeys::kAuthor,
       false,
       "a clear-signed message"},
      {k.armoured_key(GpgKeys::kAuthor),
       digest,
       {author},
       kSignatureInvalid,
       GpgKeys::kAuthor,
       false,
       "a key instead of a signature"},
      {"-----BEGIN PGP SIGNATURE-----\n\nZ2FyYmFnZQ==\n-----END PGP SIGNATURE-----\n",
       digest,
       {author},
       kSignatureInvalid,
       GpgKeys::kAuthor,
       false,
       "garbage in armour"},
      {std::string("\x89\x01\x02garbage\xff", 11),
       digest,
       {author},
       kSignatureInvalid,
       GpgKeys::kAuthor,
       false,
       "binary garbage"},
      {"", digest, {author}, kSignatureInvalid, GpgKeys::kAuthor, false, "empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    const KitSignature s = checked(c.signature, c.data, c.keyrings);
    EXPECT_EQ(c.want, s.m_state);
    // Where gpgv names no key the fingerprint must be empty, not merely different from the
    // author's.
    EXPECT_EQ(c.named ? k.fingerprint(c.by) : std::string(), s.m_fingerprint);
    // The user id is stored in the key, not in the signature, so with an unknown key there is none
    // to compare. The SHA-1 row names its key but is invalid, and its user id is left unchecked as
    // well.
    if (c.named && c.want != kSignatureUnknownKey && c.want != kSignatureInvalid) {
      EXPECT_EQ(GpgKeys::user_id(c.by), s.m_userId);
    }
    // The keyrings are recorded whatever the verdict, in the order they were given, and an empty
    // list stays empty.
    EXPECT_EQ(c.keyrings, s.m_keyrings);
  }
}

TEST_F(KitSignatureTest, TheCallersGnupgHomeAndPathPlayNoPart) {
  // gpgv gets an environment of its own and is never looked up: a home
  // whose trustedkeys hold the stranger, and a PATH with a gpgv that says
  // yes to everything, change nothing.
  const std::string signature = s_keys->sign(GpgKeys::kStranger, kDigest);
  // The signature above is made before any of the environment changes, so only the check runs
  // under them.
  const std::string home = m_dir.sub("gnupg");
  mkdir(home.c_str(), 0700);
  // Both names are ones gpgv looks for in its home when it is told of no keyring. If either were
  // consulted, the stranger's key would be found and the state would not be unknown key.
  write_file(home + "/trustedkeys.gpg", s_keys->keyring(GpgKeys::kStranger));
  write_file(home + "/trustedkeys.kbx", s_keys->keyring(GpgKeys::kStranger));
  const std::string bin = m_dir.sub("bin");
  mkdir(bin.c_str(), 0755);
  // Were this script run, it would report a NEWSIG at most and no key, which the parser takes as
  // invalid with no fingerprint. Both expectations at the end would then fail.
  write_file(bin + "/gpgv", "#!/bin/sh\necho '[GNUPG:] NEWSIG' >&3\nexit 0\n");
  chmod((bin + "/gpgv").c_str(), 0755);
  ScopedEnv gnupg("GNUPGHOME", home.c_str());
  ScopedEnv homeDir("HOME", m_dir.path().c_str());
  ScopedEnv path("PATH", bin.c_str());
  const KitSignature s = checked(signature, kDigest, {keyring(GpgKeys::kAuthor)});
  EXPECT_EQ(kSignatureUnknownKey, s.m_state);
  // The fingerprint shows that a real gpgv read the signature: the script above prints none.
  EXPECT_EQ(s_keys->fingerprint(GpgKeys::kStranger), s.m_fingerprint);
}

TEST_F(KitSignatureTest, NoGpgvIsUncheckedNotUnsigned) {
  // Making a mount namespace and mounting over /usr/bin takes privileges an ordinary user does not
  // have.
  if (geteuid() != 0) GTEST_SKIP() << "hides /usr/bin in a mount namespace: needs root";
  // Signature and keyring are made in the parent, while /usr/bin still has its programs; in the
  // child they are gone.
  const std::string signature = s_keys->sign(GpgKeys::kAuthor, kDigest);
  const std::string author = keyring(GpgKeys::kAuthor);
  // In a child of its own mount namespace, where an empty /usr/bin hides gpgv.
  const pid_t pid = fork();
  if (pid == 0) {
    // The order matters: first a namespace of the child's own, then every mount in it made
    // private, and only then the tmpfs. On a system whose root mount is shared, leaving out the
    // private step would let the empty /usr/bin spread to the whole machine.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/usr/bin", "tmpfs", 0, nullptr) != 0) {
      // 77 tells the parent that the setting could not be made, apart from 0 (as expected) and 1
      // (wrong verdict). _exit ends the child at once, so it neither runs the fixture's
      // destructors nor goes on with the remaining tests.
      _exit(77);
    }
    const KitSignature s = checked(signature, kDigest, {author});
    // An EXPECT failing here would be counted in the child's copy of gtest and lost, so the result
    // travels as the exit status. The reason must be ENOENT as well, since unchecked also covers
    // other failures.
    _exit(s.m_state == kSignatureUnchecked && s.m_errno == ENOENT ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // A child killed by a signal has no exit status to read, so this must hold before WEXITSTATUS is
  // used.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// ---------------------------------------------------------------- the file

TEST_F(KitSignatureTest, TheSignatureFileIsReadAsItIsOrNotAtAll) {
  // The kit itself is never created: reading its signature needs only the path.
  const std::string kit = m_dir.sub("vornx8.efd");
  const std::string path = kit + ".sha256.asc";
  EXPECT_EQ(path, narrow_lib(kit_signature_path(widen_lib(kit))));
  const std::string good = s_keys->sign(GpgKeys::kAuthor, kDigest);
  // The link's target is a good signature, so the link row can be refused only for being a link,
  // not for what it leads to.
  write_file(m_dir.sub("elsewhere.asc"), good);
  struct Case {
    // Puts the row's object at `path`, and runs in the loop, not while the table is built. The
    // ASSERTs inside need a function returning void, and a failing one leaves only the lambda, not
    // the test.
    std::function<void()> make;
    SignatureState want;
    SignatureUnreadable why;
    size_t size;  // read: its bytes
    const char* note;
  };
  // The two size rows hold the limit from both sides: 65536 bytes are read whole, while 65537 are
  // refused and none of them is kept, rather than the first 65536.
  const Case kCases[] = {
      {[] {}, kSignatureAbsent, kUnreadableNot, 0, "none"},
      {[&] { write_file(path, good); }, kSignatureRead, kUnreadableNot, good.size(), "a file"},
      {[&] { write_file(path, ""); }, kSignatureRead, kUnreadableNot, 0, "an empty file is read"},
      {[&] { write_file(path, std::string(kSignatureFileLimit, 'x')); }, kSignatureRead,
       kUnreadableNot, kSignatureFileLimit, "at the limit"},
      {[&] { write_file(path, std::string(kSignatureFileLimit + 1, 'x')); }, kSignatureUnreadable,
       kUnreadableTooLarge, 0, "one byte over"},
      {[&] { ASSERT_EQ(0, symlink(m_dir.sub("elsewhere.asc").c_str(), path.c_str())); },
       kSignatureUnreadable, kUnreadableLink, 0, "a link to a good signature"},
      {[&] { ASSERT_EQ(0, symlink("/nowhere", path.c_str())); }, kSignatureUnreadable,
       kUnreadableLink, 0, "a dangling link"},
      // Without O_NONBLOCK the open would wait for a writer for ever.
      {[&] { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); }, kSignatureUnreadable,
       kUnreadableNotRegular, 0, "a FIFO without a writer"},
      {[&] { ASSERT_EQ(0, mkdir(path.c_str(), 0755)); }, kSignatureUnreadable,
       kUnreadableNotRegular, 0, "a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    // Every row uses the same name, and symlink, mkfifo and mkdir fail where something already
    // stands. The first row depends on this too, as it wants nothing there.
    remove_tree(path);
    c.make();
    const KitSignature s = read_kit_signature(widen_lib(kit));
    EXPECT_EQ(c.want, s.m_state);
    EXPECT_EQ(c.why, s.m_unreadable);
    EXPECT_EQ(c.size, s.m_bytes.size());
    // The path is filled in for every state, absent included.
    EXPECT_EQ(path, narrow_lib(s.m_path));
  }
}

// ---------------------------------------------------------------- trust

TEST_F(KitSignatureTest, TrustedKeyringsAreTheDirectorysOwnGpgFiles) {
  const std::string dir = m_dir.sub("trusted.gpg.d");
  mkdir(dir.c_str(), 0755);
  // "b.gpg" is written before "a.gpg" so that the wanted order does not follow from the order of
  // creation. ".gpg", a bare suffix with no name before it, must be passed over.
  for (const char* name : {"b.gpg", "a.gpg", "key.asc", "notes.txt", ".gpg", "open.gpg"}) {
    write_file(dir + "/" + name, "k");
    // Sets the mode outright, because the one a new file gets depends on the umask, and a
    // group-writable file would be passed over.
    chmod((dir + "/" + name).c_str(), 0644);
  }
  chmod((dir + "/open.gpg").c_str(), 0664);  // anyone of the group could add a key
  // Has the right ending but is a directory, so the name alone must not be enough.
  mkdir((dir + "/sub.gpg").c_str(), 0755);
  // A link to a keyring counts here and is listed under its own name, unlike a link at the
  // signature file's name, which is refused.
  ASSERT_EQ(0, symlink((dir + "/a.gpg").c_str(), (dir + "/link.gpg").c_str()));
  std::vector<std::string> want = {dir + "/a.gpg", dir + "/b.gpg", dir + "/link.gpg"};
  // Only root can give a file away with chown, so the case of a foreign owner is tried only then.
  if (geteuid() == 0) {
    // Another user's keyring in root's directory counts for nobody but root.
    write_file(dir + "/c.gpg", "k");
    chmod((dir + "/c.gpg").c_str(), 0644);
    // The call below passes root as the owner, so 4242 is neither root nor the owner and c.gpg
    // must be missing from the list, where it would stand between b.gpg and link.gpg.
    ASSERT_EQ(0, chown((dir + "/c.gpg").c_str(), 4242, 4242));
  }
  EXPECT_EQ(want, trusted_keyrings_in(dir, geteuid()));
  EXPECT_TRUE(trusted_keyrings_in(m_dir.sub("missing"), geteuid()).empty());
}

TEST_F(KitSignatureTest, TheKeyringOptionReplacesTheDirectoriesRootTrustsTheMachinesOnly) {
  const std::string machine = m_dir.sub("etc");
  const std::string config = m_dir.sub("config");
  mkdir(machine.c_str(), 0755);
  // mkdir makes one level at a time, so the parents come first in this list.
  for (const std::string& d :
       {config, config + "/vornsetup", config + "/vornsetup/trusted.gpg.d"}) {
    mkdir(d.c_str(), 0755);
  }
  write_file(machine + "/site.gpg", "k");
  write_file(config + "/vornsetup/trusted.gpg.d/mine.gpg", "k");
  for (const std::string& f :
       {machine + "/site.gpg", config + "/vornsetup/trusted.gpg.d/mine.gpg"}) {
    chmod(f.c_str(), 0644);
  }
  // g_trustPlaces is shared by the whole test program, so it is put back at the end. The checks in
  // between are EXPECTs, which go on after a failure; an ASSERT would return before the restore.
  const TrustPlaces saved = g_trustPlaces;
  // Only the pointer is stored, so `machine` must stay alive and unchanged until the old value is
  // back.
  g_trustPlaces.m_keyrings = machine.c_str();
  ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
  std::vector<std::string> places;
  std::vector<std::string> keyrings = trusted_keyrings("", &places);
  if (geteuid() == 0) {
    EXPECT_EQ(std::vector<std::string>{machine + "/site.gpg"}, keyrings);
    // The user's directory is not even listed as a place for root, though XDG_CONFIG_HOME names it
    // and it holds a keyring. Directories are reported with a final slash.
    EXPECT_EQ(std::vector<std::string>{machine + "/"}, places);
  } else {
    // The machine's directory counts root's keyrings only, and the test's
    // is this user's: the user's own directory is the one that counts.
    EXPECT_EQ(std::vector<std::string>{config + "/vornsetup/trusted.gpg.d/mine.gpg"}, keyrings);
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ((std::vector<std::string>{machine + "/", config + "/vornsetup/trusted.gpg.d/"}),
              places);
  }
  // `places` still holds the directories of the call before; it has to be replaced, not added to.
  // The option's path is reported even though no file is there yet.
  keyrings = trusted_keyrings(m_dir.sub("given.gpg"), &places);
  EXPECT_TRUE(keyrings.empty()) << "a keyring option that names no file trusts nothing";
  EXPECT_EQ(std::vector<std::string>{m_dir.sub("given.gpg")}, places);
  write_file(m_dir.sub("given.gpg"), "k");
  EXPECT_EQ(std::vector<std::string>{m_dir.sub("given.gpg")},
            trusted_keyrings(m_dir.sub("given.gpg"), &places));
  g_trustPlaces = saved;
}

TEST(MachineConfig, Table) {
  struct Case {
    const char* text;
    bool understood;
    // Means nothing in rows that are not understood: the loop leaves it out there.
    bool required;
    const char* note;
  };
  // An empty text is understood and means no requirement; only a line that makes no sense gives
  // false. Blanks are taken off both sides of the "=", and the carriage return off the value.
  const Case kCases[] = {
      {"", true, false, "empty"},
      {"# no requirement yet\n\n", true, false, "comments and empty lines"},
      {"RequireSignature=yes\n", true, true, "yes"},
      {"  RequireSignature = TRUE \r\n", true, true, "blanks, case, CRLF"},
      {"RequireSignature=1", true, true, "1, no final line feed"},
      {"RequireSignature=no\n", true, false, "no"},
      {"RequireSignature=false\n", true, false, "false"},
      {"RequireSignature=yes\nRequireSignature=no\n", true, false, "the last one counts"},
      {"RequireSignature=ja\n", false, false, "a value it does not know"},
      {"RequireSignatures=yes\n", false, false, "a misspelt key"},
      {"requiresignature=yes\n", false, false, "the key's case counts"},
      {"RequireSignature\n", false, false, "no ="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    // Starts from the opposite of the wanted value, so the parser must really set it. For the
    // empty text it starts as true and has to come back false, even though no line mentions the
    // key.
    bool required = !c.required;
    EXPECT_EQ(c.understood, parse_machine_config(c.text, &required));
    if (c.understood) {
      EXPECT_EQ(c.required, required);
    }
  }
}

TEST(MachineConfig, AFileThatCannotBeReadOrUnderstoodRequiresASignature) {
  TempDir dir;
  const std::string conf = dir.sub("vornsetup.conf");
  EXPECT_FALSE(machine_requires_signature(conf)) << "no file";
  write_file(conf, "RequireSignature=no\n");
  EXPECT_FALSE(machine_requires_signature(conf));
  write_file(conf, "RequireSignature=yes\n");
  EXPECT_TRUE(machine_requires_signature(conf));
  write_file(conf, "RequireSignature=perhaps\n");
  EXPECT_TRUE(machine_requires_signature(conf)) << "not understood";
  // The first line says no and the rest is filler of 70000 bytes, 70020 in all. A reader that cut
  // the file at a limit could still find the "no" and lift the requirement, so a file too large
  // must count as one that cannot be read.
  write_file(conf, "RequireSignature=no\n" + std::string(70000, '#'));
  EXPECT_TRUE(machine_requires_signature(conf)) << "too large to be read whole";
  remove_tree(conf);
  mkdir(conf.c_str(), 0755);
  EXPECT_TRUE(machine_requires_signature(conf)) << "a directory";
  remove_tree(conf);
  ASSERT_EQ(0, mkfifo(conf.c_str(), 0600));
  EXPECT_TRUE(machine_requires_signature(conf)) << "a FIFO, not waited for";
  remove_tree(conf);
  write_file(dir.sub("managed"), "RequireSignature=no\n");
  // A link is followed here, unlike at the signature file's name: the "no" in its target is what
  // counts.
  ASSERT_EQ(0, symlink(dir.sub("managed").c_str(), conf.c_str()));
  EXPECT_FALSE(machine_requires_signature(conf)) << "a link to the administrator's file";
  remove_tree(conf);
  ASSERT_EQ(0, mkdir(dir.sub("notdir").c_str(), 0755));
  write_file(dir.sub("file"), "");
  // With a regular file in place of a directory the lookup fails with ENOTDIR, not ENOENT. Only a
  // file that is plainly missing means no requirement; any other failure has to give true.
  EXPECT_TRUE(machine_requires_signature(dir.sub("file") + "/vornsetup.conf"))
      << "a path that cannot be looked into";
}

}  // namespace
