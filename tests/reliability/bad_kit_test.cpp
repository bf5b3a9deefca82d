// Damaged and hostile kits, through the real kit reader and installer into a
// template directory that already holds an older version of a kit file: each
// ends in the message the wizard names for it, leaves the template directory
// and everything around it as it was (or installed as the kit says), and
// leaves nothing in the temporary directory.
#include <sys/time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/reliability_support.h"

namespace {

size_t data_size(const std::vector<KitFile>& files) {
  size_t n = 0;
  for (const KitFile& f : files) n += f.data.size();
  return n;
}

// Where the sections of the scene's unpacked kit end, for the traces.
std::string section_at(size_t cut, const std::vector<size_t>& ends,
                       const std::vector<std::string>& names) {
  for (size_t i = 0; i < ends.size(); ++i) {
    if (cut < ends[i]) return "inside " + names[i];
    if (cut == ends[i]) return "right after " + names[i];
  }
  return "past the end";
}

class BadKit : public Scene {
 protected:
  // The expected result of an unpacked kit cut to `length` bytes: before the
  // data area the kit does not open; inside it a file cannot be extracted.
  void expectCut(size_t length, size_t full, size_t dataStart, const Outcome& o, const Tree& before,
                 const std::string& what) {
    if (length < dataStart) {
      EXPECT_EQ(Seen::kDamagedKit, o.seen) << what;
      EXPECT_NE(0u, o.openCode) << what;
      expectUnchanged(before, what);
    } else if (length < full) {
      EXPECT_EQ(Seen::kInstallError, o.seen) << what;
      EXPECT_EQ(text("IDS_INSTALL_ERROR"), o.message) << what;
      expectUnchanged(before, what);
    } else {
      EXPECT_EQ(Seen::kSuccess, o.seen) << what;
      EXPECT_EQ(text("IDS_INSTALL_FINISH"), o.message) << what;
      expectInstalled(before, scene_files(), m_root, what);
    }
  }
};

TEST_F(BadKit, UnpackedKitCutAtEveryByte) {
  const std::vector<KitFile> files = scene_files();
  const std::vector<KitDesc> descs = scene_descriptions();
  const std::string full = build_unpacked_kit(descs, files);
  const size_t dataStart = full.size() - data_size(files);

  std::vector<size_t> ends = {4, 8};
  std::vector<std::string> names = {"the layout flag", "the description count"};
  for (size_t i = 0; i < descs.size(); ++i) {
    ends.push_back(ends.back() + description_record(descs[i]).size());
    names.push_back("description record " + std::to_string(i));
  }
  ends.push_back(ends.back() + 4);
  names.push_back("the file count");
  uint32_t offset = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    ends.push_back(ends.back() + file_record(files[i].name, 0, offset, 0).size());
    names.push_back("file record " + std::to_string(i));
    offset += files[i].data.size();
  }
  ASSERT_EQ(dataStart, ends.back());
  for (size_t i = 0; i < files.size(); ++i) {
    ends.push_back(ends.back() + files[i].data.size());
    names.push_back("the data of file " + std::to_string(i));
  }

  const Tree before = sceneTree();
  // Every byte of the tables, and a few places in the data area.
  std::vector<size_t> cuts;
  for (size_t n = 0; n <= dataStart; ++n) cuts.push_back(n);
  for (size_t n : {dataStart + 1, dataStart + 22, dataStart + 23, full.size() - 1}) cuts.push_back(n);
  for (size_t n : cuts) {
    const std::string what = "cut at byte " + std::to_string(n) + ", " + section_at(n, ends, names);
    SCOPED_TRACE(what);
    Outcome o = attempt(deflate_raw(full.substr(0, n)), m_root);
    expectCut(n, full.size(), dataStart, o, before, what);
    if (HasFailure()) break;
  }
  // And the whole kit installs, so the cuts above failed for their cut only.
  Outcome o = attempt(deflate_raw(full), m_root);
  expectCut(full.size(), full.size(), dataStart, o, before, "the whole kit");
}

// A container cut anywhere (an interrupted download or copy) never opens:
// also where every table and some data survive, or every data byte and only
// the end of the final block is missing.
TEST_F(BadKit, ContainerCutAtEveryByte) {
  const std::string full = build_unpacked_kit(scene_descriptions(), scene_files());
  const std::string container = deflate_raw(full);
  const Tree before = sceneTree();
  for (size_t n = 0; n < container.size(); ++n) {
    const std::string what = "container cut at byte " + std::to_string(n) + " of " +
                             std::to_string(container.size());
    SCOPED_TRACE(what);
    const std::string cut = container.substr(0, n);
    std::string unpacked;
    ASSERT_FALSE(inflate_raw(cut, unpacked));
    ASSERT_EQ(full.substr(0, unpacked.size()), unpacked);
    Outcome o = attempt(cut, m_root);
    EXPECT_EQ(Seen::kDamagedKit, o.seen);
    EXPECT_EQ(13u, o.openCode);
    expectUnchanged(before, what);
    if (HasFailure()) break;
  }
  Outcome o = attempt(container, m_root);
  EXPECT_EQ(Seen::kSuccess, o.seen);
  expectInstalled(before, scene_files(), m_root, "the whole container");
}

// Every bit of the tables flipped in turn: whatever the kit then says, the run
// either fails and changes nothing, or installs exactly what the damaged table
// names, inside the template directory.
TEST_F(BadKit, EveryFlippedBitOfTheTables) {
  const std::vector<KitFile> files = scene_files();
  const std::string full = build_unpacked_kit({scene_descriptions()[0]}, files);
  const size_t dataStart = full.size() - data_size(files);
  const Tree before = sceneTree();
  int opened = 0, installed = 0;
  for (size_t bit = 0; bit < 8 * dataStart; ++bit) {
    std::string damaged = full;
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
    const std::string what = "bit " + std::to_string(bit % 8) + " of byte " + std::to_string(bit / 8);
    SCOPED_TRACE(what);
    Outcome o = attempt(deflate_raw(damaged), m_root);
    if (o.seen == Seen::kDamagedKit) {
      EXPECT_NE(0u, o.openCode);
      expectUnchanged(before, what);
    } else if (o.seen == Seen::kInstallError) {
      ++opened;
      EXPECT_EQ(text("IDS_INSTALL_ERROR"), o.message);
      expectUnchanged(before, what);
    } else {
      ++opened;
      ++installed;
      EXPECT_EQ(text("IDS_INSTALL_FINISH"), o.message);
      // Outside the template directory nothing changed, and nothing is left over.
      Tree after = sceneTree();
      for (const auto& entry : before) {
        if (entry.first == "t" || entry.first.compare(0, 2, "t/") == 0) continue;
        if (entry.first == "vornx8.efd") continue;
        auto got = after.find(entry.first);
        EXPECT_TRUE(got != after.end() && got->second == entry.second) << entry.first;
      }
      for (const auto& entry : after) {
        bool inside = entry.first == "t" || entry.first.compare(0, 2, "t/") == 0 ||
                      entry.first == "vornx8.efd";
        EXPECT_TRUE(inside || before.count(entry.first)) << "created outside: " << entry.first;
      }
      expectTmpEmpty(what);
      // Put the scene back for the next bit.
      remove_tree(m_root);
      ASSERT_EQ(0, mkdir(m_root.c_str(), 0755));
      fillTemplateDir(m_root);
    }
    if (HasFailure()) break;
  }
  // Not every damage is fatal: the tables carry no checksum, so some flips
  // only change a name, a time or a text.
  EXPECT_GT(opened, 0);
  EXPECT_GT(installed, 0);
}

std::string u32le(uint32_t v) {
  std::string s;
  put_u32(s, v);
  return s;
}

// Sizes and counts no kit of this size can hold: refused before anything is
// allocated or written.
TEST_F(BadKit, HugeSizesAndCounts) {
  const KitDesc desc = scene_descriptions()[0];
  const std::string fileRec = file_record("a.txt", kit_filetime(kKitTime), 0, 3);
  const std::string descRec = description_record(desc);
  auto list = [](const std::string& descs, const std::string& files) {
    return u32le(1) + descs + files;
  };
  struct Case {
    std::string unpacked;
    Seen seen;
    const char* note;
  };
  const Case cases[] = {
      {list(u32le(0xFFFFFFFFu) + descRec, u32le(1) + fileRec + "abc"), Seen::kDamagedKit,
       "description count 2^32-1"},
      {list(u32le(0x10000000u) + descRec, u32le(1) + fileRec + "abc"), Seen::kDamagedKit,
       "description count 2^28"},
      {list(u32le(1) + descRec, u32le(0xFFFFFFFFu) + fileRec + "abc"), Seen::kDamagedKit,
       "file count 2^32-1"},
      {list(u32le(1) + descRec, u32le(0x08000000u) + fileRec + "abc"), Seen::kDamagedKit,
       "file count 2^27"},
      {list(u32le(1) + u32le(0xFFFFFFFFu) + descRec.substr(4), u32le(1) + fileRec + "abc"),
       Seen::kDamagedKit, "description record size 2^32-1"},
      {list(u32le(1) + u32le(0x80000000u) + descRec.substr(4), u32le(1) + fileRec + "abc"),
       Seen::kDamagedKit, "description record size 2^31"},
      {list(u32le(1) + u32le(3) + descRec.substr(4), u32le(1) + fileRec + "abc"), Seen::kDamagedKit,
       "description record size 3"},
      {list(u32le(1) + u32le(0) + descRec.substr(4), u32le(1) + fileRec + "abc"), Seen::kDamagedKit,
       "description record size 0"},
      {list(u32le(1) + descRec, u32le(1) + u32le(0xFFFFFFFFu) + fileRec.substr(4) + "abc"),
       Seen::kDamagedKit, "file record size 2^32-1"},
      {list(u32le(1) + descRec, u32le(1) + u32le(4) + fileRec.substr(4) + "abc"), Seen::kDamagedKit,
       "file record size 4: no room for the name"},
      {list(u32le(1) + u32le(24) + u32le(0xFFFFFFFFu) + std::string(16, '\0'),
            u32le(1) + fileRec + "abc"),
       Seen::kDamagedKit, "language string count 2^32-1 in a small record"},
      {list(u32le(1) + descRec,
            u32le(1) + u32le(28) + u32le(0x7FFFFFFFu) + std::string(20, '\0') + "abc"),
       Seen::kDamagedKit, "name count 2^31-1 in a small record"},
      {u32le(0) + u32le(0xFFFFFFFFu) + "P", Seen::kDamagedKit, "short layout product count 2^32-1"},
      {list(u32le(1) + descRec,
            u32le(1) + file_record("a.txt", kit_filetime(kKitTime), 0, 0xFFFFFFFFu) + "abc"),
       Seen::kInstallError, "data size 2^32-1"},
      {list(u32le(1) + descRec,
            u32le(1) + file_record("a.txt", kit_filetime(kKitTime), 0xFFFFFFFFu, 3) + "abc"),
       Seen::kDamagedKit, "data offset 2^32-1: past 2^32 with the tables before it"},
      {list(u32le(1) + descRec,
            u32le(1) + file_record("a.txt", kit_filetime(kKitTime), 0x7FFFFFFFu, 3) + "abc"),
       Seen::kInstallError, "data offset 2^31-1: inside 32 bits, past the end"},
      {list(u32le(1) + descRec,
            u32le(2) + file_record("a.txt", kit_filetime(kKitTime), 0, 3) +
                file_record("b.txt", kit_filetime(kKitTime), 1, 0xFFFFFFF0u) + "abc"),
       Seen::kInstallError, "second file runs 4 GiB past the end"},
  };
  const Tree before = sceneTree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    Outcome o = attempt(deflate_raw(c.unpacked), m_root);
    EXPECT_EQ(seen_name(c.seen), std::string(seen_name(o.seen)));
    if (c.seen == Seen::kInstallError) {
      EXPECT_EQ(text("IDS_INSTALL_ERROR"), o.message);
    }
    expectUnchanged(before, c.note);
  }
}

// Names a kit may carry. Each lands inside the template directory or stops
// the run with nothing changed; none reaches the sibling directory.
TEST_F(BadKit, HostileNames) {
  struct Case {
    std::u16string name;
    Seen seen;
    uint32_t code;     // for a failed run: the published code, 0 for any
    std::string lands;  // for a success: where the file is, relative to t
    const char* note;
  };
  const std::u16string longComponent(300, u'n');
  std::u16string longPath;
  for (int i = 0; i < 2100; ++i) longPath += u"d/";
  longPath += u"f";
  const Case cases[] = {
      {u"../outside/escape.txt", Seen::kInstallError, 123, "", "parent component first"},
      {u"sub/../../outside/escape.txt", Seen::kInstallError, 123, "", "parent component inside"},
      {u"..\\outside\\escape.txt", Seen::kInstallError, 123, "", "parent with backslashes"},
      {u"sub/..", Seen::kInstallError, 123, "", "parent component last"},
      {u"..", Seen::kInstallError, 123, "", "the parent alone"},
      {u"/abs.txt", Seen::kSuccess, 0, "abs.txt", "absolute name stays inside"},
      {u"\\abs\\b.txt", Seen::kSuccess, 0, "abs/b.txt", "absolute with backslashes"},
      {u"...", Seen::kSuccess, 0, "...", "three dots are a name"},
      {u"..name", Seen::kSuccess, 0, "..name", "dots in front of a name"},
      {u"./dot.txt", Seen::kSuccess, 0, "dot.txt", "current directory component"},
      {u"-rf", Seen::kSuccess, 0, "-rf", "a name that looks like an option"},
      {u"$(touch pwned) `touch pwned2`; * | & > x", Seen::kSuccess, 0,
       "$(touch pwned) `touch pwned2`; * | & > x", "shell metacharacters"},
      {u"line\nbreak", Seen::kSuccess, 0, "line\nbreak", "a line feed"},
      {longComponent, Seen::kInstallError, 0, "", "a component of 300 characters"},
      {longPath, Seen::kInstallError, 0, "", "a path of 4201 characters"},
      {std::u16string(u"bad\xD800name"), Seen::kInstallError, 0, "",
       "a lone surrogate: no name on disk"},
      {u"", Seen::kInstallError, 0, "", "empty name: the template directory itself"},
      {u".", Seen::kInstallError, 0, "", "the current directory"},
      {u"docs", Seen::kInstallError, 0, "", "an existing directory"},
      {u"docs/", Seen::kInstallError, 0, "", "a trailing separator"},
      {u"keep.txt/x", Seen::kInstallError, 0, "", "a file where a directory must go"},
  };
  const Tree before = sceneTree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::string unpacked = u32le(1) + u32le(1) + description_record(scene_descriptions()[0]);
    unpacked += u32le(2);
    // A good file first, so that a failure has something to undo.
    unpacked += file_record("first.txt", kit_filetime(kKitTime), 0, 5);
    std::string rec;
    put_str16(rec, c.name);
    put_u32(rec, static_cast<uint32_t>(kit_filetime(kKitTime)));
    put_u32(rec, static_cast<uint32_t>(kit_filetime(kKitTime) >> 32));
    put_u32(rec, 0);
    put_u32(rec, 5);
    unpacked += u32le(4 + rec.size()) + rec;
    unpacked += "hello";
    Outcome o = attempt(deflate_raw(unpacked), m_root);
    EXPECT_EQ(seen_name(c.seen), std::string(seen_name(o.seen)));
    if (c.seen == Seen::kSuccess) {
      KitFile landed;
      landed.name = c.lands;
      landed.data = "hello";
      landed.mtime = kKitTime;
      KitFile first = landed;
      first.name = "first.txt";
      expectInstalled(before, {landed, first}, m_root, c.note);
      EXPECT_FALSE(path_exists(m_dir.sub("pwned")));
      EXPECT_FALSE(path_exists(m_dir.sub("t/pwned")));
      remove_tree(m_root);
      ASSERT_EQ(0, mkdir(m_root.c_str(), 0755));
      fillTemplateDir(m_root);
    } else {
      if (c.code != 0) {
        EXPECT_EQ(c.code, o.code);
      }
      EXPECT_EQ(text("IDS_INSTALL_ERROR"), o.message);
      expectUnchanged(before, c.note);
    }
  }
}

// A ".." name whose target outside the template directory exists and is
// newer than the kit: the time comparison alone would skip it and report a
// success, so the installer's own refusal is what stops the run (the
// journal refuses only the files it is asked to back up).
TEST_F(BadKit, ParentNameWhoseNewerTargetExistsStopsWith123) {
  const std::string outside = m_outside + "/newer.txt";
  write_file(outside, "the user's newer file");
  struct timeval times[2] = {{static_cast<time_t>(kKitTime + 86400), 0},
                             {static_cast<time_t>(kKitTime + 86400), 0}};
  ASSERT_EQ(0, utimes(outside.c_str(), times));
  const Tree before = snapshot(m_dir.path());
  KitFile first;
  first.name = "first.txt";
  first.data = "new";
  first.mtime = kKitTime;
  KitFile escape = first;
  const size_t slash = m_outside.rfind('/');
  escape.name = "../" + m_outside.substr(slash + 1) + "/newer.txt";
  escape.data = "kit bytes";
  Outcome o = attemptFiles({first, escape}, m_root);
  EXPECT_EQ(seen_name(Seen::kInstallError), std::string(seen_name(o.seen)));
  EXPECT_EQ(123u, o.code);
  EXPECT_EQ(text("IDS_INSTALL_ERROR"), o.message);
  expectUnchanged(before, "the first file undone, the newer one outside untouched");
}

// A kit file whose target is a directory holding the user's own files: the
// run must not take the directory away.
TEST_F(BadKit, NameOfADirectoryWithTheUsersFiles) {
  write_file(m_root + "/docs/mine.txt", "the user's own notes");
  const Tree before = sceneTree();
  for (const char* name : {"docs", "docs/", "", "."}) {
    SCOPED_TRACE(std::string("name \"") + name + "\"");
    KitFile f;
    f.name = name;
    f.data = "kit bytes";
    f.mtime = kKitTime;
    Outcome o = attemptFiles({f}, m_root);
    EXPECT_EQ(seen_name(Seen::kInstallError), std::string(seen_name(o.seen)));
    expectUnchanged(before, name);
    if (HasFailure()) {
      remove_tree(m_root);
      ASSERT_EQ(0, mkdir(m_root.c_str(), 0755));
      fillTemplateDir(m_root);
      write_file(m_root + "/docs/mine.txt", "the user's own notes");
    }
  }
}

}  // namespace
