// The kit writer's file handling: a kit on disk is replaced only by a complete
// one, and a kit that cannot be written leaves nothing behind; a kit streamed
// from the files on disk has the bytes of the one built in memory.
#include "kit/kit_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(KitWriter, ContainerReplacesAnOlderKitWholeAndLeavesNoTemporaryBeside) {
  TempDir dir;
  std::string kit = dir.sub("vornx8.efd");
  write_kit(kit, {{"en", "P", "V", "readme.htm"}}, {{"a.txt", "old", 0}});
  std::string newer = deflate_raw(build_unpacked_kit({}, {{"b.txt", "new data", 100}}));
  write_container(kit, newer);
  EXPECT_EQ(newer, read_file(kit));
  EXPECT_EQ(std::vector<std::string>{"vornx8.efd"}, list_names(dir.path()));
  struct stat st;
  ASSERT_EQ(0, stat(kit.c_str(), &st));
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0666u & ~mask, st.st_mode & 0777u);
}

TEST(KitWriter, ContainerThatCannotBeWrittenFailsAndLeavesTheDirectoryAsItWas) {
  TempDir dir;
  EXPECT_TRUE(write_container(dir.sub("missing/vornx8.efd"), "x").failed());
  // A directory stands at the path: the rename fails, the temporary goes.
  ASSERT_EQ(0, mkdir(dir.sub("vornx8.efd").c_str(), 0755));
  EXPECT_TRUE(write_container(dir.sub("vornx8.efd"), "x").failed());
  EXPECT_EQ(std::vector<std::string>{"vornx8.efd"}, list_names(dir.path()));
}

// Files larger than the writer's pieces, empty ones, both layouts: the same
// container, byte for byte, as the kit built whole in memory.
TEST(KitWriter, StreamedKitHasTheBytesOfTheKitBuiltInMemory) {
  TempDir dir;
  std::vector<KitFile> files;
  std::vector<KitFileSource> sources;
  std::string big;
  for (uint32_t x = 1; big.size() < (3u << 20) + 17; x = x * 1103515245u + 12345u) {
    big += "line " + std::to_string(x % 9973) + (x % 7 == 0 ? "\n" : " ");
  }
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"a/empty.txt", ""}, {"a/small.txt", "small"}, {"big.txt", big}, {"z.txt", big.substr(5)}};
  int i = 0;
  for (const auto& c : contents) {
    const std::string source = dir.sub("src" + std::to_string(i));
    write_file(source, c.second);
    files.push_back({c.first, c.second, 1700000000 + i, 0});
    sources.push_back({c.first, source, 1700000000 + i, c.second.size()});
    ++i;
  }
  const std::vector<KitDesc> descs = {{"en", "P", "V", "r.htm"}, {"de", "P", "V", "r_de.htm"}};
  for (bool shortLayout : {false, true}) {
    SCOPED_TRACE(shortLayout);
    pack_kit(dir.sub("streamed.efd"), descs, sources, shortLayout);
    write_kit(dir.sub("whole.efd"), descs, files, shortLayout);
    EXPECT_TRUE(read_file(dir.sub("streamed.efd")) == read_file(dir.sub("whole.efd")));
  }
}

// A file that is not the size it had when the tree was listed (grown,
// shrunk, gone) fails the kit; an older kit at the path stays, nothing else.
TEST(KitWriter, StreamedKitOfAFileThatChangedFailsAndLeavesTheOldKit) {
  TempDir dir;
  const std::string kit = dir.sub("vornx8.efd");
  write_file(kit, "older kit");
  write_file(dir.sub("f"), "12345");
  struct Case {
    uint64_t size;
    const char* source;
    const char* note;
  };
  const Case cases[] = {{4, "f", "grew"}, {6, "f", "shrank"}, {5, "gone", "gone"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_TRUE(pack_kit(kit, {}, {{"f", dir.sub(c.source), 0, c.size}}).failed());
    EXPECT_EQ("older kit", read_file(kit));
    EXPECT_EQ((std::vector<std::string>{"f", "vornx8.efd"}), list_names(dir.path()));
  }
}

// Texts from outside are checked before they go into a kit; what is not
// UTF-8 never stops the writer, it becomes U+FFFD.
TEST(KitWriter, TextsThatAreNotUtf8AreToldAndReplaced) {
  struct Case {
    std::string utf8;
    bool valid;
    std::u16string units;
    const char* note;
  };
  const Case cases[] = {
      {"a\xC3\xA9", true, u"a\u00E9", "two-byte form"},
      {"\xF0\x9F\x98\x80", true, u"\xD83D\xDE00", "above U+FFFF: a surrogate pair"},
      {"a\xFF"
       "b",
       false, u"a\uFFFDb", "a byte that starts nothing"},
      {"\xC3", false, u"\uFFFD", "cut short"},
      {"\xC0\xAF", false, u"\uFFFD\uFFFD", "overlong"},
      {"\xED\xA0\x80", false, u"\uFFFD\uFFFD\uFFFD", "an encoded surrogate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(c.valid, is_utf8(c.utf8));
    EXPECT_TRUE(c.units == utf8_to_utf16(c.utf8));
  }
  EXPECT_EQ("\xEF\xBF\xBD", utf16_to_utf8(std::u16string(1, static_cast<char16_t>(0xD800))));
}

// A kit the offsets cannot address is refused before anything is written.
TEST(KitWriter, AKitOf4GiBOrMoreIsRefusedBeforeWriting) {
  TempDir dir;
  write_file(dir.sub("f"), "x");
  const std::string kit = dir.sub("vornx8.efd");
  const KitWriteError error = pack_kit(kit, {}, {{"f", dir.sub("f"), 0, 0xFFFFFFFFull}});
  EXPECT_EQ("kit too large: the unpacked kit must stay below 4 GiB", error.message);
  EXPECT_EQ(std::vector<std::string>{"f"}, list_names(dir.path()));
}

}  // namespace
