// Tests of the installer run on real kits and directories: what it publishes,
// what it installs and skips, and above all that a failed or cancelled run
// leaves the template directory exactly as it was.
#include "engine/installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/install_thread.h"
#include "kit/kit_writer.h"
#include "platform/work_groups.h"
#include "resources/resources.h"
#include "rollback/recovery.h"
#include "tests/support/descriptors.h"
#include "tests/support/dir_tree.h"
#include "tests/support/installed_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

const bool g_utf8 = use_utf8_locale();

WideString W(const std::string& text) { return widen_lib(text); }
std::string N(const WideString& text) { return narrow_lib(text); }

const int64_t kKitTime = 1262304000;  // 2010-01-01
const int64_t kOlder = 1104537600;    // 2005-01-01
const int64_t kNewer = 1420070400;    // 2015-01-01

void set_mtime(const std::string& path, int64_t seconds) {
  struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(0, lutimes(path.c_str(), times)) << path;
}

// Empty where nothing can be opened at `path`, also when what stood there was
// moved away between a look and the read (a run replacing it meanwhile).
std::string read_file_or_empty(const std::string& path) {
  try {
    return read_file(path);
  } catch (const std::runtime_error&) {
    return std::string();
  }
}

void make_dir(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path; }

void put_file(const std::string& path, const std::string& content, int64_t mtime) {
  write_file(path, content);
  set_mtime(path, mtime);
}

std::string text(const char* key) { return N(LoadResString(key)); }

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Returns once the file system's clock has moved on: a file changed after
// this gets a later change time than every one changed before, however
// coarse that clock is (a tick of the kernel's, a second on some file
// systems). A probe file in `dir` is rewritten until its change time moves.
void until_change_times_move_on(const std::string& dir) {
  const std::string probe = dir + "/clock-probe";
  write_file(probe, "0");
  struct stat first;
  ASSERT_EQ(0, stat(probe.c_str(), &first));
  struct stat now = first;
  while (!later(now.st_ctim, first.st_ctim)) {
    usleep(1000);
    write_file(probe, "1");
    ASSERT_EQ(0, stat(probe.c_str(), &now));
  }
  ASSERT_EQ(0, unlink(probe.c_str()));
}

// Names of the entries of dir that start with "qxstp".
std::vector<std::string> backup_names(const std::string& dir) { return list_names(dir, "qxstp"); }

// The installer's tests compare kinds, contents and times; the modes of new
// files and directories are not theirs to check.
std::string diff(const Tree& want, const Tree& got) { return tree_diff(want, got, false); }

struct Published {
  uint32_t code;
  std::string message;
  int32_t progress;
};

// Records every state the installer publishes, and lets a test act at the
// moment of publishing: it is its own sink until a test sets another.
class RecordingData : public InstallProcessData, public InstallEvents {
 public:
  void fileDone(FileOutcome, const WideString&) override {}
  void stateChanged(uint32_t state, const WideString& message, int32_t progress) override {
    m_states.push_back(Published{state, N(message), progress});
    if (m_onPublish) m_onPublish(m_states.back());
  }
  std::vector<Published> m_states;
  std::function<void(const Published&)> m_onPublish;
};

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_tmp = m_dir.sub("tmp");
    make_dir(m_tmp);
    m_tmpdir.emplace("TMPDIR", m_tmp.c_str());
    m_state = m_dir.sub("state");
    m_stateHome.emplace("XDG_STATE_HOME", m_state.c_str());
    m_root = m_dir.sub("t");
    m_kitPath = m_dir.sub("vornx8.efd");
  }
  void TearDown() override {
    FileSystem::InjectFault(0, 0);
    m_stateHome.reset();
    m_tmpdir.reset();
  }

  // Packs the files into a kit and opens it.
  void openKit(KitReader& reader, const std::vector<KitFile>& files) {
    write_kit(m_kitPath, {KitDesc{"en", "Product", "Vendor", ""}}, files);
    ASSERT_EQ(0u, reader.open(W(m_kitPath)));
  }

  // One run into the template directory; the states land in data.
  uint32_t install(KitReader& reader, RecordingData& data, InstallEvents* events = nullptr) {
    data.reset();
    Installer installer;
    return installer.run(InstallJob{&reader, TemplateDir::absolute(W(m_root)), {}}, data,
                         events ? events : &data);
  }

  std::string at(const std::string& relative) const { return m_root + "/" + relative; }

  TempDir m_dir;
  std::string m_tmp;
  std::string m_root;
  std::string m_kitPath;
  std::string m_state;  // XDG_STATE_HOME: journals and backups below state/vornsetup/
  std::optional<ScopedEnv> m_tmpdir;
  std::optional<ScopedEnv> m_stateHome;
};

KitFile kit_file(const std::string& name, const std::string& data, int64_t mtime = kKitTime) {
  KitFile f;
  f.name = name;
  f.data = data;
  f.mtime = mtime;
  return f;
}

TEST_F(InstallerTest, ProgressSequences) {
  struct Case {
    int files;
    std::vector<int32_t> progress;
  };
  const Case cases[] = {
      {4, {0, 25, 50, 75, 100}},
      {3, {0, 33, 66, 100}},
      {0, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    remove_tree(m_root);
    make_dir(m_root);
    std::vector<KitFile> files;
    for (int i = 0; i < c.files; ++i) {
      files.push_back(kit_file("f" + std::to_string(i) + ".txt", "data " + std::to_string(i)));
    }
    KitReader reader;
    openKit(reader, files);
    RecordingData data;
    ASSERT_EQ(0u, install(reader, data));
    ASSERT_EQ(c.progress.size(), data.m_states.size());
    for (size_t i = 0; i < data.m_states.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(0u, data.m_states[i].code);
      EXPECT_EQ(c.progress[i], data.m_states[i].progress);
      if (i + 1 < data.m_states.size()) {
        EXPECT_EQ(at("f" + std::to_string(i) + ".txt"), data.m_states[i].message);
      }
    }
    EXPECT_FALSE(text("IDS_INSTALL_FINISH").empty());
    EXPECT_EQ(text("IDS_INSTALL_FINISH"), data.m_states.back().message);
    EXPECT_EQ(static_cast<size_t>(c.files) + 1, snapshot(m_root).size());
    EXPECT_TRUE(backup_names(m_tmp).empty());
  }
}

TEST_F(InstallerTest, SecondInstallCopiesNothing) {
  make_dir(m_root);
  KitFile fraction = kit_file("docs\\fraction.txt", "fraction");
  fraction.mtime100ns = 5000000;  // installed files keep whole seconds only
  KitReader reader;
  openKit(reader, {kit_file("a.txt", "a"), kit_file("docs\\b.txt", "b"), fraction});
  RecordingData first;
  ASSERT_EQ(0u, install(reader, first));
  struct stat a1, b1, f1;
  ASSERT_EQ(0, stat(at("a.txt").c_str(), &a1));
  ASSERT_EQ(0, stat(at("docs/b.txt").c_str(), &b1));
  ASSERT_EQ(0, stat(at("docs/fraction.txt").c_str(), &f1));
  EXPECT_EQ(kKitTime, a1.st_mtime);

  until_change_times_move_on(m_dir.path());  // a rewrite would show in the change time
  RecordingData second;
  bool backupSeen = false;
  second.m_onPublish = [&](const Published& p) {
    if (p.message == at("docs/b.txt")) backupSeen = path_exists(m_tmp + "/qxstp0/a.txt");
  };
  ASSERT_EQ(0u, install(reader, second));
  EXPECT_FALSE(backupSeen) << "a skipped file is not backed up";
  struct stat a2, b2, f2;
  ASSERT_EQ(0, stat(at("a.txt").c_str(), &a2));
  ASSERT_EQ(0, stat(at("docs/b.txt").c_str(), &b2));
  ASSERT_EQ(0, stat(at("docs/fraction.txt").c_str(), &f2));
  for (auto pair : {std::make_pair(&a1, &a2), std::make_pair(&b1, &b2)}) {
    EXPECT_EQ(pair.first->st_ino, pair.second->st_ino);
    EXPECT_EQ(pair.first->st_ctim.tv_sec, pair.second->st_ctim.tv_sec);
    EXPECT_EQ(pair.first->st_ctim.tv_nsec, pair.second->st_ctim.tv_nsec);
    EXPECT_EQ(pair.first->st_mtime, pair.second->st_mtime);
  }
  // The kit's time has a fraction the installed file cannot keep: it always
  // looks older and is installed again.
  EXPECT_TRUE(f1.st_ctim.tv_sec != f2.st_ctim.tv_sec || f1.st_ctim.tv_nsec != f2.st_ctim.tv_nsec);
  EXPECT_TRUE(backup_names(m_tmp).empty());
}

TEST_F(InstallerTest, CompareFilesTable) {
  make_dir(m_root);
  const std::string outside = m_dir.sub("outside");
  make_dir(outside);
  put_file(outside + "/newer", "x", kNewer);
  put_file(at("older"), "x", kOlder);
  put_file(at("equal"), "x", kKitTime);
  put_file(at("newer"), "x", kNewer);
  put_file(at("second-before"), "x", kKitTime - 1);
  make_dir(at("dir"));
  set_mtime(at("dir"), kNewer);
  ASSERT_EQ(0, symlink((outside + "/newer").c_str(), at("link-to-newer").c_str()));
  ASSERT_EQ(0, symlink((outside + "/missing").c_str(), at("dangling").c_str()));
  ASSERT_EQ(0, mkfifo(at("fifo").c_str(), 0600));

  const uint64_t kit = kit_filetime(kKitTime);
  struct Case {
    const char* name;
    uint64_t kitTime;
    bool install;
  };
  const Case cases[] = {
      {"missing", kit, true},
      {"older", kit, true},
      {"equal", kit, false},
      {"newer", kit, false},
      {"equal", kit_filetime(kKitTime, 5000000), true},  // same second, kit has a fraction
      {"second-before", kit_filetime(kKitTime - 1), false},
      {"second-before", kit, true},
      {"older", kit_filetime(kOlder - 1000000000), false},  // high halves differ
      {"newer", kit_filetime(kNewer + 1000000000), true},
      {"dir", kit, true},  // a directory is no installed version of a file
      {"link-to-newer", kit, false},
      {"dangling", kit, true},
      {"fifo", kit, true},  // never opened: that would wait for a writer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.kitTime));
    _FILETIME time;
    time.dwLowDateTime = static_cast<uint32_t>(c.kitTime);
    time.dwHighDateTime = static_cast<uint32_t>(c.kitTime >> 32);
    Installer installer;
    EXPECT_EQ(c.install, installer.compareFiles(W(at(c.name)), time));
  }
}

TEST_F(InstallerTest, BackslashNamesLandInTheirDirectory) {
  // The template directory does not exist yet: the run makes it and docs/.
  KitReader reader;
  openKit(reader, {kit_file("docs\\readme.htm", "<html>"), kit_file("a/b\\c.txt", "c")});
  RecordingData data;
  ASSERT_EQ(0u, install(reader, data));
  EXPECT_EQ("<html>", read_file(at("docs/readme.htm")));
  EXPECT_EQ("c", read_file(at("a/b/c.txt")));
  EXPECT_EQ(at("docs/readme.htm"), data.m_states[0].message);

  // Undone, the same run leaves nothing: not even the template directory.
  remove_tree(m_root);
  RecordingData cancelled;
  cancelled.m_onPublish = [&](const Published& p) {
    if (p.code == 0 && p.progress == 50) cancelled.setCancel(true);
  };
  EXPECT_EQ(1223u, install(reader, cancelled));
  EXPECT_FALSE(path_exists(m_root));
}

TEST_F(InstallerTest, FailureAtTheThirdOfFivePublishes40AndUndoesTheFirstTwo) {
  make_dir(m_root);
  put_file(at("a.txt"), "old a", kOlder);
  make_dir(at("c.txt"));  // a directory where the third file must go
  put_file(at("c.txt/inside"), "inside", kOlder);
  const Tree before = snapshot(m_root);
  KitReader reader;
  openKit(reader, {kit_file("a.txt", "new a"), kit_file("b.txt", "new b"),
                   kit_file("c.txt", "new c"), kit_file("d.txt", "d"), kit_file("e.txt", "e")});
  RecordingData data;
  const uint32_t rc = install(reader, data);
  EXPECT_NE(0u, rc);
  ASSERT_EQ(4u, data.m_states.size());
  EXPECT_EQ(0, data.m_states[0].progress);
  EXPECT_EQ(20, data.m_states[1].progress);
  EXPECT_EQ(40, data.m_states[2].progress);
  EXPECT_EQ(at("c.txt"), data.m_states[2].message);
  EXPECT_EQ(rc, data.m_states[3].code);
  EXPECT_EQ(text("IDS_INSTALL_ERROR"), data.m_states[3].message);
  EXPECT_EQ(40, data.m_states[3].progress);
  // The replaced file is back, the new one gone, the directory untouched.
  EXPECT_EQ("", diff(before, snapshot(m_root)));
  EXPECT_TRUE(backup_names(m_tmp).empty());
  // What the report of the run says: two files written, both undone, and
  // the one it stopped at.
  const InstallTally tally = data.tally();
  EXPECT_EQ(1u, tally.m_replaced);
  EXPECT_EQ(1u, tally.m_installed);
  EXPECT_EQ(0u, tally.m_kept);
  EXPECT_EQ(2u, tally.m_undone);
  EXPECT_EQ(at("c.txt"), N(tally.m_file));
}

TEST_F(InstallerTest, ParentComponentStopsTheRunWith123) {
  for (const char* bad : {"..\\escape.txt", "docs/../../escape.txt", ".."}) {
    SCOPED_TRACE(bad);
    remove_tree(m_root);
    make_dir(m_root);
    KitReader reader;
    openKit(reader, {kit_file("a.txt", "a"), kit_file(bad, "evil")});
    RecordingData data;
    EXPECT_EQ(123u, install(reader, data));
    ASSERT_EQ(3u, data.m_states.size());
    EXPECT_EQ(123u, data.m_states[2].code);
    EXPECT_EQ(50, data.m_states[2].progress);
    EXPECT_FALSE(path_exists(m_dir.sub("escape.txt")));
    EXPECT_FALSE(path_exists(at("a.txt"))) << "the file installed before is undone";
  }
}

// What stands in the journal folder under a backup name (a link, a file) is
// skipped and left alone; a folder that is not a private directory of the
// user is not used at all, and nothing is installed without a journal.
TEST_F(InstallerTest, PlantedNamesInTheJournalFolderAreSkipped) {
  const std::string outside = m_dir.sub("outside");
  make_dir(outside);
  put_file(outside + "/theirs.txt", "theirs", kOlder);
  const std::string folder = m_state + "/vornsetup";
  struct Case {
    const char* note;
    char plant;  // 'l' link qxstp0 to outside, 'f' file qxstp0, 'L' the folder is a link, 'w'
                 // group-writable
    bool installs;
  };
  const Case cases[] = {
      {"link qxstp0", 'l', true},
      {"file qxstp0", 'f', true},
      {"the folder is a link", 'L', false},
      {"the folder is writable by the group", 'w', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    remove_tree(m_state);
    make_dir(m_state);
    remove_tree(m_root);
    make_dir(m_root);
    put_file(at("a.txt"), "old a", kOlder);
    switch (c.plant) {
      case 'l':
        make_dir(folder);
        ASSERT_EQ(0, symlink(outside.c_str(), (folder + "/qxstp0").c_str()));
        break;
      case 'f':
        make_dir(folder);
        write_file(folder + "/qxstp0", "planted");
        break;
      case 'L':
        ASSERT_EQ(0, symlink(outside.c_str(), folder.c_str()));
        break;
      case 'w':
        make_dir(folder);
        ASSERT_EQ(0, chmod(folder.c_str(), 0770));
        break;
    }
    const Tree outsideBefore = snapshot(outside);
    const Tree rootBefore = snapshot(m_root);
    KitReader reader;
    openKit(reader, {kit_file("a.txt", "new a"), kit_file("b.txt", "new b")});
    RecordingData data;
    std::string keptDuringRun;
    data.m_onPublish = [&](const Published& p) {
      // The old versions go to the backup once the batch is written: the
      // journal naming a.txt's replacement is there while b.txt is.
      if (p.message == at("b.txt") && path_exists(folder + "/qxstp1/journal") &&
          read_file(folder + "/qxstp1/journal").find(at("a.txt")) != std::string::npos) {
        keptDuringRun = "old a";
      }
    };
    const uint32_t rc = install(reader, data);
    EXPECT_EQ("", diff(outsideBefore, snapshot(outside)));
    if (c.installs) {
      ASSERT_EQ(0u, rc);
      EXPECT_EQ("old a", keptDuringRun) << "the backup went to qxstp1";
      EXPECT_EQ("new a", read_file(at("a.txt")));
      EXPECT_EQ(std::vector<std::string>{"qxstp0"}, list_names(folder));
    } else {
      EXPECT_EQ(3u, rc);
      EXPECT_EQ("", diff(rootBefore, snapshot(m_root)));
    }
  }
}

TEST_F(InstallerTest, AnExistingFileIsNeverOverwrittenWithoutABackup) {
  // Every way the backup of sub/a.txt can fail (found by failing each
  // operation in turn) must stop the run with the old file in place.
  make_dir(m_root);
  KitReader reader;
  openKit(reader, {kit_file("sub\\a.txt", "new")});
  int stoppedBy3 = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    remove_tree(m_root);
    make_dir(m_root);
    make_dir(at("sub"));
    put_file(at("sub/a.txt"), "old", kOlder);
    RecordingData data;
    Installer installer;
    // 2 is also what a move that the command could not do reports.
    FileSystem::InjectFault(n, 2);
    const uint32_t rc =
        installer.run(InstallJob{&reader, TemplateDir::absolute(W(m_root)), {}}, data, &data);
    const bool fired = FileSystem::OperationCount() >= n;
    FileSystem::InjectFault(0, 0);
    stoppedBy3 += rc == 3;
    if (rc != 0) {
      EXPECT_EQ("old", read_file(at("sub/a.txt")));
      EXPECT_EQ(kOlder, snapshot(m_root)["sub/a.txt"].mtime);
    }
    if (!fired) break;
  }
  EXPECT_GE(stoppedBy3, 2) << "the backup directory and the move can both fail";
}

// The run holds a few descriptors however the kit is shaped: the copy's
// directories for its four workers (at most eight handed over, one being
// gathered, four files being written), the placing's (eight, with their
// places in the backup), the plan's status reads (eight), the committed
// update's backup emptied on sixteen threads (32 directories), the journal,
// its lock and the walk. A desktop allows 1 024.
const size_t kRunDescriptorsMax = 48;

TEST_F(InstallerTest, AFewDescriptorsWhateverTheKitsShape) {
  FileSystem::SkipSyncs(true);
  struct Case {
    const char* note;
    std::string (*name)(int);
  };
  const Case cases[] = {
      {"3 000 folders of one file each", [](int i) { return "d" + std::to_string(i) + "/f.tpl"; }},
      {"3 000 files in one folder", [](int i) { return "one/f" + std::to_string(i) + ".tpl"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    m_root = m_dir.sub("t" + std::to_string(&c - cases));
    std::vector<KitFile> kit;
    for (int i = 0; i < 3000; ++i)
      kit.push_back(kit_file(c.name(i), "template " + std::to_string(i)));
    KitReader reader;
    openKit(reader, kit);
    const Tree want = installed_tree(Tree(), kit);
    // The first installation, then the update of every file (each old
    // version backed up, the backup removed after the commit).
    for (const char* run : {"installation", "update"}) {
      SCOPED_TRACE(run);
      RecordingData data;
      const size_t before = open_descriptors();
      size_t peak = 0, observed = 0;
      {
        DescriptorPeak counting;
        ASSERT_EQ(0u, install(reader, data));
        peak = counting.peak();
        observed = counting.observed();
      }
      EXPECT_GE(observed, kit.size());
      EXPECT_LE(peak, before + kRunDescriptorsMax) << "open before the run: " << before;
      EXPECT_EQ(before, open_descriptors()) << "the run gives back what it opened";
      const std::string differs = diff(want, snapshot(m_root));
      EXPECT_TRUE(differs.empty()) << differs.substr(0, 400);
      EXPECT_TRUE(list_names(m_state + "/vornsetup", "qxstp").empty());
      for (const KitFile& f : kit) set_mtime(at(f.name), kOlder);
    }
  }
  FileSystem::SkipSyncs(false);
}

// The operation numbers at which the facade's observer was told of each
// writing operation, by name (the run on one thread: the same numbers as a
// run with a fault armed).
std::map<std::string, std::vector<uint64_t> > g_operationsSeen;
void note_operation(const char* operation, const WideString*, const WideString*, HANDLE) {
  g_operationsSeen[operation].push_back(FileSystem::OperationCount());
}

// A failed update of thousands of folders (more than a batch) is undone to
// the last file, with room for a few dozen descriptors: a new version that
// cannot be made, or written, in the first batch (nothing placed yet) or in
// the second (the first batch's old versions in the backup, the new ones in
// their place), or a journal that cannot be flushed; each run that fails
// leaves the tree exactly as it was.
TEST_F(InstallerTest, AFailedUpdateOfThousandsOfFoldersIsUndoneToTheLastFile) {
  FileSystem::SkipSyncs(true);
  const int batch = static_cast<int>(Installer::kPlanBatch);
  const int folders = batch + 100;
  std::vector<KitFile> kit;
  for (int i = 0; i < folders; ++i) {
    kit.push_back(kit_file("d" + std::to_string(i) + "/f.tpl", "new " + std::to_string(i)));
  }
  auto build_old = [&] {
    remove_tree(m_root);
    make_dir(m_root);
    for (int i = 0; i < folders; ++i) {
      make_dir(at("d" + std::to_string(i)));
      put_file(at("d" + std::to_string(i) + "/f.tpl"), "old " + std::to_string(i), kOlder);
    }
  };
  KitReader reader;
  openKit(reader, kit);
  build_old();
  const Tree before = snapshot(m_root);
  {
    RecordingData data;
    g_operationsSeen.clear();
    FileSystem::ResetOperationCount();
    FileSystem::SetOperationObserver(note_operation);
    {
      OpenFileLimit fewDescriptors(kRunDescriptorsMax);
      ASSERT_EQ(0u, install(reader, data));
    }
    FileSystem::SetOperationObserver(nullptr);
    ASSERT_TRUE(diff(installed_tree(before, kit), snapshot(m_root)).empty());
  }
  const std::vector<uint64_t>& creates = g_operationsSeen["CreateNewFileAt"];
  const std::vector<uint64_t>& writes = g_operationsSeen["WriteFile"];
  const std::vector<uint64_t>& flushes = g_operationsSeen["FlushFileBuffers"];
  ASSERT_GE(creates.size(), static_cast<size_t>(folders));
  ASSERT_GE(writes.size(), static_cast<size_t>(folders));
  ASSERT_GE(flushes.size(), 4u);
  struct Case {
    uint64_t operation;
    const char* note;
  };
  const Case cases[] = {
      {creates[batch / 2], "a new version of the first batch cannot be made"},
      {writes[batch - 1], "the first batch's last new version cannot be written"},
      {creates[batch + 50], "a new version of the second batch cannot be made"},
      {writes[folders - 1], "the last new version cannot be written"},
      {flushes[flushes.size() / 2], "the journal cannot be flushed halfway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    build_old();
    RecordingData data;
    FileSystem::ResetOperationCount();
    FileSystem::InjectFault(c.operation, kErrorInvalidParameter);
    {
      OpenFileLimit fewDescriptors(kRunDescriptorsMax);
      EXPECT_NE(0u, install(reader, data));
    }
    FileSystem::InjectFault(0, 0);
    const std::string differs = diff(before, snapshot(m_root));
    EXPECT_TRUE(differs.empty()) << differs.substr(0, 400);
    EXPECT_TRUE(backup_names(m_state + "/vornsetup").empty());
  }
  FileSystem::SkipSyncs(false);
}

TEST_F(InstallerTest, MissingReaderOrDirectoryIsRefused) {
  RecordingData data;
  Installer installer;
  EXPECT_EQ(87u,
            installer.run(InstallJob{nullptr, TemplateDir::absolute(W(m_root)), {}}, data, &data));
  ASSERT_EQ(1u, data.m_states.size());
  EXPECT_EQ(87u, data.m_states[0].code);

  KitReader reader;
  openKit(reader, {kit_file("a.txt", "a")});
  RecordingData noDir;
  Installer second;
  EXPECT_EQ(123u, second.run(InstallJob{&reader, TemplateDir(), {}}, noDir, &noDir));
  EXPECT_FALSE(path_exists("a.txt"));
}

// The template directory of the strong tests: older versions of some kit
// files, a newer and an equal one, and files the kit does not know.
void build_template(const std::string& root) {
  make_dir(root);
  make_dir(root + "/docs");
  put_file(root + "/readme.txt", "old readme", kOlder);
  put_file(root + "/docs/guide.htm", "old guide, longer than the new one", kOlder);
  put_file(root + "/docs/notes.txt", "newer notes", kNewer);
  put_file(root + "/docs/index.htm", "same-time index", kKitTime);
  put_file(root + "/data.bin", std::string(70000, 'o'), kOlder);
  put_file(root + "/docs/old.txt", "old old", kOlder);
  put_file(root + "/mine.txt", "not the kit's", kOlder);
  put_file(root + "/docs/private.txt", "not the kit's either", kNewer);
}

std::vector<KitFile> strong_kit() {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
  return {
      kit_file("readme.txt", "new readme"),      // replaced
      kit_file("license.txt", "license"),        // new
      kit_file("docs\\guide.htm", "new guide"),  // replaced by a shorter one
      kit_file("docs\\faq.htm", "faq"),          // new in an existing directory
      kit_file("docs\\notes.txt", "kit notes"),  // installed one is newer: kept
      kit_file("lib\\deep\\c.cfg", "c"),         // two new directories at once
      kit_file("lib\\a.cfg", "a"),               // new in a new directory
      kit_file("docs\\index.htm", "kit index"),  // same time: kept
      kit_file("data.bin", big),                 // replaced, large
      kit_file("empty.txt", ""),                 // new, empty
      kit_file("lib\\b.cfg", "b"),               // new
      kit_file("docs/old.txt", "new old"),       // replaced
  };
}

// Files whose only difference is the modification time; -1 when anything
// else differs.
int only_time_differs(const Tree& want, const Tree& got) {
  if (want.size() != got.size()) return -1;
  int differing = 0;
  for (const auto& w : want) {
    auto g = got.find(w.first);
    if (g == got.end() || g->second.kind != w.second.kind ||
        g->second.content != w.second.content) {
      return -1;
    }
    differing += g->second.mtime != w.second.mtime;
  }
  return differing;
}

// Files whose only difference is their content and time, each being the
// kit's version of a file the run should have kept; -1 when anything else
// differs.
int kept_files_installed(const Tree& want, const Tree& got, const std::vector<KitFile>& kit) {
  if (want.size() != got.size()) return -1;
  int differing = 0;
  for (const auto& w : want) {
    auto g = got.find(w.first);
    if (g == got.end() || g->second.kind != w.second.kind) return -1;
    if (g->second.content == w.second.content && g->second.mtime == w.second.mtime) continue;
    bool kits = false;
    for (const KitFile& f : kit) {
      std::string name = f.name;
      std::replace(name.begin(), name.end(), '\\', '/');
      kits = kits || (name == w.first && f.data == g->second.content && f.mtime == g->second.mtime);
    }
    if (!kits) return -1;
    ++differing;
  }
  return differing;
}

// For N = 1, 2, ...: the Nth facade operation of the run fails. Either the
// run fails and the template directory is as before, or it succeeds and
// holds the installed tree; no journal or backup is left either way, except
// by a failure after the commit, which the next start's recovery clears
// without undoing anything. The operations whose failure the design of the
// run ignores are named here:
//   - SetFileTime of an extracted file: the run succeeds, the file keeps the
//     time of its writing (exactly one file's time differs);
//   - the status read that decides whether a file is installed: the file is
//     taken as missing and installed, also one the run would have kept;
//   - the removal of the journal, its backup or the lock after the commit:
//     they stay behind for the next start;
//   - flushing the file system before the commit, closing the journal.
struct SweepCounts {
  uint64_t operations = 0;
  int failures = 0, stoppedBy3 = 0, timeIgnored = 0, statusIgnored = 0, leftAfterCommit = 0,
      clean = 0;
};

class FaultSweepTest : public InstallerTest {
 protected:
  void sweep(SweepCounts& counts);
};

void FaultSweepTest::sweep(SweepCounts& counts) {
  const std::vector<KitFile> kit = strong_kit();
  KitReader reader;
  openKit(reader, kit);
  build_template(m_root);
  const Tree before = snapshot(m_root);
  const Tree want = installed_tree(before, kit);
  const std::string folder = m_state + "/vornsetup";
  FileSystem::SkipSyncs(true);

  // The un-armed run: the installed tree, and how many operations it takes.
  {
    RecordingData data;
    FileSystem::ResetOperationCount();
    ASSERT_EQ(0u, install(reader, data));
    ASSERT_EQ("", diff(want, snapshot(m_root)));
    ASSERT_TRUE(list_names(folder).empty());
  }

  int failures = 0, stoppedBy3 = 0, timeIgnored = 0, statusIgnored = 0, leftAfterCommit = 0,
      clean = 0;
  uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    remove_tree(m_root);
    build_template(m_root);
    RecordingData data;
    uint32_t rc;
    uint64_t ops;
    {
      Installer installer;
      FileSystem::InjectFault(n, 87);
      rc = installer.run(InstallJob{&reader, TemplateDir::absolute(W(m_root)), {}}, data, &data);
      ops = FileSystem::OperationCount();
      FileSystem::InjectFault(0, 0);
    }
    const bool fired = ops >= n;
    const Tree now = snapshot(m_root);
    const std::vector<std::string> left = list_names(folder);
    ASSERT_FALSE(data.m_states.empty());
    const Published& last = data.m_states.back();

    if (rc != 0) {
      ++failures;
      stoppedBy3 += rc == 3;
      EXPECT_EQ("", diff(before, now));
      if (!left.empty()) {
        // A lock file whose lock could not be taken is not removed: it
        // might be another's. The next start finds it unheld and removes it.
        EXPECT_EQ(1u, left.size());
        EXPECT_EQ(0u, left[0].rfind("lock-", 0)) << left[0];
        EXPECT_TRUE(recover_abandoned_installations().empty());
        EXPECT_TRUE(list_names(folder).empty());
      }
      EXPECT_EQ(rc, last.code);
      EXPECT_EQ(text("IDS_INSTALL_ERROR"), last.message);
      EXPECT_LT(last.progress, 100);
    } else {
      EXPECT_EQ(0u, last.code);
      EXPECT_EQ(100, last.progress);
      if (!left.empty()) {
        ++leftAfterCommit;
        EXPECT_GT(n + 12, ops) << "only the removals after the commit may leave anything: "
                               << left[0];
        EXPECT_TRUE(recover_abandoned_installations().empty()) << "nothing to undo or report";
        EXPECT_TRUE(list_names(folder).empty());
        EXPECT_EQ("", diff(now, snapshot(m_root))) << "the recovery undid a committed run";
      }
      const std::string d = diff(want, now);
      if (!d.empty()) {
        if (only_time_differs(want, now) == 1) {
          ++timeIgnored;
        } else {
          ++statusIgnored;
          EXPECT_EQ(1, kept_files_installed(want, now, kit)) << d;
        }
      } else if (left.empty()) {
        ++clean;
      }
    }
    if (!fired) break;
  }
  FileSystem::SkipSyncs(false);
  std::cout << "operations " << n - 1 << ", failures " << failures << " (by 3: " << stoppedBy3
            << "), times ignored " << timeIgnored << ", status ignored " << statusIgnored
            << ", left after the commit " << leftAfterCommit << ", clean " << clean << "\n";
  counts.operations = n - 1;
  counts.failures = failures;
  counts.stoppedBy3 = stoppedBy3;
  counts.timeIgnored = timeIgnored;
  counts.statusIgnored = statusIgnored;
  counts.leftAfterCommit = leftAfterCommit;
  counts.clean = clean;
}

// The operations of the fixture's run under the seams, with its workers on
// their threads or not. Four of them are the journal folder's shared lock,
// held from the making of the run's folder until its journal is locked: its
// open and its lock (a failure stops the run before anything) and its unlock
// and close (a failure changes nothing).
const uint64_t kSweptOperations = 261;

// The outcome of each N is the same in every run here, so their numbers are
// exact: what this fixture's run makes (ten files written, seven of them
// replacing a version that goes to the backup, two kept) gives each its
// share. A change of the run that moves one of them changes what a failure
// there does, and must say so here.
TEST_F(FaultSweepTest, EveryFailingOperationLeavesTheDirectoryAsItWas) {
  SweepCounts c;
  sweep(c);
  const int copied = 10;
  EXPECT_EQ(kSweptOperations, c.operations);
  EXPECT_EQ(96, c.failures);
  EXPECT_EQ(31, c.stoppedBy3) << "a backup that cannot be made stops the run";
  EXPECT_EQ(copied, c.timeIgnored) << "one SetFileTime per extracted file";
  EXPECT_EQ(2, c.statusIgnored) << "the newer and the same-time file";
  EXPECT_EQ(3, c.leftAfterCommit) << "a removal after the commit that fails";
  EXPECT_EQ(151, c.clean) << "operations whose failure changes nothing, and the run past the last";
  EXPECT_EQ(c.operations + 1, static_cast<uint64_t>(c.failures + c.timeIgnored + c.statusIgnored +
                                                    c.leftAfterCommit + c.clean));
}

// The same with the copy's workers on their threads: which operation is the
// Nth then changes from run to run, so only what holds for any of them is
// checked (inside the sweep): a failed run leaves the directory as it was,
// a successful one holds the installation.
TEST_F(FaultSweepTest, EveryFailingOperationOnTheWorkersLeavesTheDirectoryAsItWas) {
  g_workGroupsUnderSeams = true;
  SweepCounts c;
  sweep(c);
  g_workGroupsUnderSeams = false;
  EXPECT_EQ(kSweptOperations, c.operations);
  EXPECT_EQ(c.operations + 1, static_cast<uint64_t>(c.failures + c.timeIgnored + c.statusIgnored +
                                                    c.leftAfterCommit + c.clean));
}

// A cancel after each file: the run stops before it starts another file
// (after the one it copies, or before the next when the file is left as it
// was), undoes everything and only then publishes the cancel.
TEST_F(InstallerTest, ACancelAfterAnyFileLeavesTheDirectoryAsItWas) {
  const std::vector<KitFile> kit = strong_kit();
  KitReader reader;
  openKit(reader, kit);
  remove_tree(m_root);
  build_template(m_root);
  const Tree before = snapshot(m_root);
  // Files 4 and 7 are newer and same-time files: left as they were.
  for (size_t k = 0; k < kit.size(); ++k) {
    SCOPED_TRACE("cancel at file " + std::to_string(k));
    remove_tree(m_root);
    build_template(m_root);
    const size_t seenAt = k;

    RecordingData data;
    std::string treeAtPublish = "not published";
    int publishedFiles = 0;
    data.m_onPublish = [&](const Published& p) {
      if (p.code == 0 && p.progress < 100 && publishedFiles++ == static_cast<int>(k)) {
        data.setCancel(true);
      }
      if (p.code == 1223) treeAtPublish = diff(before, snapshot(m_root));
    };
    EXPECT_EQ(1223u, install(reader, data));
    EXPECT_EQ("", diff(before, snapshot(m_root)));
    EXPECT_EQ("", treeAtPublish) << "undone before the cancel was published";
    EXPECT_TRUE(backup_names(m_tmp).empty());
    const Published& last = data.m_states.back();
    EXPECT_EQ(1223u, last.code);
    EXPECT_FALSE(text("IDS_CANCEL_FINISH").empty());
    EXPECT_EQ(text("IDS_CANCEL_FINISH"), last.message);
    EXPECT_EQ(static_cast<int32_t>(100 * seenAt / kit.size()), last.progress);
    EXPECT_EQ(seenAt + 2, data.m_states.size());
  }
}

TEST_F(InstallerTest, TellsTheSinkWhatItDidWithEachFile) {
  struct Sink : InstallEvents {
    void fileDone(FileOutcome outcome, const WideString& path) override {
      const char* what[] = {"installed", "replaced", "kept"};
      seen.push_back(std::string(what[static_cast<int>(outcome)]) + " " + N(path));
    }
    std::vector<std::string> seen;
  } sink;
  const std::vector<KitFile> kit = strong_kit();
  KitReader reader;
  openKit(reader, kit);
  build_template(m_root);
  RecordingData data;
  ASSERT_EQ(0u, install(reader, data, &sink));
  const std::string t = m_root + "/";
  EXPECT_EQ(sink.seen, (std::vector<std::string>{
                           "replaced " + t + "readme.txt", "installed " + t + "license.txt",
                           "replaced " + t + "docs/guide.htm", "installed " + t + "docs/faq.htm",
                           "kept " + t + "docs/notes.txt", "installed " + t + "lib/deep/c.cfg",
                           "installed " + t + "lib/a.cfg", "kept " + t + "docs/index.htm",
                           "replaced " + t + "data.bin", "installed " + t + "empty.txt",
                           "installed " + t + "lib/b.cfg", "replaced " + t + "docs/old.txt"}));
}

// The cancel question opened while the last file was being copied: the run
// waits before it becomes final, and the Yes undoes all of it.
TEST_F(InstallerTest, APauseDuringTheLastFileHoldsTheRunOpenForTheAnswer) {
  const std::vector<KitFile> kit = strong_kit();
  KitReader reader;
  openKit(reader, kit);
  build_template(m_root);
  const Tree before = snapshot(m_root);
  RecordingData data;
  const std::string last = N(W(m_root) + u"/") + "docs/old.txt";
  data.m_onPublish = [&](const Published& p) {
    if (p.code == 0 && p.message == last) data.pause();
  };
  data.reset();
  uint32_t result = 99;
  std::thread worker([&] {
    Installer installer;
    result = installer.run(InstallJob{&reader, TemplateDir::absolute(W(m_root)), {}}, data, &data);
  });
  // Poll until the last file stands there: the run is then at its end,
  // waiting for the answer.
  for (;;) {
    uint32_t code = 0;
    WideString message;
    int32_t progress = 0;
    data.getInstallState(code, message, progress);
    if (code != 0 || read_file_or_empty(last) == "new old") break;  // at its end, or failed
    usleep(1000);
  }
  data.setCancel(true);
  data.endPause();
  worker.join();
  EXPECT_EQ(result, 1223u);
  EXPECT_EQ("", diff(before, snapshot(m_root)));
  for (const Published& p : data.m_states) EXPECT_NE(p.progress, 100) << "no success published";
  EXPECT_EQ(data.m_states.back().code, 1223u);
}

// The worker as the window runs it: the installation on the install thread,
// the window's thread polling the shared state until the end, then waiting.
class InstallerUpdater : public WorkerPass {
 public:
  InstallerUpdater(InstallProcessData* data, const InstallJob& job) : m_data(data), m_job(job) {}
  bool runPass() override {
    Installer installer;
    m_result = installer.run(m_job, *m_data);
    return false;
  }
  InstallProcessData* m_data;
  InstallJob m_job;
  uint32_t m_result = 99;
};

TEST_F(InstallerTest, RunsOnTheInstallThreadWhileTheStateIsPolled) {
  make_dir(m_root);
  std::vector<KitFile> files;
  for (int i = 0; i < 6; ++i) files.push_back(kit_file("d\\f" + std::to_string(i), "x"));
  KitReader reader;
  openKit(reader, files);
  InstallProcessData data;
  data.setInstallState(0, u"Preparing", 0);
  InstallerUpdater updater(&data, InstallJob{&reader, TemplateDir::absolute(W(m_root)), {}});
  InstallThread thread;
  ASSERT_EQ(0, thread.start(&updater));
  uint32_t state = 0;
  WideString message;
  int32_t progress = 0;
  int32_t lastProgress = 0;
  do {
    data.getInstallState(state, message, progress);
    EXPECT_GE(progress, lastProgress);
    lastProgress = progress;
    if (state == 0 && progress < 100) usleep(1000);  // the window's polling pass
  } while (state == 0 && progress < 100);
  thread.join();
  EXPECT_EQ(0u, updater.m_result);
  EXPECT_EQ(0u, state);
  EXPECT_EQ(text("IDS_INSTALL_FINISH"), N(message));
  EXPECT_EQ("x", read_file(at("d/f5")));
}

}  // namespace

// A run that finds every file installed changes nothing below the state
// directory either: no backup directory, no journal, no sync. A launcher file
// that records the directory already is left alone; one that does not is
// written under the journal's commit, as after any installation.
TEST_F(InstallerTest, ARunWithNothingToCopyWritesNoJournal) {
  make_dir(m_root);
  KitReader reader;
  openKit(reader, {kit_file("a.txt", "a"), kit_file("docs\\b.txt", "b")});
  const std::string launcherDir = m_dir.sub("launcher");
  make_dir(launcherDir);
  const std::string launcher = launcherDir + "/vornstart.cfg";
  write_file(launcher, "A=1\n");
  LauncherUpdate update;
  update.files.push_back(W(launcher));
  const std::string recorded = "A=1\nConfigurationTemplatesLocation=" + m_root + "\n";
  const std::string folder = m_state + "/vornsetup";

  struct Case {
    const char* what;
    bool launcherRecords;  // the launcher file says so before the run
    bool kitIsNewer;       // one installed file is older than the kit's
  };
  const Case cases[] = {
      {"first installation", false, true},
      {"nothing to copy, launcher file records the directory", true, false},
      {"nothing to copy, launcher file does not record it", false, false},
      {"one file to update", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) != "first installation") {
      if (c.kitIsNewer) set_mtime(at("a.txt"), kOlder);
      write_file(launcher, c.launcherRecords ? recorded : "A=1\n");
    }
    struct stat before;
    ASSERT_EQ(0, stat(launcher.c_str(), &before));
    until_change_times_move_on(m_dir.path());  // a rewrite would show in the change time
    RecordingData data;
    bool journalSeen = false;
    data.m_onPublish = [&](const Published&) {
      journalSeen = journalSeen || !backup_names(folder).empty();
    };
    Installer installer;
    ASSERT_EQ(0u, installer.run(InstallJob{&reader, TemplateDir::absolute(W(m_root)), update}, data,
                                &data));
    EXPECT_EQ(recorded, read_file(launcher));
    struct stat after;
    ASSERT_EQ(0, stat(launcher.c_str(), &after));
    const bool untouched = before.st_ino == after.st_ino &&
                           before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
                           before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
    EXPECT_EQ(c.launcherRecords, untouched);
    // Records of launcher files and the commit only where a write was due.
    bool launcherRecord = false, commitRecord = false;
    for (const JournalRecord& record : installer.journal().records()) {
      launcherRecord = launcherRecord || record.kind == JournalRecord::kLauncher;
      commitRecord = commitRecord || record.kind == JournalRecord::kCommitted;
    }
    const bool copies = c.kitIsNewer;
    EXPECT_EQ(copies, journalSeen);
    EXPECT_EQ(copies || !c.launcherRecords, commitRecord);
    EXPECT_EQ(copies || !c.launcherRecords, launcherRecord);
    EXPECT_TRUE(backup_names(folder).empty());
    EXPECT_EQ("a", read_file(at("a.txt")));
  }
}

// The launcher write under the fault seam: for N = 1, 2, ... the Nth facade
// operation of the run fails. Whatever fails, the launcher file is either as
// it was, byte for byte, or records the directory (never a mixture, never a
// temporary left beside it), and a success that left it as it was says so
// in the tally: a failed recording is never silent.
TEST_F(InstallerTest, AFaultAnywhereInTheLauncherWriteLeavesItWholeAndIsNeverSilent) {
  const std::vector<KitFile> kit = {kit_file("a.txt", "a"), kit_file("sub/b.txt", "b")};
  KitReader reader;
  openKit(reader, kit);
  const std::string launcherDir = m_dir.sub("launcher");
  const std::string launcher = launcherDir + "/vornstart.cfg";
  const std::string before =
      "A=1\nconfigurationtemplateslocation=/variant\nConfigurationTemplatesLocation=/old\nZ=2";
  const std::string after =
      "A=1\nconfigurationtemplateslocation=/variant\n"
      "ConfigurationTemplatesLocation=" +
      m_root + "\nConfigurationTemplatesLocation=/old\nZ=2";
  LauncherUpdate update;
  update.files.push_back(W(launcher));
  update.list.push_back(u"/old");
  FileSystem::SkipSyncs(true);

  int notRecorded = 0, recorded = 0, failedRuns = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    remove_tree(m_root);
    remove_tree(launcherDir);
    ASSERT_EQ(0, mkdir(launcherDir.c_str(), 0755));
    write_file(launcher, before);
    RecordingData data;
    uint32_t rc;
    uint64_t ops;
    {
      Installer installer;
      FileSystem::InjectFault(n, 87);
      rc =
          installer.run(InstallJob{&reader, TemplateDir::absolute(W(m_root)), update}, data, &data);
      ops = FileSystem::OperationCount();
      FileSystem::InjectFault(0, 0);
    }
    recover_abandoned_installations();  // what a removal after the commit left
    const std::string now = read_file(launcher);
    EXPECT_EQ(std::vector<std::string>{"vornstart.cfg"}, list_names(launcherDir));
    const InstallTally tally = data.tally();
    if (rc != 0) {
      ++failedRuns;
      EXPECT_EQ(before, now) << "an undone run changed the launcher file";
    } else if (now == before) {
      ++notRecorded;
      EXPECT_FALSE(tally.m_notRecordedIn.empty()) << "the launcher file was not written, silently";
      // The file, or its directory where the replacement could not be made.
      EXPECT_EQ(0u, narrow_lib(tally.m_notRecordedIn).rfind(launcherDir, 0))
          << narrow_lib(tally.m_notRecordedIn);
      EXPECT_NE(0, tally.m_notRecordedErrno);
    } else {
      ++recorded;
      EXPECT_EQ(after, now) << "neither as before nor as after";
      EXPECT_TRUE(tally.m_notRecordedIn.empty());
    }
    if (ops < n) break;
  }
  FileSystem::SkipSyncs(false);
  std::cout << "failed runs " << failedRuns << ", not recorded " << notRecorded << ", recorded "
            << recorded << "\n";
  // Exact, as each N ends the same way in every run of this fixture: the
  // failures before the commit undo the run, those of the launcher write's
  // own operations leave the file as it was and say so, and the rest (the
  // run past the last operation too) record the directory.
  EXPECT_EQ(46, failedRuns);
  EXPECT_EQ(10, notRecorded) << "the launcher write has operations of its own that can fail";
  EXPECT_EQ(84, recorded);
}

namespace {

// What the test's other process does while the installation runs.
std::function<void(const std::string&)> g_duringTheRun;
void during_the_run(const WideString& path) {
  if (g_duringTheRun) g_duringTheRun(narrow_lib(path));
}

// Files the kit replaces that the user saves anew while the run writes its
// new versions (after the plan, before the old ones go into the backup): one
// by a rename over it, one in place. Each stays as the user saved it, the
// new version goes, and the run counts and names them as left as they were;
// the others are replaced as planned. On the workers, and on one thread
// (under a seam) alike.
TEST_F(InstallerTest, AFileSavedAnewDuringTheRunIsLeftAsTheUserSavedIt) {
  for (bool oneThread : {false, true}) {
    SCOPED_TRACE(oneThread ? "one thread" : "the workers");
    remove_tree(m_root);
    make_dir(m_root);
    for (const char* name : {"a.tpl", "b.tpl", "c.tpl"}) put_file(at(name), "old", kOlder);
    KitReader reader;
    openKit(reader, {kit_file("a.tpl", "kit a"), kit_file("b.tpl", "kit b"),
                     kit_file("c.tpl", "kit c"), kit_file("z.tpl", "kit z")});
    g_duringTheRun = [&](const std::string& path) {
      if (path != at("z.tpl")) return;
      write_file(at(".a.tpl.saving"), "the user's a");
      ASSERT_EQ(0, rename(at(".a.tpl.saving").c_str(), at("a.tpl").c_str()));
      const int fd = open(at("b.tpl").c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(16, write(fd, ", and the user's", 16));
      close(fd);
    };
    Installer::s_beforeFile = during_the_run;
    if (oneThread) FileSystem::InjectFault(1000000, kErrorInvalidParameter);
    RecordingData data;
    const uint32_t rc = install(reader, data);
    FileSystem::InjectFault(0, 0);
    Installer::s_beforeFile = nullptr;
    g_duringTheRun = nullptr;
    ASSERT_EQ(0u, rc);
    EXPECT_EQ("the user's a", read_file(at("a.tpl")));
    EXPECT_EQ("old, and the user's", read_file(at("b.tpl")));
    EXPECT_EQ("kit c", read_file(at("c.tpl")));
    EXPECT_EQ("kit z", read_file(at("z.tpl")));
    const InstallTally tally = data.tally();
    EXPECT_EQ(1u, tally.m_installed);
    EXPECT_EQ(1u, tally.m_replaced);
    EXPECT_EQ(2u, tally.m_kept);
    std::vector<std::string> changed;
    for (const WideString& file : tally.m_changedDuringRun) changed.push_back(N(file));
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ((std::vector<std::string>{at("a.tpl"), at("b.tpl")}), changed);
    EXPECT_TRUE(list_names(m_state + "/vornsetup").empty());
    EXPECT_EQ(std::vector<std::string>({"a.tpl", "b.tpl", "c.tpl", "z.tpl"}), list_names(m_root));
  }
}

}  // namespace
