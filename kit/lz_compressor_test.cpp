// Unpacking kit containers: round trips through raw deflate, streams that end
// early, damaged data, and the files the compressor must leave alone.
#include "kit/lz_compressor.h"

#include <gtest/gtest.h>

#include "kit/kit_test_helpers.h"
#include "kit/kit_writer.h"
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

TEST_F(LZCompressorTest, StreamCutShortGivesWhatCouldBeDecoded) {
  std::string data = noise(200000);
  std::string container = deflate_raw(data, 0);
  ASSERT_EQ(0u, unpack(container.substr(0, container.size() / 2)));
  std::string got = read_file(target());
  EXPECT_LT(got.size(), data.size());
  EXPECT_GT(got.size(), 0u);
  EXPECT_TRUE(data.compare(0, got.size(), got) == 0) << "a prefix of the real data";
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

TEST_F(LZCompressorTest, EmptyContainerGivesEmptyTarget) {
  ASSERT_EQ(0u, unpack(""));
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

TEST_F(LZCompressorTest, PackDoesNothing) {
  write_file(source(), "plain");
  EXPECT_EQ(1u, LZCompressor().pack(wide(source()), wide(target())));
  EXPECT_FALSE(path_exists(target()));
  EXPECT_EQ("plain", read_file(source()));
}

}  // namespace
