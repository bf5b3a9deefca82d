// The kit reader: both description layouts, the file table, damaged and
// hostile kits (which must fail at once and leave no temporary file), and
// extraction with copy().
#include "kit/install_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "kit/kit_test_helpers.h"
#include "kit/kit_writer.h"
#include "runtime/memory_manager.h"
#include "tests/support/temp_dir.h"

namespace {

std::string u8(const WideString& text) {
  return utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

uint64_t filetime(const _FILETIME& t) {
  return static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
}

// Every test gets its own TMPDIR, so it can see what the reader leaves there.
class InstallDataTest : public ::testing::Test {
 protected:
  InstallDataTest() : m_tmp(m_dir.sub("tmp")) {}

  // Writes the container of `unpacked` and opens it with `reader`, streamed
  // where `stream` allows it.
  uint32_t open_unpacked(KitReader& reader, const std::string& unpacked, bool stream = false) {
    write_file(kit(), deflate_raw(unpacked));
    reader.m_allowStream = stream;
    return reader.open(wide(kit()));
  }
  std::string kit() const { return m_dir.sub("kit.efd"); }
  std::string tmp() const { return m_dir.sub("tmp"); }
  std::string out(const std::string& name) const { return m_dir.sub(name); }

  TempDir m_dir;
  ScopedTmpdir m_tmp;
};

TEST_F(InstallDataTest, ReadsTheWorkedExample) {
  std::string unpacked =
      build_unpacked_kit({{"en", "P", "V", "r.htm"}}, {{"a.txt", "abc", kEpoch2000}});
  ASSERT_EQ(87u, unpacked.size());
  ASSERT_TRUE(unpacked == example_kit_bytes());

  KitReader reader;
  ASSERT_EQ(0u, open_unpacked(reader, unpacked));
  ASSERT_EQ(1u, reader.m_descriptions.size());
  EXPECT_EQ("en", u8(reader.m_descriptions[0].m_language));
  EXPECT_EQ("P", u8(reader.m_descriptions[0].m_product));
  EXPECT_EQ("V", u8(reader.m_descriptions[0].m_vendor));
  EXPECT_EQ("r.htm", u8(reader.m_descriptions[0].m_document));
  ASSERT_EQ(1u, reader.m_files.size());
  EXPECT_EQ("a.txt", u8(reader.m_files[0].m_name));
  EXPECT_EQ(0x256D4000u, reader.m_files[0].m_lastWriteTime.dwLowDateTime);
  EXPECT_EQ(0x01BF53EBu, reader.m_files[0].m_lastWriteTime.dwHighDateTime);
  EXPECT_EQ(84u, reader.m_files[0].m_offset);
  EXPECT_EQ(3u, reader.m_files[0].m_size);

  ASSERT_EQ(0u, reader.copy(0, wide(out("a.txt"))));
  EXPECT_EQ("abc", read_file(out("a.txt")));
  struct stat st;
  ASSERT_EQ(0, stat(out("a.txt").c_str(), &st));
  EXPECT_EQ(kEpoch2000, st.st_mtime);
}

TEST_F(InstallDataTest, ShortLayoutWithEmptyTexts) {
  std::string unpacked;
  put_u32(unpacked, 0);
  put_str(unpacked, "");
  put_str(unpacked, "");
  put_str(unpacked, "");
  put_u32(unpacked, 0);
  ASSERT_EQ(20u, unpacked.size());
  unpacked += "data";

  KitReader reader;
  ASSERT_EQ(0u, open_unpacked(reader, unpacked));
  ASSERT_EQ(1u, reader.m_descriptions.size());
  EXPECT_EQ("en", u8(reader.m_descriptions[0].m_language));
  EXPECT_TRUE(reader.m_descriptions[0].m_product.empty());
  EXPECT_TRUE(reader.m_descriptions[0].m_vendor.empty());
  EXPECT_TRUE(reader.m_descriptions[0].m_document.empty());
  EXPECT_TRUE(reader.m_files.empty());
}

TEST_F(InstallDataTest, ShortLayoutTextsAndFiles) {
  // Non-ASCII texts, a character outside the basic plane (a surrogate pair).
  const std::string product = "Prod\xC3\xBCkt \xE2\x82\xAC \xF0\x9D\x84\x9E";
  std::string unpacked = build_unpacked_kit({{"xx", product, "Vendor", "docs\\read me.htm"}},
                                            {{"one", "1", 10}, {"dir\\two", "22", 20}}, true);
  KitReader reader;
  ASSERT_EQ(0u, open_unpacked(reader, unpacked));
  ASSERT_EQ(1u, reader.m_descriptions.size());
  EXPECT_EQ("en", u8(reader.m_descriptions[0].m_language)) << "short layout is always English";
  EXPECT_EQ(product, u8(reader.m_descriptions[0].m_product));
  EXPECT_EQ(12u, reader.m_descriptions[0].m_product.size()) << "UTF-16 units";
  EXPECT_EQ("docs\\read me.htm", u8(reader.m_descriptions[0].m_document));
  ASSERT_EQ(2u, reader.m_files.size());
  EXPECT_EQ("dir\\two", u8(reader.m_files[1].m_name));
  uint32_t dataStart = static_cast<uint32_t>(unpacked.size() - 3);
  EXPECT_EQ(dataStart, reader.m_files[0].m_offset);
  EXPECT_EQ(dataStart + 1, reader.m_files[1].m_offset);
  EXPECT_EQ(kit_filetime(20), filetime(reader.m_files[1].m_lastWriteTime));
}

// Tables far larger than one piece of the reader's table reads: records and
// a long string cross the pieces' bounds at every offset, and a kit cut
// anywhere in them is damaged.
TEST_F(InstallDataTest, ReadsTablesLargerThanOnePiece) {
  const std::string longProduct(100000, 'p');
  std::vector<KitFile> files;
  for (int i = 0; i < 3000; ++i) {
    files.push_back({"dir" + std::to_string(i % 7) + "/" + std::string(1 + i % 37, 'n') +
                         std::to_string(i) + ".tpl",
                     std::string(i % 5, static_cast<char>('a' + i % 26)), 1000000000 + i, 0});
  }
  const std::string unpacked = build_unpacked_kit({{"en", longProduct, "V", "d.htm"}}, files);
  ASSERT_GT(unpacked.size(), 4u * 65536);
  KitReader reader;
  ASSERT_EQ(0u, open_unpacked(reader, unpacked));
  ASSERT_EQ(1u, reader.m_descriptions.size());
  EXPECT_EQ(longProduct, u8(reader.m_descriptions[0].m_product));
  ASSERT_EQ(files.size(), reader.m_files.size());
  uint64_t data = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    const KitFileRecord& record = reader.m_files[i];
    EXPECT_EQ(files[i].name, u8(record.m_name));
    EXPECT_EQ(kit_filetime(files[i].mtime),
              static_cast<uint64_t>(record.m_lastWriteTime.dwHighDateTime) << 32 |
                  record.m_lastWriteTime.dwLowDateTime);
    EXPECT_EQ(files[i].data.size(), record.m_size);
    data += files[i].data.size();
  }
  // The data area is the kit's end, right after the tables.
  const uint64_t dataStart = unpacked.size() - data;
  EXPECT_EQ(dataStart, reader.m_files[0].m_offset);
  EXPECT_EQ(unpacked.size(),
            static_cast<uint64_t>(reader.m_files.back().m_offset) + reader.m_files.back().m_size);
  ASSERT_EQ(0u, reader.copy(files.size() - 1, wide(out("last"))));
  EXPECT_EQ(files.back().data, read_file(out("last")));

  for (size_t cut : {size_t(65536) - 2, size_t(65536) + 3, unpacked.size() / 2,
                     static_cast<size_t>(dataStart) - 1}) {
    SCOPED_TRACE(cut);
    KitReader damaged;
    EXPECT_EQ(13u, open_unpacked(damaged, unpacked.substr(0, cut)));
    EXPECT_TRUE(damaged.m_files.empty());
  }
}

TEST_F(InstallDataTest, ListLayoutCounts) {
  struct Case {
    std::vector<KitDesc> descs;
    const char* note;
  };
  const Case cases[] = {
      {{}, "no descriptions"},
      {{{"de", "Produkt", "Hersteller", ""}, {"EN", "Product", "Maker", "read.htm"}},
       "two, in order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    KitReader reader;
    ASSERT_EQ(0u, open_unpacked(reader, build_unpacked_kit(c.descs, {{"f", "x", 1}})));
    ASSERT_EQ(c.descs.size(), reader.m_descriptions.size());
    for (size_t i = 0; i < c.descs.size(); ++i) {
      EXPECT_EQ(c.descs[i].language, u8(reader.m_descriptions[i].m_language));
      EXPECT_EQ(c.descs[i].product, u8(reader.m_descriptions[i].m_product));
      EXPECT_EQ(c.descs[i].vendor, u8(reader.m_descriptions[i].m_vendor));
      EXPECT_EQ(c.descs[i].document, u8(reader.m_descriptions[i].m_document));
    }
    ASSERT_EQ(1u, reader.m_files.size());
    EXPECT_EQ("f", u8(reader.m_files[0].m_name));
  }
}

TEST_F(InstallDataTest, SkipsSurplusRecordBytes) {
  std::string unpacked;
  put_u32(unpacked, 7);  // any non-zero flag selects the list layout
  put_u32(unpacked, 2);
  unpacked +=
      description_record({"en", "P1", "V1", "D1"}, std::string("\x05\x00\x00\x00surplus", 11));
  unpacked += description_record({"fr", "P2", "V2", "D2"});
  put_u32(unpacked, 2);
  unpacked += file_record("first", kit_filetime(1), 0, 2, "ignored bytes");
  unpacked += file_record("second", kit_filetime(2), 2, 3);
  unpacked += "AABBB";

  KitReader reader;
  ASSERT_EQ(0u, open_unpacked(reader, unpacked));
  ASSERT_EQ(2u, reader.m_descriptions.size());
  EXPECT_EQ("D1", u8(reader.m_descriptions[0].m_document));
  EXPECT_EQ("fr", u8(reader.m_descriptions[1].m_language));
  ASSERT_EQ(2u, reader.m_files.size());
  EXPECT_EQ("second", u8(reader.m_files[1].m_name));
  ASSERT_EQ(0u, reader.copy(0, wide(out("1"))));
  ASSERT_EQ(0u, reader.copy(1, wide(out("2"))));
  EXPECT_EQ("AA", read_file(out("1")));
  EXPECT_EQ("BBB", read_file(out("2")));
}

TEST_F(InstallDataTest, FileDataInAnyOrderAndShared) {
  struct Case {
    uint32_t offset[2];
    uint32_t size[2];
    const char* want[2];
    const char* note;
  };
  const Case cases[] = {
      {{0, 5}, {5, 3}, {"01234", "567"}, "adjacent"},
      {{0, 2}, {5, 3}, {"01234", "234"}, "overlapping"},
      {{5, 0}, {3, 5}, {"567", "01234"}, "in reverse order"},
      {{1, 1}, {2, 2}, {"12", "12"}, "the same bytes twice"},
  };
  for (const bool stream : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.note);
      SCOPED_TRACE(stream ? "streamed where it can be" : "unpacked");
      std::string unpacked = build_unpacked_kit({}, {});
      unpacked.resize(unpacked.size() - 4);  // drop the empty file count
      put_u32(unpacked, 2);
      unpacked += file_record("a", kit_filetime(1), c.offset[0], c.size[0]);
      unpacked += file_record("b", kit_filetime(1), c.offset[1], c.size[1]);
      unpacked += "01234567";
      KitReader reader;
      ASSERT_EQ(0u, open_unpacked(reader, unpacked, stream));
      // Only data in the table's order, without overlaps, is streamed.
      EXPECT_EQ(stream && c.offset[1] >= c.offset[0] + c.size[0], reader.m_streamed);
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0u, reader.copy(i, wide(out("f"))));
        EXPECT_EQ(c.want[i], read_file(out("f")));
      }
    }
}

TEST_F(InstallDataTest, CopiesFilesLargerThanTheBuffer) {
  std::string big = noise(2 * 1048576 + 12345, 7);
  std::string exact = noise(1048576, 8);
  KitReader reader;
  ASSERT_EQ(0u, open_unpacked(reader,
                              build_unpacked_kit(
                                  {}, {{"small", "s", 1}, {"big", big, 2}, {"exact", exact, 3}})));
  ASSERT_EQ(0u, reader.copy(1, wide(out("big"))));
  ASSERT_EQ(0u, reader.copy(2, wide(out("exact"))));
  ASSERT_EQ(0u, reader.copy(0, wide(out("small"))));
  EXPECT_TRUE(read_file(out("big")) == big);
  EXPECT_TRUE(read_file(out("exact")) == exact);
  EXPECT_EQ("s", read_file(out("small")));
}

TEST_F(InstallDataTest, CopyCutsAnOlderLongerFileAndKeepsItsPermissions) {
  KitReader reader;
  ASSERT_EQ(0u, open_unpacked(reader, build_unpacked_kit({}, {{"a", "abc", kEpoch2000},
                                                              {"empty", "", kEpoch2000 + 60}})));
  write_file(out("a"), "an older and much longer file");
  ASSERT_EQ(0, chmod(out("a").c_str(), 0604));
  ASSERT_EQ(0u, reader.copy(0, wide(out("a"))));
  EXPECT_EQ("abc", read_file(out("a")));
  struct stat st;
  ASSERT_EQ(0, stat(out("a").c_str(), &st));
  EXPECT_EQ(0604u, st.st_mode & 07777);

  write_file(out("empty"), "old content");
  ASSERT_EQ(0u, reader.copy(1, wide(out("empty"))));
  EXPECT_EQ("", read_file(out("empty")));
  ASSERT_EQ(0, stat(out("empty").c_str(), &st));
  EXPECT_EQ(kEpoch2000 + 60, st.st_mtime);

  ASSERT_EQ(0u, reader.copy(1, wide(out("new-empty"))));
  EXPECT_TRUE(path_exists(out("new-empty")));
}

TEST_F(InstallDataTest, CopyKeepsWholeSeconds) {
  KitFile half{"half", "x", kEpoch2000, 5000000};  // 00:00:00.5
  KitReader reader;
  ASSERT_EQ(0u, open_unpacked(reader, build_unpacked_kit({}, {half})));
  EXPECT_EQ(kit_filetime(kEpoch2000, 5000000), filetime(reader.m_files[0].m_lastWriteTime));
  ASSERT_EQ(0u, reader.copy(0, wide(out("half"))));
  struct stat st;
  ASSERT_EQ(0, stat(out("half").c_str(), &st));
  EXPECT_EQ(kEpoch2000, st.st_mtim.tv_sec);
  EXPECT_EQ(0, st.st_mtim.tv_nsec);
}

// A copy that fails leaves the target as it was (missing, or the old file)
// and no temporary name: the new version is renamed into place only whole.
TEST_F(InstallDataTest, CopyFailuresLeaveTheTargetAsItWas) {
  std::string unpacked = build_unpacked_kit({}, {{"a", "abc", 1}, {"b", "b", 1}});
  unpacked.resize(unpacked.size() - 2);  // the data ends one byte before "a" does
  KitReader reader;
  ASSERT_EQ(0u, open_unpacked(reader, unpacked));
  const std::string dir = m_dir.sub("out");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));

  EXPECT_EQ(13u, reader.copy(0, wide(dir + "/cut"))) << "kit ends inside the file";
  EXPECT_EQ(std::vector<std::string>(), list_names(dir)) << "no target, no temporary name";

  write_file(dir + "/old", "the old version");
  EXPECT_EQ(13u, reader.copy(0, wide(dir + "/old")));
  EXPECT_EQ("the old version", read_file(dir + "/old"));
  EXPECT_EQ(std::vector<std::string>{"old"}, list_names(dir));

  // The temporary name is taken: nothing is overwritten, nothing replaced.
  write_file(dir + "/taken", "someone's");
  EXPECT_EQ(183u, reader.copy(1, wide(dir + "/old"), wide(dir + "/taken"), kModeOfNewFile));
  EXPECT_EQ("someone's", read_file(dir + "/taken"));
  EXPECT_EQ("the old version", read_file(dir + "/old"));

  EXPECT_EQ(2u, reader.copy(0, wide(m_dir.sub("missing/dir/a"))));
  EXPECT_FALSE(path_exists(m_dir.sub("missing")));

  EXPECT_NE(0u, reader.copy(2, wide(out("beyond")))) << "index past the table";
  EXPECT_FALSE(path_exists(out("beyond")));
}

// The mode given is the new version's; without one it gets a new file's.
TEST_F(InstallDataTest, CopyGivesTheModeAskedFor) {
  KitReader reader;
  ASSERT_EQ(0u, open_unpacked(reader, build_unpacked_kit({}, {{"a", "abc", kEpoch2000}})));
  mode_t mask = umask(0);
  umask(mask);
  struct Case {
    uint32_t mode;
    unsigned want;
  };
  const Case cases[] = {{0755, 0755},
                        {0600, 0600},
                        {01777, 01777},
                        {kModeOfNewFile, 0660u & ~static_cast<unsigned>(mask)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    write_file(out("a"), "old");
    ASSERT_EQ(0u, reader.copy(0, wide(out("a")), wide(out(".a.new")), c.mode));
    EXPECT_EQ("abc", read_file(out("a")));
    EXPECT_FALSE(path_exists(out(".a.new")));
    struct stat st;
    ASSERT_EQ(0, stat(out("a").c_str(), &st));
    EXPECT_EQ(c.want, st.st_mode & 07777);
    EXPECT_EQ(kEpoch2000, st.st_mtime);
  }
}

TEST_F(InstallDataTest, CopyBeforeOpenFails) {
  KitReader reader;
  EXPECT_NE(0u, reader.copy(0, wide(out("x"))));
  EXPECT_FALSE(path_exists(out("x")));
}

// Damaged and hostile unpacked kits: all fail with 13, keep the descriptions
// read before the damage, empty the file table and leave no temporary file.
TEST_F(InstallDataTest, DamagedKitsFailCleanly) {
  const std::string example = example_kit_bytes();
  auto with_u32 = [](std::string bytes, size_t at, uint32_t value) {
    std::string v;
    put_u32(v, value);
    return bytes.replace(at, 4, v);
  };
  std::string longString;
  put_u32(longString, 0);
  put_u32(longString, 0x7FFFFFFF);  // product name of 2^31 units
  longString += std::string(80, 'p');

  struct Case {
    std::string unpacked;
    size_t wantDescriptions;
    const char* note;
  };
  const Case cases[] = {
      {"", 0, "nothing at all"},
      {std::string("\x01\x00", 2), 0, "cut inside the layout flag"},
      {example.substr(0, 4), 0, "no description count"},
      {example.substr(0, 30), 0, "cut inside a description record"},
      {example.substr(0, 46), 1, "no file count"},
      {example.substr(0, 60), 1, "cut inside the file table"},
      {example.substr(0, 83), 1, "cut just before the data size ends"},
      {with_u32(example, 8, 3), 0, "description record size below 4"},
      {with_u32(example, 8, 0), 0, "description record size 0"},
      {with_u32(example, 8, 17), 0, "description strings past the record"},
      {with_u32(example, 12, 1000), 0, "language count past the record"},
      {with_u32(example, 50, 30), 1, "file numbers past the record"},
      {with_u32(example, 54, 0x40000000), 1, "name count past the record"},
      {with_u32(example, 8, 0xFFFFFFF0u), 0, "hostile description record size"},
      {with_u32(example, 50, 0xFFFFFFFFu), 1, "hostile file record size"},
      {with_u32(example, 4, 0xFFFFFFFFu), 0, "hostile description count"},
      {with_u32(example, 46, 0x10000000u), 1, "hostile file count"},
      {longString, 0, "hostile string length in the short layout"},
      {with_u32(example, 76, 0xFFFFFFF0u), 1, "data offset past 2^32"},
  };
  for (const bool stream : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.note);
      SCOPED_TRACE(stream ? "streamed where it can be" : "unpacked");
      KitReader reader;
      EXPECT_EQ(13u, open_unpacked(reader, c.unpacked, stream));
      EXPECT_EQ(c.wantDescriptions, reader.m_descriptions.size());
      EXPECT_TRUE(reader.m_files.empty());
      EXPECT_EQ(kInvalidHandle, reader.m_handle);
      EXPECT_FALSE(reader.isOpen());
      EXPECT_TRUE(list_names(tmp()).empty()) << "temporary file left behind";
    }
}

std::atomic<uint64_t> g_largest(0);

// Records the largest block and refuses anything huge, so that a reader that
// believes a hostile size fails here instead of taking the machine's memory.
bool watch_allocation(uint64_t usableSize) {
  uint64_t seen = g_largest.load();
  while (usableSize > seen && !g_largest.compare_exchange_weak(seen, usableSize)) {
  }
  return usableSize < (64u << 20);
}

TEST_F(InstallDataTest, HostileSizesNeverAllocateMuch) {
  if (getenv("qx_dont_use_memory_stat")) GTEST_SKIP() << "the plain heap runs no hooks";
  std::string example = example_kit_bytes();
  std::vector<std::string> kits;
  for (size_t at : {4u, 8u, 12u, 46u, 50u, 54u}) {
    std::string k = example;
    k[at + 3] = '\x7F';  // a count or size near 2^31
    kits.push_back(k);
  }
  std::string shortKit;
  put_u32(shortKit, 0);
  put_u32(shortKit, 0x7FFFFFFF);
  shortKit += std::string(92, 'x');  // 100 bytes in all
  kits.push_back(shortKit);

  for (const bool stream : {false, true})
    for (const std::string& k : kits) {
      SCOPED_TRACE(stream ? "streamed where it can be" : "unpacked");
      write_file(kit(), deflate_raw(k));
      KitReader reader;  // its 1 MiB buffer is taken before the watch starts
      reader.m_allowStream = stream;
      g_largest = 0;
      nuke::memory_manager()->setHooks(watch_allocation, nullptr);
      uint32_t rc = 0;
      EXPECT_NO_THROW(rc = reader.open(wide(kit())));
      nuke::memory_manager()->setHooks(nullptr, nullptr);
      EXPECT_EQ(13u, rc);
      // The largest fixed blocks are the inflate's (256 KiB of output buffer,
      // 87 KiB of state); a hostile size would ask for gigabytes.
      EXPECT_LE(g_largest.load(), 1u << 20) << "largest block while reading a 100-byte kit";
    }
}

TEST_F(InstallDataTest, ContainerProblemsFailCleanly) {
  struct Case {
    bool create;
    std::string container;
    uint32_t want;
    const char* note;
  };
  const Case cases[] = {
      {false, "", 2, "missing container"},
      {true, std::string("\x07garbage", 8), 13, "damaged deflate data"},
      {true, "", 13, "empty container: an empty unpacked kit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    remove_tree(kit());
    if (c.create) write_file(kit(), c.container);
    KitReader reader;
    EXPECT_EQ(c.want, reader.open(wide(kit())));
    EXPECT_TRUE(reader.m_files.empty());
    EXPECT_TRUE(reader.m_tempPath.empty());
    EXPECT_TRUE(list_names(tmp()).empty());
  }
  // Only a regular file is a kit: a FIFO without a writer (which once held
  // the wizard for ever and left an empty temporary file), a directory, a
  // device are damaged kits at once, and nothing is created.
  remove_tree(kit());
  ASSERT_EQ(0, mkfifo(kit().c_str(), 0600));
  mkdir((kit() + ".d").c_str(), 0755);
  for (const std::string& path : {kit(), kit() + ".d", std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    KitReader reader;
    EXPECT_EQ(13u, reader.open(wide(path)));
    EXPECT_TRUE(reader.m_tempPath.empty());
    EXPECT_TRUE(list_names(tmp()).empty());
  }
}

// The unpacked kit has no name in TMPDIR at any time: a crash, whenever it
// comes, leaves nothing there. It lives as long as the reader's handle.
TEST_F(InstallDataTest, TemporaryFileHasNoName) {
  KitReader reader;
  ASSERT_EQ(0u, open_unpacked(reader, example_kit_bytes()));
  EXPECT_EQ(std::vector<std::string>(), list_names(tmp()));
  EXPECT_TRUE(reader.m_tempPath.empty());
  struct stat st;
  ASSERT_EQ(0, fstat(static_cast<int>(reader.m_handle), &st));
  EXPECT_EQ(0u, st.st_nlink);
  EXPECT_EQ(example_kit_bytes().size(), static_cast<size_t>(st.st_size));
  ASSERT_EQ(0u, reader.copy(0, wide(out("a"))));
  EXPECT_EQ("abc", read_file(out("a")));
}

// For every facade call that open() makes, a run in which that call fails:
// either open() fails cleanly, or (for calls whose failure does not matter,
// such as closing the container) it succeeds with the right tables.
TEST_F(InstallDataTest, EveryFailingFacadeCallLeavesACleanState) {
  write_file(kit(), deflate_raw(example_kit_bytes()));
  uint64_t calls = 0;
  {
    KitReader reader;
    FileSystem::ResetOperationCount();
    ASSERT_EQ(0u, reader.open(wide(kit())));
    calls = FileSystem::OperationCount();
  }
  ASSERT_GT(calls, 5u);
  uint64_t failures = 0;
  for (uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n) + " of " + std::to_string(calls));
    {
      KitReader reader;
      FileSystem::InjectFault(n, 87);
      uint32_t rc = reader.open(wide(kit()));
      FileSystem::InjectFault(0, 0);
      if (rc == 0) {
        ASSERT_EQ(1u, reader.m_files.size());
        EXPECT_EQ(84u, reader.m_files[0].m_offset);
        EXPECT_EQ(3u, reader.m_files[0].m_size);
        ASSERT_EQ(0u, reader.copy(0, wide(out("a"))));
        EXPECT_EQ("abc", read_file(out("a")));
      } else {
        ++failures;
        EXPECT_TRUE(reader.m_files.empty());
        EXPECT_EQ(kInvalidHandle, reader.m_handle);
        EXPECT_TRUE(list_names(tmp()).empty()) << "temporary file left behind";
      }
    }
    EXPECT_TRUE(list_names(tmp()).empty()) << "temporary file outlived the reader";
  }
  EXPECT_GT(failures, calls / 2);
}

}  // namespace

namespace {

class StreamedKitTest : public InstallDataTest {
 protected:
  // Three files of 300 KiB each, their data in the table's order.
  std::string three_files() {
    std::vector<KitFile> files;
    for (int i = 0; i < 3; ++i) {
      KitFile file;
      file.name = std::string(1, static_cast<char>('a' + i));
      file.data = noise(300 << 10, i + 1);
      file.mtime = kEpoch2000;
      files.push_back(file);
    }
    return build_unpacked_kit({}, files);
  }
};

TEST_F(StreamedKitTest, InTableOrderNothingGoesToTheTemporaryDirectory) {
  {
    // The installer's order: every file straight out of the stream.
    KitReader reader;
    ASSERT_EQ(0u, open_unpacked(reader, three_files(), true));
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(0u, reader.copy(i, wide(out("f"))));
      EXPECT_EQ(noise(300 << 10, i + 1), read_file(out("f")));
      EXPECT_TRUE(reader.m_streamed);
      EXPECT_EQ(kInvalidHandle, reader.m_handle);
    }
  }
  KitReader reader;
  ASSERT_EQ(0u, open_unpacked(reader, three_files(), true));
  EXPECT_TRUE(reader.m_streamed);
  EXPECT_EQ(kInvalidHandle, reader.m_handle);
  ASSERT_EQ(3u, reader.m_files.size());
  // Skipping a file, then in order, then one already passed (which unpacks
  // the kit from the container in memory and goes on from there).
  for (int i : {1, 2, 0, 2}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(0u, reader.copy(i, wide(out("f"))));
    EXPECT_EQ(noise(300 << 10, i + 1), read_file(out("f")));
    EXPECT_EQ(i == 0 || !reader.m_streamed, reader.m_handle != kInvalidHandle);
  }
  EXPECT_FALSE(reader.m_streamed);
  EXPECT_TRUE(list_names(tmp()).empty()) << "the unpacked kit has no name";
}

TEST_F(StreamedKitTest, ACutStreamIsStillADamagedKit) {
  const std::string whole = deflate_raw(three_files());
  const std::string cut = whole.substr(0, whole.size() / 2);
  Sha256 hash;
  hash.update(cut.data(), cut.size());
  const std::vector<Sha256Digest> digestOfCut{hash.finish()};
  write_file(kit(), cut);
  {
    // Without a digest the rest of the stream is inflated at open.
    KitReader reader;
    reader.m_allowStream = true;
    EXPECT_EQ(13u, reader.open(wide(kit())));
    EXPECT_FALSE(reader.isOpen());
  }
  {
    // A digest that names the cut container vouches for its bytes, not for
    // its data: the file the stream cannot give fails as a damaged kit.
    KitReader reader;
    reader.m_allowStream = true;
    ASSERT_EQ(0u, reader.open(wide(kit()), &digestOfCut));
    ASSERT_TRUE(reader.m_streamed);
    EXPECT_EQ(0u, reader.copy(0, wide(out("f"))));
    EXPECT_EQ(13u, reader.copy(2, wide(out("g"))));
    EXPECT_FALSE(path_exists(out("g")));
  }
  EXPECT_TRUE(list_names(tmp()).empty());
}

TEST_F(StreamedKitTest, ADigestMismatchSpeaksBeforeTheTables) {
  write_file(kit(), deflate_raw(three_files()));
  const std::vector<Sha256Digest> other{Sha256Digest{}};
  KitReader reader;
  reader.m_allowStream = true;
  EXPECT_EQ(kErrorDigestMismatch, reader.open(wide(kit()), &other));
  EXPECT_TRUE(reader.m_descriptions.empty());
  EXPECT_TRUE(reader.m_containerHash.m_known);
  EXPECT_FALSE(reader.isOpen());
}

// The container's hash is taken on a thread of its own while the tables are
// inflated: the digest still speaks first, whatever the tables hold, and the
// hash is the whole file's, also for a container of several huge pages read
// in several pieces (the last one short).
TEST_F(StreamedKitTest, TheDigestSpeaksFirstWhateverTheTablesHold) {
  KitFile file;
  file.name = "big";
  file.data = noise((5 << 20) + 12345, 7);
  file.mtime = kEpoch2000;
  const std::string good = deflate_raw(build_unpacked_kit({}, {file}), 1);
  ASSERT_GT(good.size(), 4u << 20);
  std::string countTooLarge = build_unpacked_kit({}, {});
  countTooLarge.resize(countTooLarge.size() - 4);
  put_u32(countTooLarge, 0x7FFFFFFF);
  struct Case {
    std::string bytes;
    uint32_t code;  // with the container's own digest, and with none
    const char* note;
  };
  const Case cases[] = {
      {good, 0, "whole"},
      {deflate_raw(countTooLarge), 13, "a file count the kit cannot hold"},
      {good.substr(0, 8), 13, "cut inside the tables"},
      {std::string("\x07", 1) + good, 13, "damaged at the first byte (zlib decides)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    write_file(kit(), c.bytes);
    Sha256 sha;
    sha.update(c.bytes.data(), c.bytes.size());
    const Sha256Digest digest = sha.finish();
    const std::vector<Sha256Digest> own{digest};
    const std::vector<Sha256Digest> other{Sha256Digest{}};
    const std::vector<Sha256Digest>* none = nullptr;
    for (const std::vector<Sha256Digest>* expected : {&other, &own, none}) {
      SCOPED_TRACE(expected == &other ? "another digest" : expected ? "its digest" : "none");
      KitReader reader;
      reader.m_allowStream = true;
      const uint32_t want = expected == &other ? kErrorDigestMismatch : c.code;
      EXPECT_EQ(want, reader.open(wide(kit()), expected));
      EXPECT_TRUE(reader.m_containerHash.m_known);
      EXPECT_EQ(digest, reader.m_containerHash.m_digest);
      EXPECT_EQ(want == 0, reader.isOpen());
      if (want != 0) {
        EXPECT_TRUE(reader.m_files.empty());
      } else {
        ASSERT_EQ(0u, reader.copy(0, wide(out("big"))));
        EXPECT_EQ(file.data, read_file(out("big")));
      }
    }
    EXPECT_TRUE(list_names(tmp()).empty());
  }
}

TEST_F(StreamedKitTest, OutOfOrderAsksForRoomBeforeUnpacking) {
  std::string unpacked = build_unpacked_kit({}, {});
  unpacked.resize(unpacked.size() - 4);
  put_u32(unpacked, 2);
  unpacked += file_record("a", kit_filetime(1), 3, 3);
  unpacked += file_record("b", kit_filetime(1), 0, 3);
  unpacked += "012345";
  for (const bool room : {false, true}) {
    SCOPED_TRACE(room);
    KitReader reader;
    reader.m_roomForUnpacked =
        room ? [](uint32_t) { return true; } : [](uint32_t) { return false; };
    EXPECT_EQ(room ? 0u : kErrorDiskFull, open_unpacked(reader, unpacked, true));
    EXPECT_EQ(!room, reader.m_noRoomForUnpacked);
    EXPECT_FALSE(reader.m_streamed);
    EXPECT_EQ(room, reader.isOpen());
  }
  // In order, the temporary directory is never asked about.
  KitReader reader;
  reader.m_roomForUnpacked = [](uint32_t) { return false; };
  EXPECT_EQ(0u, open_unpacked(reader, three_files(), true));
  EXPECT_TRUE(reader.m_streamed);
}

// Every corpus input, whole and cut in half: the streamed open answers as the
// unpacked one, with the same tables, and every file extracts the same.
TEST_F(StreamedKitTest, AgreesWithTheUnpackedKitOnEveryCorpusInput) {
  const std::string fuzz = VORN_SOURCE_DIR "/fuzz/corpus/";
  std::vector<std::string> containers;
  for (const std::string& name : list_names(fuzz + "kit_container_fuzz")) {
    containers.push_back(read_file(fuzz + "kit_container_fuzz/" + name));
  }
  for (const std::string& name : list_names(fuzz + "kit_open_fuzz")) {
    containers.push_back(deflate_raw(read_file(fuzz + "kit_open_fuzz/" + name), 6));
  }
  ASSERT_FALSE(containers.empty());
  const size_t whole = containers.size();
  for (size_t i = 0; i < whole; ++i) {
    containers.push_back(containers[i].substr(0, containers[i].size() / 2));
  }
  int opened = 0;
  for (size_t i = 0; i < containers.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    write_file(kit(), containers[i]);
    KitReader unpacked;
    KitReader streamed;
    streamed.m_allowStream = true;
    const uint32_t want = unpacked.open(wide(kit()));
    ASSERT_EQ(want, streamed.open(wide(kit())));
    EXPECT_EQ(unpacked.m_containerHash.m_digest, streamed.m_containerHash.m_digest);
    ASSERT_EQ(unpacked.m_files.size(), streamed.m_files.size());
    if (want != 0) continue;
    ++opened;
    ASSERT_EQ(unpacked.m_descriptions.size(), streamed.m_descriptions.size());
    for (size_t f = 0; f < unpacked.m_files.size() && f < 8; ++f) {
      EXPECT_EQ(unpacked.m_files[f].m_name, streamed.m_files[f].m_name);
      EXPECT_EQ(unpacked.m_files[f].m_offset, streamed.m_files[f].m_offset);
      const uint32_t rc = unpacked.copy(f, wide(out("u")));
      EXPECT_EQ(rc, streamed.copy(f, wide(out("s")))) << "file " << f;
      if (rc == 0) {
        EXPECT_EQ(read_file(out("u")), read_file(out("s"))) << "file " << f;
      }
      unlink(out("u").c_str());
      unlink(out("s").c_str());
    }
  }
  EXPECT_GT(opened, 0);
  EXPECT_TRUE(list_names(tmp()).empty());
}

}  // namespace
