// Unpacking kit containers: round trips through raw deflate, streams that end
// early, damaged data, the files the compressor must leave alone, agreement
// with the reference inflate on every corpus input, and the unpacking bound.
#include "kit/lz_compressor.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <vector>

#include "kit/kit_test_helpers.h"
#include "kit/kit_writer.h"
#include "platform/file_system.h"
#include "tests/support/reference_inflate.h"
#include "tests/support/temp_dir.h"

namespace {

// A non-final stored deflate block (the stream must be at a byte boundary).
std::string stored_block(const std::string& data) {
  uint16_t len = static_cast<uint16_t>(data.size());
  std::string out(1, '\0');
  out.push_back(static_cast<char>(len & 0xFF));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(~len & 0xFF));
  out.push_back(static_cast<char>((~len >> 8) & 0xFF));
  return out + data;
}

class LZCompressorTest : public ::testing::Test {
 protected:
  // Into a new target, as the reader always hands over a fresh file.
  uint32_t unpack(const std::string& container) {
    write_file(source(), container);
    remove_tree(target());
    return LZCompressor().unpack(wide(source()), wide(target()));
  }
  std::string source() const { return m_dir.sub("kit.efd"); }
  std::string target() const { return m_dir.sub("unpacked"); }

  TempDir m_dir;
};

TEST_F(LZCompressorTest, RoundTripsWhateverTheSize) {
  struct Case {
    std::string data;
    int level;
    const char* note;
  };
  const uint32_t k = LZCompressor::kBufferSize;
  const Case cases[] = {
      {"", 9, "empty stream"},
      {"x", 9, "one byte"},
      {std::string(k - 1, 'a'), 9, "one byte short of a buffer"},
      {std::string(k, 'a'), 9, "exactly one buffer"},
      {noise(5 * k), 9, "exactly five buffers, incompressible"},
      {std::string(40 * k, 'z'), 9, "forty buffers from a tiny stream"},
      {noise(1000003), 0, "stored blocks, many buffers and a tail"},
      {noise(3 * k) + std::string(3 * k, 'q'), 6, "mixed, exact multiple"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    ASSERT_EQ(0u, unpack(deflate_raw(c.data, c.level)));
    EXPECT_TRUE(read_file(target()) == c.data);
  }
}

TEST_F(LZCompressorTest, IgnoresBytesAfterTheStream) {
  std::string data = noise(70000);
  ASSERT_EQ(0u, unpack(deflate_raw(data) +
                       std::string("trailing garbage \x07\xff\x00 that is no deflate", 39)));
  EXPECT_TRUE(read_file(target()) == data);
}

TEST_F(LZCompressorTest, StreamCutShortIsDamagedAndKeepsWhatCouldBeDecoded) {
  std::string data = noise(200000);
  std::string container = deflate_raw(data, 0);
  EXPECT_EQ(13u, unpack(container.substr(0, container.size() / 2)));
  std::string got = read_file(target());
  EXPECT_LT(got.size(), data.size());
  EXPECT_GT(got.size(), 0u);
  EXPECT_TRUE(data.compare(0, got.size(), got) == 0) << "a prefix of the real data";
  // Only the last bytes missing (the end of the final block): every data
  // byte may be there, and it is still no whole kit.
  EXPECT_EQ(13u, unpack(container.substr(0, container.size() - 4)));
  EXPECT_EQ(0u, unpack(container));
}

// A stream of non-final blocks only: all its data decodes, but the kit's end
// was never reached.
TEST_F(LZCompressorTest, StreamWithoutAFinalBlockIsDamaged) {
  EXPECT_EQ(13u, unpack(stored_block("hello") + stored_block("world")));
  EXPECT_EQ("helloworld", read_file(target()));
  // The same with an empty final stored block is whole.
  EXPECT_EQ(0u, unpack(stored_block("hello") + std::string("\x01\x00\x00\xff\xff", 5)));
  EXPECT_EQ("hello", read_file(target()));
}

TEST_F(LZCompressorTest, DamagedDataGives13AndKeepsWhatCameBefore) {
  // A final block with the reserved block type 3.
  EXPECT_EQ(13u, unpack(std::string("\x07\x00\x00\x00", 4)));

  // A stored block "hello", then a block with the reserved type.
  std::string container("\x00\x05\x00\xfa\xffhello\x07", 11);
  EXPECT_EQ(13u, unpack(container));
  EXPECT_EQ("hello", read_file(target()));

  // Damage after several buffers were written: six stored blocks, then a
  // block with the reserved type. Everything before the damage is kept.
  std::string data = noise(6 * 40000);
  std::string blocks;
  for (int i = 0; i < 6; ++i) blocks += stored_block(data.substr(i * 40000, 40000));
  EXPECT_EQ(13u, unpack(blocks + "\x07"));
  EXPECT_TRUE(read_file(target()) == data);
}

// An empty file is a kit cut before its first byte.
TEST_F(LZCompressorTest, EmptyContainerIsDamagedAndLeavesAnEmptyTarget) {
  EXPECT_EQ(13u, unpack(""));
  ASSERT_TRUE(path_exists(target()));
  EXPECT_EQ("", read_file(target()));
}

TEST_F(LZCompressorTest, MissingContainerLeavesTargetAlone) {
  EXPECT_EQ(2u, LZCompressor().unpack(wide(m_dir.sub("missing.efd")), wide(target())));
  EXPECT_FALSE(path_exists(target()));

  write_file(target(), "keep me");
  EXPECT_EQ(2u, LZCompressor().unpack(wide(m_dir.sub("missing.efd")), wide(target())));
  EXPECT_EQ("keep me", read_file(target()));
}

TEST_F(LZCompressorTest, TargetThatCannotBeCreatedGivesItsCode) {
  write_file(source(), deflate_raw("data"));
  EXPECT_EQ(2u, LZCompressor().unpack(wide(source()), wide(m_dir.sub("no/such/dir/out"))));
  EXPECT_FALSE(path_exists(m_dir.sub("no")));
}

TEST_F(LZCompressorTest, ContainerThatIsNoFileIsRefused) {
  // A directory opens read-only but cannot be mapped as a container.
  EXPECT_NE(0u, LZCompressor().unpack(wide(m_dir.path()), wide(target())));
}

std::vector<std::string> corpus(const std::string& dir) {
  std::vector<std::string> inputs;
  for (const std::string& name : list_names(dir)) inputs.push_back(read_file(dir + "/" + name));
  return inputs;
}

// Text as the bench's payloads hold it: words and numbers, about 4:1.
std::string text_like(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"template", "report", "ledger", "invoice", "stock",
                                       "layout",   "period", "vendor", "form",    "total"};
  std::string out;
  uint32_t x = seed;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    out += kWords[(x >> 16) % 10];
    out += (x >> 8) % 9 == 0 ? " " + std::to_string(x % 100000) + "\n" : " ";
  }
  out.resize(size);
  return out;
}

// The kit's inflate against the reference (zlib), which has always decided
// what a damaged kit is: on every input the same answer and the same bytes.
// The one difference allowed is a stream zlib refuses for its Huffman code
// set, which the kit's inflate may take (see refused_for_its_code_set).
class InflateAgreementTest : public LZCompressorTest {
 protected:
  void expect_agreement(const std::string& container, const std::string& note) {
    std::string want;
    const bool sound = inflate_raw(container, want);
    const uint32_t rc = unpack(container);
    const std::string got = path_exists(target()) ? read_file(target()) : "";
    if (!sound && rc == 0 && refused_for_its_code_set(container)) {
      EXPECT_EQ(0, got.compare(0, want.size(), want)) << note << ": zlib's bytes come first";
      return;
    }
    EXPECT_EQ(sound ? 0u : 13u, rc) << note;
    EXPECT_TRUE(got == want) << note << ": " << got.size() << " bytes, reference " << want.size();
    ++m_checked;
  }

  // The container itself, cut at `cuts` points, and with one byte changed
  // at `changes` points.
  void expect_agreement_with_damage(const std::string& container, const std::string& note,
                                    size_t cuts = 16, size_t changes = 8) {
    expect_agreement(container, note);
    for (size_t i = 1; i <= cuts && container.size() > 1; ++i) {
      expect_agreement(container.substr(0, container.size() * i / (cuts + 1)),
                       note + " cut at " + std::to_string(i) + "/" + std::to_string(cuts + 1));
    }
    for (size_t i = 0; i < changes && !container.empty(); ++i) {
      std::string damaged = container;
      damaged[container.size() * i / changes] ^= static_cast<char>(0x5A + i);
      expect_agreement(
          damaged, note + " byte changed at " + std::to_string(i) + "/" + std::to_string(changes));
    }
  }

  int m_checked = 0;
};

TEST_F(InflateAgreementTest, OnEveryCorpusInputCutAndDamaged) {
  const std::string fuzz = VORN_SOURCE_DIR "/fuzz/corpus/";
  const std::vector<std::string> containers = corpus(fuzz + "kit_container_fuzz");
  const std::vector<std::string> unpacked = corpus(fuzz + "kit_open_fuzz");
  ASSERT_FALSE(containers.empty());
  ASSERT_FALSE(unpacked.empty());
  for (size_t i = 0; i < containers.size(); ++i) {
    expect_agreement_with_damage(containers[i], "container " + std::to_string(i));
  }
  for (size_t i = 0; i < unpacked.size(); ++i) {
    for (int level : {0, 1, 6, 9}) {
      expect_agreement_with_damage(deflate_raw(unpacked[i], level),
                                   "kit " + std::to_string(i) + " level " + std::to_string(level));
    }
  }
  EXPECT_GT(m_checked, 0);
}

// A small kit's container cut at every byte, at every level: the two inflates
// agree on each cut (damaged, with the same bytes decoded before the cut),
// and only the whole container, or one with bytes after its end, is sound.
TEST_F(InflateAgreementTest, OnASmallKitCutAtEveryByte) {
  const std::vector<KitFile> files = {{"forms/a.tpl", "alpha form\n", 1700000000, 0},
                                      {"b.tpl", noise(300), 1700000000, 0},
                                      {"c.tpl", std::string(200, 'c'), 1700000000, 0}};
  const std::string kit = build_unpacked_kit({{"en", "P", "V", "r.htm"}}, files);
  for (int level : {0, 1, 6, 9}) {
    const std::string container = deflate_raw(kit, level);
    for (size_t n = 0; n < container.size(); ++n) {
      const std::string note = "level " + std::to_string(level) + " cut at " + std::to_string(n) +
                               " of " + std::to_string(container.size());
      std::string reference;
      EXPECT_FALSE(inflate_raw(container.substr(0, n), reference)) << note;
      expect_agreement(container.substr(0, n), note);  // 13 from the kit's inflate too
      if (HasFailure()) return;
    }
    expect_agreement(container, "level " + std::to_string(level) + " whole");
    EXPECT_EQ(0u, unpack(container + "tail"));
    EXPECT_TRUE(read_file(target()) == kit);
  }
}

// Kits shaped like the bench's: a few large files of text, and many small
// files of it in directories; larger than the inflate's buffers many times.
TEST_F(InflateAgreementTest, OnKitsShapedLikeTheBenchPayloads) {
  std::vector<KitFile> big;
  for (int i = 0; i < 3; ++i) {
    big.push_back({"big" + std::to_string(i) + ".txt", text_like(3 << 20, i + 1), 1700000000, 0});
  }
  std::vector<KitFile> many;
  for (int i = 0; i < 600; ++i) {
    many.push_back({"dir" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".txt",
                    text_like(2048 + (i * 4099) % 14336, i + 7), 1700000000, 0});
  }
  const std::vector<KitDesc> descs = {{"en", "P", "V", "readme.htm"}};
  for (int level : {1, 9}) {
    const std::string note = " level " + std::to_string(level);
    expect_agreement_with_damage(deflate_raw(build_unpacked_kit(descs, big), level), "big" + note,
                                 5, 4);
    expect_agreement_with_damage(deflate_raw(build_unpacked_kit(descs, many), level), "many" + note,
                                 5, 4);
  }
}

// A dynamic block whose literal/length code leaves half its patterns unused
// ('a' one bit, end of block two), then "aa" and the end: zlib refuses the
// code, the kit's inflate decodes it.
TEST_F(InflateAgreementTest, ACodeSetThatLeavesPatternsUnusedIsTheOneDifference) {
  const std::string container("\x05\xc0\x01\x09\x00\x00\x00\x80\xa0\xad\xfe\x3f\x91\x04", 14);
  std::string reference;
  EXPECT_FALSE(inflate_raw(container, reference));
  EXPECT_TRUE(refused_for_its_code_set(container));
  EXPECT_EQ(0u, unpack(container));
  EXPECT_EQ("aa", read_file(target()));
}

// The unpacking stops at the free space of the target's volume, with its own
// code (112) so that the reader can tell it from damage (13); it stops there,
// not after writing the whole bomb.
TEST_F(LZCompressorTest, StopsAtTheFreeSpaceOfTheTargetsVolume) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string small = m_dir.sub("small");
  ASSERT_EQ(0, mkdir(small.c_str(), 0700));
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const std::string bomb = deflate_raw(std::string(64 << 20, '\0'));  // 64 MiB from 64 KiB
  write_file(source(), bomb);
  const std::string out = small + "/unpacked";
  EXPECT_EQ(kErrorDiskFull, LZCompressor().unpack(wide(source()), wide(out)));
  struct stat st;
  ASSERT_EQ(0, stat(out.c_str(), &st));
  EXPECT_LE(st.st_size, 1 << 20);
  // What fits is unpacked as before.
  write_file(source(), deflate_raw(std::string(512 << 10, 'k')));
  unlink(out.c_str());
  EXPECT_EQ(0u, LZCompressor().unpack(wide(source()), wide(out)));
  EXPECT_EQ(std::string(512 << 10, 'k'), read_file(out));
  umount2(small.c_str(), MNT_DETACH);
}

TEST_F(LZCompressorTest, PackDoesNothing) {
  write_file(source(), "plain");
  EXPECT_EQ(1u, LZCompressor().pack(wide(source()), wide(target())));
  EXPECT_FALSE(path_exists(target()));
  EXPECT_EQ("plain", read_file(source()));
}

}  // namespace
