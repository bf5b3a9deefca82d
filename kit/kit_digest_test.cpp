// The kit's digest: SHA-256 against known values, the digest file as
// sha256sum writes and strictly checks it (each case run through the real
// sha256sum), the file beside the kit as the installer reads it, the hash
// the unpacking takes on the way, and the reader's refusal of a changed kit.
#include "kit/kit_digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kit/install_data.h"
#include "kit/kit_test_helpers.h"
#include "kit/kit_writer.h"
#include "tests/support/temp_dir.h"

namespace {

Sha256Digest sha256_of(const std::string& data) {
  Sha256 hash;
  hash.update(data.data(), data.size());
  return hash.finish();
}

// Exit status of a shell command line run in `dir`.
int run_in(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && " + command + " >/dev/null 2>&1";
  const int status = system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_sha256sum() { return system("command -v sha256sum >/dev/null 2>&1") == 0; }

TEST(Sha256Test, KnownValues) {
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
            digest_hex(sha256_of("")));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            digest_hex(sha256_of("abc")));
  // In pieces of every size, the same digest as at once.
  const std::string data = noise(100000);
  for (size_t piece : {1, 63, 64, 65, 4096, 99999}) {
    Sha256 hash;
    for (size_t at = 0; at < data.size(); at += piece) {
      hash.update(data.data() + at, std::min(piece, data.size() - at));
    }
    EXPECT_EQ(sha256_of(data), hash.finish()) << piece;
  }
}

TEST(DigestFileTest, TheLineIsSha256sumsOwnAndItsCheckAcceptsIt) {
  if (!have_sha256sum()) GTEST_SKIP() << "no sha256sum";
  TempDir dir;
  for (const std::string name : {"vornx8.efd", "kit with blanks.efd", "back\\slash.efd"}) {
    SCOPED_TRACE(name);
    const std::string content = noise(3000);
    write_file(dir.sub(name), content);
    const std::string line = digest_line(sha256_of(content), name);
    write_file(dir.sub("d.sha256"), line);
    EXPECT_EQ(0, run_in(dir.path(), "sha256sum --check --strict d.sha256"));
    // Byte for byte what sha256sum writes itself.
    EXPECT_EQ(0, run_in(dir.path(), "sha256sum -- '" + name + "' | cmp -s - d.sha256"));
    std::vector<Sha256Digest> digests;
    ASSERT_TRUE(parse_digest_file(line, name, &digests));
    ASSERT_EQ(1u, digests.size());
    EXPECT_EQ(sha256_of(content), digests[0]);
  }
  EXPECT_EQ(std::string(64, '0').size() + 2 + 10 + 1,
            digest_line(Sha256Digest{}, "vornx8.efd").size());
}

// What the installer takes is what `sha256sum --check --strict` takes for a
// kit alone in its directory; each case is run through it as well.
TEST(DigestFileTest, ReadAsTheStrictCheckOfSha256sumReadsIt) {
  const std::string content = "the container";
  const std::string h = digest_hex(sha256_of(content));
  std::string H = h;
  for (char& c : H) c = static_cast<char>(toupper(c));
  const std::string other = digest_hex(sha256_of("another"));
  struct Case {
    std::string text;
    bool taken;  // parsed, and the digest matches the kit
    const char* note;
  };
  const Case cases[] = {
      {h + "  vornx8.efd\n", true, "as sha256sum writes it"},
      {H + "  vornx8.efd\n", true, "upper-case hex"},
      {h + "  vornx8.efd\r\n", true, "CRLF"},
      {h + "  vornx8.efd", true, "no final line feed"},
      {h + " *vornx8.efd\n", true, "binary mark"},
      {h + " vornx8.efd\n", true, "one blank"},
      {h + "\tvornx8.efd\n", true, "a tab"},
      {"  " + h + "  vornx8.efd\n", true, "leading blanks"},
      {"# made by hand\n\n" + h + "  vornx8.efd\n\n", true, "comment and empty lines"},
      {"SHA256 (vornx8.efd) = " + h + "\n", true, "tagged"},
      {h + "  ./vornx8.efd\n", true, "./ before the name"},
      {"\\" + h + "  vornx8.efd\n", true, "escaped line"},
      {h + "  vornx8.efd\n" + h + "  vornx8.efd\n", true, "the same line twice"},
      {h + "  other.efd\n", false, "the wrong name inside"},
      {h + "  vornx8.efd.sha256\n", false, "the digest file's own name"},
      {h + "  vornx8.efd junk\n", false, "trailing garbage on the line"},
      {h + "  vornx8.efd \n", false, "a trailing blank"},
      {h + "  vornx8.efd\ngarbage\n", false, "a garbage line after it"},
      {h + "  vornx8.efd\n" + std::string("\0x", 2), false, "a NUL after it"},
      {h + "  vornx8.efd\r\r\n", false, "two carriage returns"},
      {h.substr(1) + "  vornx8.efd\n", false, "63 digits"},
      {h + "0  vornx8.efd\n", false, "65 digits"},
      {h + "0 vornx8.efd\n", false, "65 digits, one blank"},
      {h + "0*vornx8.efd\n", false, "65 digits, the binary mark"},
      {h.substr(0, 63) + "g  vornx8.efd\n", false, "not hex"},
      {h + "vornx8.efd\n", false, "no blank"},
      {h + "\n", false, "no name"},
      {other + "  vornx8.efd\n", false, "another digest"},
      {h + "  vornx8.efd\n" + other + "  vornx8.efd\n", false, "a second line that differs"},
      {"", false, "empty"},
      {"# nothing but a comment\n", false, "no checksum line"},
  };
  const bool real = have_sha256sum();
  TempDir dir;
  write_file(dir.sub("vornx8.efd"), content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::vector<Sha256Digest> digests;
    bool taken = parse_digest_file(c.text, "vornx8.efd", &digests);
    for (const Sha256Digest& d : digests) taken = taken && d == sha256_of(content);
    EXPECT_EQ(c.taken, taken);
    if (!real) continue;
    write_file(dir.sub("vornx8.efd.sha256"), c.text);
    EXPECT_EQ(c.taken, run_in(dir.path(), "sha256sum --check --strict vornx8.efd.sha256") == 0)
        << "sha256sum disagrees";
  }
}

TEST(DigestFileTest, TheFileBesideTheKit) {
  TempDir dir;
  const std::string kit = dir.sub("vornx8.efd");
  const std::string digest = kit + ".sha256";
  EXPECT_EQ(widen_lib(digest), kit_digest_path(widen_lib(kit)));

  KitDigestFile read = read_kit_digest(widen_lib(kit));
  EXPECT_EQ(kDigestAbsent, read.m_state);
  EXPECT_EQ(widen_lib(digest), read.m_path);

  write_file(digest, digest_line(sha256_of("x"), "vornx8.efd"));
  read = read_kit_digest(widen_lib(kit));
  ASSERT_EQ(kDigestRead, read.m_state);
  ASSERT_EQ(1u, read.m_digests.size());
  EXPECT_EQ(sha256_of("x"), read.m_digests[0]);

  write_file(digest, "not a digest\n");
  read = read_kit_digest(widen_lib(kit));
  EXPECT_EQ(kDigestUnparseable, read.m_state);
  EXPECT_EQ(kErrorInvalidData, read.m_code);

  // A valid line after more padding than a digest file holds.
  write_file(digest,
             std::string(kDigestFileLimit, '\n') + digest_line(sha256_of("x"), "vornx8.efd"));
  EXPECT_EQ(kDigestUnparseable, read_kit_digest(widen_lib(kit)).m_state);

  // No regular file: refused at once, never waited for.
  remove_tree(digest);
  ASSERT_EQ(0, mkfifo(digest.c_str(), 0600));
  read = read_kit_digest(widen_lib(kit));
  EXPECT_EQ(kDigestUnreadable, read.m_state);
  EXPECT_NE(0u, read.m_code);
  remove_tree(digest);
  ASSERT_EQ(0, mkdir(digest.c_str(), 0700));
  EXPECT_EQ(kDigestUnreadable, read_kit_digest(widen_lib(kit)).m_state);
}

class ContainerHashTest : public ::testing::Test {
 protected:
  ContainerHashTest() : m_tmp(m_dir.sub("tmp")) {}
  std::string kit() const { return m_dir.sub("vornx8.efd"); }
  TempDir m_dir;
  ScopedTmpdir m_tmp;
};

// A damaged container (found by kit_container_fuzz) at which ISA-L's inflate
// stops with its count of input bytes left at 2^32-1: that count is no bound
// of what it read.
const std::string kIsalCountWraps(
    "\x63\x60\x60\x60\x60\x07\xe2\x00\x86\x22\x86\x7c\x86\x14\x86\x52"
    "\x86\x64\x86\x12\x06\x36\xa0\x48\x18\x43\x2a\x43\x1e\x50\x24\x1f"
    "\x28\xc3\x05\xe4\x83\x58\xc9\x0c\xc5\x0c\x31\x40\xbe\x1e\x43\x06"
    "\x50\x55\x2e\x03\x23\x50\x5c\x07\x88\x71\xc9\x33\x38\x4e\x00\xbe"
    "\x0e\xde\x0f\x52\xc6\xc0\x0a\xc4\x19\xa9\x39\x39\xf9\x00",
    78);

// The hash taken on the way is the file's, on every path of the unpacking:
// the fast inflate to its end, the zlib retry of a damaged or cut stream,
// bytes after the end, an empty file, a stream many buffers long.
TEST_F(ContainerHashTest, TheUnpackingHashesTheWholeFileOnEveryPath) {
  const std::string container = deflate_raw(noise(3 * LZCompressor::kBufferSize), 6);
  struct Case {
    std::string bytes;
    uint32_t code;
    const char* note;
  };
  const Case cases[] = {
      {container, 0, "whole"},
      {container + "bytes after the end", 0, "trailing bytes"},
      {container.substr(0, container.size() / 2), 13, "cut"},
      {std::string("\x07", 1) + container, 13, "damaged at the first byte"},
      {"", 13, "empty"},
      {deflate_raw(std::string(20 * LZCompressor::kBufferSize, 'z')), 0, "many buffers"},
      {kIsalCountWraps, 13, "damaged where ISA-L leaves its count of bytes left wrapped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    write_file(kit(), c.bytes);
    ContainerHash hash;
    EXPECT_EQ(c.code, LZCompressor().unpack(wide(kit()), wide(m_dir.sub("out")), &hash));
    EXPECT_TRUE(hash.m_known);
    EXPECT_EQ(digest_hex(sha256_of(c.bytes)), digest_hex(hash.m_digest));
  }
  ContainerHash hash;
  EXPECT_EQ(2u, LZCompressor().unpack(wide(m_dir.sub("missing")), wide(m_dir.sub("out")), &hash));
  EXPECT_FALSE(hash.m_known);
}

TEST_F(ContainerHashTest, TheReaderRefusesAContainerItsDigestDoesNotName) {
  const std::string good = deflate_raw(example_kit_bytes());
  const Sha256Digest want = sha256_of(good);
  const std::vector<Sha256Digest> expected = {want};
  struct Case {
    std::string bytes;
    uint32_t code;
    const char* note;
  };
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x10;
  const Case cases[] = {
      {good, 0, "the published container"},
      {good + "x", kErrorDigestMismatch, "one byte appended"},
      {flipped, kErrorDigestMismatch, "one bit flipped"},
      {good.substr(0, good.size() - 1), kErrorDigestMismatch, "cut: the digest speaks first"},
      {"", kErrorDigestMismatch, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    write_file(kit(), c.bytes);
    KitReader reader;
    EXPECT_EQ(c.code, reader.open(wide(kit()), &expected));
    EXPECT_TRUE(reader.m_containerHash.m_known);
    EXPECT_EQ(sha256_of(c.bytes), reader.m_containerHash.m_digest);
    EXPECT_EQ(c.code == 0, reader.m_handle != kInvalidHandle);
    if (c.code != 0) {
      EXPECT_TRUE(reader.m_files.empty());
      EXPECT_TRUE(list_names(m_dir.sub("tmp")).empty()) << "nothing left in TMPDIR";
    }
  }
  // A damaged container whose digest is right: the kit itself is bad.
  const std::string bad("\x07\x00\x00\x00", 4);
  write_file(kit(), bad);
  const std::vector<Sha256Digest> ofBad = {sha256_of(bad)};
  KitReader reader;
  EXPECT_EQ(13u, reader.open(wide(kit()), &ofBad));
  // Without a digest the hash is still taken, for the report.
  write_file(kit(), good);
  KitReader plain;
  EXPECT_EQ(0u, plain.open(wide(kit())));
  EXPECT_EQ(want, plain.m_containerHash.m_digest);
}

}  // namespace
