// Tests of the rollback journal on real directories: the journal's bytes and
// how a cut or damaged one is read, the journal folder and its private
// backup directories, the lock of a template directory, the undo (links as
// links, a kept version that cannot go back), and the recovery of journals
// that no living run holds.
#include "rollback/rollback.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "rollback/journal_file.h"
#include "rollback/recovery.h"
#include "tests/support/descriptors.h"
#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

// What runs once just before the next lock is taken of a file whose name
// starts with "lock-" and that is open for writing, as a run opens its
// directory's lock file (the recovery's look at the lock files of dead runs
// reads them): between the open of the lock file and its flock, where
// another run can let its lock go and a third take it.
std::function<void()> g_beforeLockFileLock;

// The facade's flock, seen first by this executable.
extern "C" int flock(int fd, int operation) __THROW {
  typedef int (*Flock)(int, int);
  static Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  if (g_beforeLockFileLock) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && path.compare(slash + 1, 5, "lock-") == 0 &&
        (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR) {
      std::function<void()> run;
      run.swap(g_beforeLockFileLock);
      run();
    }
  }
  return real(fd, operation);
}

namespace {

const bool g_utf8 = use_utf8_locale();

// One file through the three steps of the installer, with a kit time far
// ahead, so that anything standing at path is older.
void install_file(Rollback& journal, uint64_t index, const std::string& path,
                  const std::string& content, Rollback::Placed* placedOut = nullptr) {
  HANDLE out = kInvalidHandle;
  ASSERT_EQ(0u, journal.createNewVersion(index, widen_lib(path), &out)) << path;
  uint32_t written = 0;
  ASSERT_EQ(0u, FileSystem::WriteFile(out, content.data(), static_cast<uint32_t>(content.size()),
                                      &written, nullptr));
  ASSERT_EQ(0u, journal.finishNewVersion(index, widen_lib(path), out));
  ASSERT_EQ(0u, journal.flush());
  Rollback::Placed placed;
  ASSERT_EQ(0u,
            journal.placeNewVersion(index, widen_lib(path), EpochToFileTime(2000000000L), &placed))
      << path;
  if (placedOut != nullptr) *placedOut = placed;
}

WideString W(const std::string& text) { return widen_lib(text); }

// Where the backup keeps the old version of file `index` of the kit.
std::string kept_at(const std::string& backup, unsigned index) {
  char name[16];
  snprintf(name, sizeof name, "%08x", index);
  return backup + "files/" + name;
}
std::string N(const WideString& text) { return narrow_lib(text); }

void make_dir(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path; }

std::string link_target(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, n);
}

class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_state = m_dir.sub("state");
    m_stateEnv.emplace("XDG_STATE_HOME", m_state.c_str());
    m_root = m_dir.sub("t");
    make_dir(m_root);
    FileSystem::SkipSyncs(true);
  }
  void TearDown() override {
    FileSystem::SkipSyncs(false);
    FileSystem::InjectFault(0, 0);
    m_stateEnv.reset();
  }

  TemplateDir root() const { return TemplateDir::absolute(W(m_root + "/")); }
  std::string at(const std::string& relative) const { return m_root + "/" + relative; }
  std::string folder() const { return m_state + "/vornsetup"; }

  // Installs `content` at path as the installer does: the new version
  // written at its temporary name (directories made on the way), its
  // identity journalled, then placed (the old version into the backup).
  void replace(Rollback& journal, uint64_t index, const std::string& path,
               const std::string& content) {
    install_file(journal, index, path, content);
  }

  TempDir m_dir;
  std::string m_state;
  std::string m_root;
  std::optional<ScopedEnv> m_stateEnv;
};

TEST(JournalFileTest, RecordsUpToTheFirstCutOrDamagedOne) {
  JournalHeader header{"/home/u/t/", "tok3N"};
  const std::vector<JournalRecord> records = {
      {JournalRecord::kDirectory, 0, "/home/u/t"},
      {JournalRecord::kReplaced, 1, "/home/u/t/a.txt"},
      {JournalRecord::kNewFile, 2, "/home/u/t/new file \xc3\xa4"},
      {JournalRecord::kNotOurs, 0, "/home/u/t/d"},
  };
  const std::string head = encode_header(header);
  std::string bytes = head;
  std::vector<size_t> ends;
  for (const JournalRecord& r : records) {
    bytes += encode_record(r);
    ends.push_back(bytes.size());
  }
  // Cut at every byte: the whole records before the cut, never a part.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    JournalHeader got;
    std::vector<JournalRecord> read;
    bool ok = decode_journal(bytes.substr(0, cut), got, read);
    ASSERT_EQ(cut >= head.size(), ok);
    if (!ok) continue;
    EXPECT_EQ(header.root, got.root);
    EXPECT_EQ(header.token, got.token);
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    ASSERT_EQ(whole, read.size());
    for (size_t i = 0; i < whole; ++i) EXPECT_TRUE(read[i] == records[i]);
  }
  // A changed byte anywhere in a record ends the journal before it.
  for (size_t at = head.size(); at < bytes.size(); ++at) {
    SCOPED_TRACE(at);
    std::string damaged = bytes;
    damaged[at] ^= 0x20;
    JournalHeader got;
    std::vector<JournalRecord> read;
    ASSERT_TRUE(decode_journal(damaged, got, read));
    size_t first = 0;
    while (ends[first] <= at) ++first;
    EXPECT_EQ(first, read.size());
  }
  // A damaged header makes the journal unreadable.
  for (size_t at = 0; at < head.size(); ++at) {
    std::string damaged = bytes;
    damaged[at] ^= 0x01;
    JournalHeader got;
    std::vector<JournalRecord> read;
    EXPECT_FALSE(decode_journal(damaged, got, read)) << at;
  }
}

TEST(JournalFileTest, PathsThatCouldReachElsewhereEndTheJournal) {
  struct Case {
    const char* path;
    bool kept;
  };
  const Case cases[] = {
      {"/t/a", true}, {"/t/..a", true}, {"/t/../etc", false}, {"relative", false},
      {"/", false},   {"", false},      {"/t/..", false},     {"/t/a/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string bytes = encode_header(JournalHeader{"/t/", "x"}) +
                        encode_record({JournalRecord::kNewFile, 0, c.path});
    JournalHeader header;
    std::vector<JournalRecord> records;
    ASSERT_TRUE(decode_journal(bytes, header, records));
    EXPECT_EQ(c.kept ? 1u : 0u, records.size());
  }
}

TEST_F(RollbackTest, BackupDirectoryIsAFreshPrivateNameBesideItsJournal) {
  make_dir(m_state);
  make_dir(folder());
  ASSERT_EQ(0, chmod(folder().c_str(), 0700));
  ASSERT_EQ(0, symlink(m_root.c_str(), (folder() + "/qxstp0").c_str()));
  write_file(folder() + "/qxstp1", "planted file");
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  EXPECT_EQ(folder() + "/qxstp2/", N(journal.backupDir()));
  struct stat st;
  ASSERT_EQ(0, lstat((folder() + "/qxstp2").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  ASSERT_EQ(0, lstat((folder() + "/qxstp2/journal").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(0u, journal.stop());
  EXPECT_EQ((std::vector<std::string>{"qxstp0", "qxstp1"}), list_names(folder()));
  EXPECT_EQ(m_root, link_target(folder() + "/qxstp0"));
}

// Made on demand, the journal appears with the first records that are
// flushed; until then the lock is held all the same, and a run that ends
// without any record leaves nothing in the state directory.
TEST_F(RollbackTest, AJournalOnDemandIsMadeByTheFirstFlushWithRecords) {
  const std::string launcher = m_dir.sub("vornstart.cfg");
  for (int records = 0; records < 3; ++records) {
    SCOPED_TRACE(records);
    Rollback journal;
    journal.setJournalOnDemand(true);
    ASSERT_EQ(0u, journal.start(root()));
    {
      Rollback second;
      EXPECT_EQ(32u, second.start(root())) << "the directory's lock is taken at the start";
    }
    EXPECT_EQ(0u, journal.flush());
    EXPECT_FALSE(journal.journalMade());
    EXPECT_TRUE(list_names(folder(), "qxstp").empty());
    std::vector<WideString> launchers;
    if (records == 1) journal.planFile(0, W(m_root + "/a.txt"));
    if (records == 2) launchers.push_back(W(launcher));
    if (records == 1) {
      EXPECT_FALSE(journal.journalMade()) << "planned, not yet flushed";
      ASSERT_EQ(0u, journal.flush());
      EXPECT_TRUE(journal.journalMade());
      EXPECT_TRUE(path_exists(N(journal.backupDir()) + "journal"));
    }
    ASSERT_EQ(0u, journal.commit(launchers));
    EXPECT_EQ(records != 0, journal.journalMade());
    if (records != 0) {
      EXPECT_TRUE(path_exists(N(journal.backupDir()) + "journal"));
    }
    journal.finishCommitted();
    EXPECT_TRUE(list_names(folder(), "qxstp").empty());
    Rollback next;
    EXPECT_EQ(0u, next.start(root())) << "the lock is given back";
    next.stop();
  }
}

TEST_F(RollbackTest, MissingParentsOfTheStateDirectoryArePrivate) {
  ScopedEnv home("HOME", m_dir.path().c_str());
  ScopedEnv state("XDG_STATE_HOME", nullptr);
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  for (const char* dir : {"/.local", "/.local/state", "/.local/state/vornsetup"}) {
    struct stat st;
    ASSERT_EQ(0, lstat((m_dir.path() + dir).c_str(), &st)) << dir;
    EXPECT_EQ(0700u, st.st_mode & 07777) << dir;
  }
  journal.stop();
}

// One living installer per template directory, whatever name it is given.
TEST_F(RollbackTest, ASecondJournalIntoTheSameDirectoryIsRefused) {
  const std::string alias = m_dir.sub("alias");
  ASSERT_EQ(0, symlink(m_root.c_str(), alias.c_str()));
  make_dir(m_dir.sub("other"));
  Rollback first;
  ASSERT_EQ(0u, first.start(root()));
  for (const std::string& same : {m_root + "/", m_root + "//", alias + "/"}) {
    SCOPED_TRACE(same);
    Rollback second;
    EXPECT_EQ(32u, second.start(TemplateDir::absolute(W(same))));
    EXPECT_TRUE(second.backupDir().empty());
  }
  Rollback other;
  EXPECT_EQ(0u, other.start(TemplateDir::absolute(W(m_dir.sub("other/")))));
  other.stop();
  first.stop();
  Rollback again;
  EXPECT_EQ(0u, again.start(root()));
  again.stop();
  EXPECT_TRUE(list_names(folder()).empty()) << "lock files go with their journal";
}

// The lock file a run opened may be gone before its lock is taken: its
// holder finished and removed it, and a third run made and locked a new one.
// The lock of a file that no longer stands at its name locks nobody out, so
// the run tries the one there now, and is refused.
TEST_F(RollbackTest, ALockOfAFileNoLongerAtItsNameIsNotTheDirectorysLock) {
  Rollback first, third;
  ASSERT_EQ(0u, first.start(root()));
  uint32_t thirdStarted = 1;
  g_beforeLockFileLock = [&] {
    first.stop();
    thirdStarted = third.start(root());
  };
  DirectoryLock second;
  EXPECT_EQ(32u, second.acquire(W(folder() + "/"), root())) << "two runs in one directory at once";
  EXPECT_FALSE(g_beforeLockFileLock) << "the lock was not taken in between";
  g_beforeLockFileLock = nullptr;
  EXPECT_EQ(0u, thirdStarted);
  EXPECT_FALSE(second.held());
  third.stop();
}

TEST_F(RollbackTest, ReplacedNewAndDirectoriesAreUndoneFromTheJournal) {
  make_dir(at("docs"));
  write_file(at("a.txt"), "old a");
  write_file(at(".hidden"), "old hidden");
  write_file(at("docs/b.txt"), "old b");
  const Tree before = snapshot(m_root);
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  replace(journal, 0, at("a.txt"), "new a");
  replace(journal, 1, at(".hidden"), "new hidden");
  replace(journal, 2, at("docs/b.txt"), "new b");
  replace(journal, 3, at("new/deep/c.txt"), "c");
  replace(journal, 4, at("docs/d.txt"), "d");
  replace(journal, 5, at("a.txt"), "a again");  // the same name twice in a kit
  EXPECT_EQ("old a", read_file(kept_at(N(journal.backupDir()), 0)));
  // A temporary name left by a copy that was cut short.
  journal.planFile(6, W(at("docs/e.txt")));
  ASSERT_EQ(0u, journal.flush());
  write_file(N(journal.tempPathFor(6, W(at("docs/e.txt")))), "half");
  EXPECT_EQ(87u, journal.rollback(87));
  EXPECT_EQ("", tree_diff(before, snapshot(m_root)));
  EXPECT_FALSE(journal.backupKept());
  EXPECT_TRUE(list_names(folder()).empty());
}

TEST_F(RollbackTest, LinksAreBackedUpAndRestoredAsLinks) {
  const std::string outside = m_dir.sub("outside");
  make_dir(outside);
  write_file(outside + "/target.txt", "target");
  ASSERT_EQ(0, symlink((outside + "/target.txt").c_str(), at("file-link").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), at("dir-link").c_str()));
  ASSERT_EQ(0, symlink((outside + "/missing").c_str(), at("dangling").c_str()));
  const Tree outsideBefore = snapshot(outside);
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  uint64_t i = 0;
  for (const char* name : {"file-link", "dir-link", "dangling"}) {
    SCOPED_TRACE(name);
    replace(journal, i++, at(name), "installed");
  }
  journal.rollback(87);
  EXPECT_EQ(outside + "/target.txt", link_target(at("file-link")));
  EXPECT_EQ(outside, link_target(at("dir-link")));
  EXPECT_EQ(outside + "/missing", link_target(at("dangling")));
  EXPECT_EQ("", tree_diff(outsideBefore, snapshot(outside)));
}

// Once the run is committed its backup goes whole, on several threads: the
// replaced versions of many directories, and links that stood in the
// template directory, which go as links and are never followed.
TEST_F(RollbackTest, ACommittedRunRemovesItsBackupWithoutReachingThroughLinks) {
  const std::string outside = m_dir.sub("outside");
  make_dir(outside);
  write_file(outside + "/precious.txt", "precious");
  ASSERT_EQ(0, symlink(outside.c_str(), at("dir-link").c_str()));
  ASSERT_EQ(0, symlink((outside + "/precious.txt").c_str(), at("file-link").c_str()));
  std::vector<std::string> paths = {"dir-link", "file-link"};
  for (const char* dir : {"a", "a/deep", "a/deep/er", "b", "c"}) {
    make_dir(at(dir));
    for (int k = 0; k < 5; ++k) {
      const std::string path = std::string(dir) + "/f" + std::to_string(k);
      write_file(at(path), "old");
      paths.push_back(path);
    }
  }
  const Tree outsideBefore = snapshot(outside);
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  uint64_t i = 0;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    replace(journal, i++, at(path), "new");
  }
  const std::string backup = N(journal.backupDir());
  EXPECT_EQ(outside, link_target(kept_at(backup, 0)));  // dir-link
  EXPECT_EQ("old", read_file(kept_at(backup, 16)));     // a/deep/er/f4
  ASSERT_EQ(0u, journal.stop());
  EXPECT_FALSE(path_exists(backup));
  EXPECT_TRUE(list_names(folder()).empty());
  EXPECT_EQ("", tree_diff(outsideBefore, snapshot(outside)));
  for (const std::string& path : paths) EXPECT_EQ("new", read_file(at(path))) << path;
}

// The backup of a committed run over many directories is emptied with a
// few descriptors, its directories opened as their turn comes (at most 32
// handed to the sixteen threads), not all held open until the end.
TEST_F(RollbackTest, ACommittedRunsBackupOfManyDirectoriesTakesAFewDescriptors) {
  std::vector<std::string> paths;
  for (int i = 0; i < 1500; ++i) {
    const std::string dir = "d" + std::to_string(i);
    make_dir(at(dir));
    paths.push_back(dir + (i % 3 == 0 ? "/deep/f" : "/f"));
    if (i % 3 == 0) make_dir(at(dir + "/deep"));
    write_file(at(paths.back()), "old");
  }
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  uint64_t i = 0;
  for (const std::string& path : paths) replace(journal, i++, at(path), "new");
  const std::string backup = N(journal.backupDir());
  const size_t before = open_descriptors();
  size_t peak = 0;
  {
    DescriptorPeak counting;
    ASSERT_EQ(0u, journal.stop());
    peak = counting.peak();
  }
  EXPECT_LE(peak, before + 40);
  EXPECT_FALSE(path_exists(backup));
  EXPECT_TRUE(list_names(folder()).empty());
  for (const std::string& path : paths) EXPECT_EQ("new", read_file(at(path))) << path;
}

// An undo that cannot get a descriptor to reach what the run made does not
// take it for someone else's: the journal and the backup stay, and the next
// start, with descriptors to be had, undoes the run to the last entry.
TEST_F(RollbackTest, AnUndoWithoutDescriptorsLeavesItsJournalForTheNextStart) {
  make_dir(at("docs"));
  write_file(at("docs/a.txt"), "old a");
  write_file(at("b.txt"), "old b");
  const Tree before = snapshot(m_root);
  std::string backup;
  {
    Rollback journal;
    ASSERT_EQ(0u, journal.start(root()));
    replace(journal, 0, at("docs/a.txt"), "new a");
    replace(journal, 1, at("b.txt"), "new b");
    replace(journal, 2, at("new/deep/c.txt"), "c");
    backup = N(journal.backupDir());
    {
      OpenFileLimit none(0);
      EXPECT_EQ(4u, journal.rollback(4));
    }
    EXPECT_TRUE(journal.backupKept());
    for (const WideString& left : journal.undoReport().m_left) ADD_FAILURE() << N(left);
  }
  EXPECT_TRUE(path_exists(backup + "journal"));
  auto recovered = recover_abandoned_installations();
  ASSERT_EQ(1u, recovered.size());
  EXPECT_TRUE(recovered[0].undone);
  EXPECT_TRUE(recovered[0].left.empty());
  EXPECT_EQ("", tree_diff(before, snapshot(m_root)));
  EXPECT_TRUE(list_names(folder()).empty());
}

// A start that cannot look for an abandoned journal of its directory for
// want of a descriptor installs nothing over it; a start with room undoes it.
TEST_F(RollbackTest, AStartThatCannotLookForAbandonedJournalsInstallsNothing) {
  write_file(at("a.txt"), "old a");
  const Tree before = snapshot(m_root);
  {
    Rollback dead;
    ASSERT_EQ(0u, dead.start(root()));
    replace(dead, 0, at("a.txt"), "half-installed a");
  }
  {
    Rollback next;
    next.setJournalOnDemand(true);
    OpenFileLimit roomForTheLock(1);
    EXPECT_EQ(static_cast<uint32_t>(kErrorTooManyOpenFiles), next.start(root()));
  }
  EXPECT_EQ("half-installed a", read_file(at("a.txt")));
  Rollback withRoom;
  ASSERT_EQ(0u, withRoom.start(root()));
  EXPECT_EQ("", tree_diff(before, snapshot(m_root)));
  EXPECT_EQ(0u, withRoom.stop());
  EXPECT_TRUE(list_names(folder()).empty());
}

// A created directory loses only what the run put in it: a link someone
// put there stays (and with it the directory), never followed.
TEST_F(RollbackTest, UndoNeverReachesThroughALink) {
  const std::string outside = m_dir.sub("outside");
  make_dir(outside);
  write_file(outside + "/keep.txt", "keep");
  const Tree outsideBefore = snapshot(outside);
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  replace(journal, 0, at("new/a.txt"), "a");
  ASSERT_EQ(0, symlink(outside.c_str(), at("new/link").c_str()));
  journal.rollback(87);
  EXPECT_FALSE(path_exists(at("new/a.txt")));
  EXPECT_EQ(outside, link_target(at("new/link")));
  ASSERT_EQ(1u, journal.undoReport().m_left.size());
  EXPECT_EQ(at("new"), N(journal.undoReport().m_left[0]));
  EXPECT_EQ("", tree_diff(outsideBefore, snapshot(outside)));
}

// The recovery of a run over many directories (undone a directory per
// thread): every file it installed goes, every kept version comes back, its
// directories go; a file someone else put at a path of the run stays and is
// reported, and where that path held a kept version, the version stays in
// the backup with the journal. What was undone is counted.
TEST_F(RollbackTest, AnUndoOverManyDirectoriesTouchesOnlyWhatTheRunMade) {
  for (int d = 0; d < 40; ++d) {
    make_dir(at("d" + std::to_string(d)));
    for (int f = 0; f < 6; f += 2)
      write_file(at("d" + std::to_string(d) + "/f" + std::to_string(f)), "old");
  }
  const Tree before = snapshot(m_root);
  std::string backup;
  uint64_t index = 0;
  {
    Rollback dead;
    ASSERT_EQ(0u, dead.start(root()));
    for (int d = 0; d < 40; ++d) {
      for (int f = 0; f < 6; ++f) {
        install_file(dead, index++, at("d" + std::to_string(d) + "/f" + std::to_string(f)), "new");
      }
    }
    install_file(dead, index++, at("made/g"), "new in a directory of the run's");
    backup = N(dead.backupDir());
    // Destroyed without stop or rollback: as if the process had died.
  }
  // Someone else's saves at a path the run had made new and at one it had
  // replaced (the kept version of d7/f2 is file 7 * 6 + 2 of the kit).
  ASSERT_EQ(0, unlink(at("d3/f1").c_str()));
  write_file(at("d3/f1"), "someone else's");
  ASSERT_EQ(0, unlink(at("d7/f2").c_str()));
  write_file(at("d7/f2"), "someone else's too");
  auto recovered = recover_abandoned_installations();
  ASSERT_EQ(1u, recovered.size());
  EXPECT_FALSE(recovered[0].undone);
  std::vector<std::string> left;
  for (const WideString& path : recovered[0].left) left.push_back(N(path));
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{at("d3/f1"), at("d7/f2")}), left);
  EXPECT_EQ(40u * 3 - 1 + 1, recovered[0].removed) << "every new file but the one taken";
  EXPECT_EQ(40u * 3 - 1, recovered[0].putBack) << "every kept version but the one taken";
  EXPECT_EQ("old", read_file(kept_at(backup, 7 * 6 + 2)));
  EXPECT_TRUE(path_exists(backup + "journal"));
  EXPECT_FALSE(path_exists(at("made")));
  EXPECT_EQ("someone else's", read_file(at("d3/f1")));
  EXPECT_EQ("someone else's too", read_file(at("d7/f2")));
  // Apart from those two, the directory is as it was.
  Tree now = snapshot(m_root);
  Tree want = before;
  for (const char* taken : {"d3/f1", "d7/f2", "d3", "d7"}) {
    now.erase(taken);
    want.erase(taken);
  }
  EXPECT_EQ("", tree_diff(want, now));
}

// A kept version that cannot go back (a directory now stands at its path):
// the journal and the backup stay, and every later start tries again.
TEST_F(RollbackTest, AKeptVersionThatCannotGoBackKeepsJournalAndBackup) {
  write_file(at("a.txt"), "old a");
  write_file(at("b.txt"), "old b");
  std::string backup;
  {
    Rollback journal;
    ASSERT_EQ(0u, journal.start(root()));
    replace(journal, 0, at("a.txt"), "new a");
    replace(journal, 1, at("b.txt"), "new b");
    backup = N(journal.backupDir());
    ASSERT_EQ(0, unlink(at("a.txt").c_str()));
    make_dir(at("a.txt"));
    write_file(at("a.txt/user.txt"), "user");
    journal.rollback(87);
    EXPECT_TRUE(journal.backupKept());
  }
  EXPECT_EQ("old b", read_file(at("b.txt")));
  EXPECT_EQ("old a", read_file(kept_at(backup, 0)));
  EXPECT_TRUE(path_exists(backup + "journal"));
  EXPECT_EQ("files/00000000\t" + at("a.txt") + "\n", read_file(backup + "kept.txt"))
      << "which kept version is which file";

  auto first = recover_abandoned_installations();
  ASSERT_EQ(1u, first.size());
  EXPECT_FALSE(first[0].undone);
  EXPECT_EQ(backup, N(first[0].backupDir));
  EXPECT_EQ(m_root + "/", N(first[0].root));
  EXPECT_EQ("old a", read_file(kept_at(backup, 0)));
  {
    Rollback blocked;
    EXPECT_EQ(32u, blocked.start(root())) << "no installation over a journal that stands";
  }
  // The user clears the way; the next start puts the old file back.
  ASSERT_EQ(0, unlink(at("a.txt/user.txt").c_str()));
  ASSERT_EQ(0, rmdir(at("a.txt").c_str()));
  auto second = recover_abandoned_installations();
  ASSERT_EQ(1u, second.size());
  EXPECT_TRUE(second[0].undone);
  EXPECT_EQ("old a", read_file(at("a.txt")));
  EXPECT_TRUE(list_names(folder()).empty());
}

// A journal that a living run holds is left alone; once the run is gone
// (its lock with it), the next start undoes it.
TEST_F(RollbackTest, RecoveryTakesOnlyAbandonedJournals) {
  write_file(at("a.txt"), "old a");
  const Tree before = snapshot(m_root);
  std::string backup;
  {
    Rollback living;
    ASSERT_EQ(0u, living.start(root()));
    replace(living, 0, at("a.txt"), "new a");
    replace(living, 1, at("sub/new.txt"), "new");
    backup = N(living.backupDir());
    EXPECT_TRUE(recover_abandoned_installations().empty());
    EXPECT_EQ("new a", read_file(at("a.txt")));
    // Destroyed without stop or rollback: as if the process had died.
  }
  EXPECT_TRUE(path_exists(backup + "journal"));
  auto recovered = recover_abandoned_installations();
  ASSERT_EQ(1u, recovered.size());
  EXPECT_TRUE(recovered[0].undone);
  EXPECT_EQ("", tree_diff(before, snapshot(m_root)));
  EXPECT_TRUE(list_names(folder()).empty());
  EXPECT_TRUE(recover_abandoned_installations().empty());
}

// An abandoned journal of a directory is undone by the next installer into
// it before that one changes anything, also when the start's recovery did
// not run.
TEST_F(RollbackTest, AnInstallerUndoesAnAbandonedJournalOfItsDirectoryFirst) {
  write_file(at("a.txt"), "old a");
  {
    Rollback dead;
    ASSERT_EQ(0u, dead.start(root()));
    replace(dead, 0, at("a.txt"), "half-installed a");
  }
  Rollback next;
  ASSERT_EQ(0u, next.start(root()));
  EXPECT_EQ("old a", read_file(at("a.txt")));
  replace(next, 0, at("a.txt"), "new a");
  EXPECT_EQ(0u, next.stop());
  EXPECT_EQ("new a", read_file(at("a.txt")));
  EXPECT_TRUE(list_names(folder()).empty());
}

// Two starts at once: one run pauses between making its backup directory and
// making its journal there while another start looks for abandoned journals;
// that start's removal, if it decides on one, waits until the run has gone on.
struct StartsAtOnce {
  std::string prefix;  // the journal folder's backup directories
  std::thread::id run;
  std::thread recovery;
  std::thread::id recoveryId;
  std::mutex mutex;
  std::condition_variable changed;
  bool atRemoval = false, recovered = false, runWentOn = false;
};
StartsAtOnce* g_startsAtOnce = nullptr;

void pause_at_the_window(const char* operation, const WideString* path, const WideString*, HANDLE) {
  StartsAtOnce& race = *g_startsAtOnce;
  const std::string op = operation;
  const std::string name = path != nullptr ? N(*path) : std::string();
  if (name.rfind(race.prefix, 0) != 0) return;
  const bool journal = name.size() > 8 && name.compare(name.size() - 8, 8, "/journal") == 0;
  if (std::this_thread::get_id() == race.run && op == "CreateNewFile" && journal &&
      !race.recovery.joinable()) {
    race.recovery = std::thread([&race] {
      {
        std::lock_guard<std::mutex> lock(race.mutex);
        race.recoveryId = std::this_thread::get_id();
      }
      recover_abandoned_installations();
      std::lock_guard<std::mutex> lock(race.mutex);
      race.recovered = true;
      race.changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(race.mutex);
    race.changed.wait(lock, [&race] { return race.atRemoval || race.recovered; });
    return;
  }
  bool fromRecovery;
  {
    std::lock_guard<std::mutex> lock(race.mutex);
    fromRecovery = race.recoveryId == std::this_thread::get_id();
  }
  if (fromRecovery && op == "RemoveDirectory") {
    std::unique_lock<std::mutex> lock(race.mutex);
    race.atRemoval = true;
    race.changed.notify_all();
    race.changed.wait(lock, [&race] { return race.runWentOn; });
  }
}

// A living run's backup directory, made a moment before its journal, is
// never taken for one left behind by a start that runs at the same instant:
// the run's journal and backup stay, and it installs and finishes.
TEST_F(RollbackTest, AStartAtTheSameInstantLeavesALivingRunsFreshBackupDirectory) {
  write_file(at("a.txt"), "old a");
  StartsAtOnce race;
  race.prefix = folder() + "/qxstp";
  race.run = std::this_thread::get_id();
  g_startsAtOnce = &race;
  FileSystem::SetOperationObserver(pause_at_the_window);
  Rollback living;
  const uint32_t started = living.start(root());
  {
    std::lock_guard<std::mutex> lock(race.mutex);
    race.runWentOn = true;
    race.changed.notify_all();
  }
  if (race.recovery.joinable()) race.recovery.join();
  FileSystem::SetOperationObserver(nullptr);
  g_startsAtOnce = nullptr;
  ASSERT_EQ(0u, started);
  EXPECT_TRUE(race.recovered) << "the other start looked while the run was at the window";
  ASSERT_TRUE(path_exists(N(living.backupDir()) + "journal"));
  replace(living, 0, at("a.txt"), "new a");
  EXPECT_EQ("old a", read_file(kept_at(N(living.backupDir()), 0)));
  EXPECT_EQ(0u, living.stop());
  EXPECT_EQ("new a", read_file(at("a.txt")));
  EXPECT_TRUE(list_names(folder(), "qxstp").empty());
}

// Leftovers of finished runs and of runs that died before their journal had
// a header are removed silently; a backup tree without a readable journal
// stays and is reported.
TEST_F(RollbackTest, RecoveryClearsWhatFinishedRunsLeft) {
  make_dir(m_state);
  make_dir(folder());
  ASSERT_EQ(0, chmod(folder().c_str(), 0700));
  ASSERT_EQ(0, mkdir((folder() + "/qxstp0").c_str(), 0700));  // journal already gone
  ASSERT_EQ(0, mkdir((folder() + "/qxstp0/files").c_str(), 0700));
  write_file(folder() + "/qxstp0/files/a.txt", "replaced and installed");
  ASSERT_EQ(0, mkdir((folder() + "/qxstp1").c_str(), 0700));  // died before the header
  write_file(folder() + "/qxstp1/journal", "");
  ASSERT_EQ(0, mkdir((folder() + "/qxstp2").c_str(), 0700));  // damaged, with a backup
  write_file(folder() + "/qxstp2/journal", "VORNJRN1 damaged");
  ASSERT_EQ(0, mkdir((folder() + "/qxstp2/files").c_str(), 0700));
  write_file(folder() + "/qxstp2/files/only-copy.txt", "only copy");
  write_file(folder() + "/lock-0123456789abcdef", "");  // of a run that died
  int held = open((folder() + "/lock-fedcba9876543210").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, flock(held, LOCK_EX));

  auto recovered = recover_abandoned_installations();
  ASSERT_EQ(1u, recovered.size());
  EXPECT_FALSE(recovered[0].undone);
  EXPECT_EQ(folder() + "/qxstp2/", N(recovered[0].backupDir));
  EXPECT_EQ((std::vector<std::string>{"lock-fedcba9876543210", "qxstp2"}), list_names(folder()));
  EXPECT_EQ("only copy", read_file(folder() + "/qxstp2/files/only-copy.txt"));
  close(held);
}

}  // namespace

namespace {

// The lock is the directory's, however it is spelled: for a directory that
// does not exist yet, "t", "t/", "t/." and a path through a link to its
// parent are one directory, and a second installer into it is refused.
TEST_F(RollbackTest, FourSpellingsOfANewDirectoryShareOneLock) {
  const std::string fresh = m_dir.sub("new");
  const std::string alias = m_dir.sub("alias");
  ASSERT_EQ(0, symlink(m_dir.path().c_str(), alias.c_str()));
  const std::vector<std::string> spellings = {fresh, fresh + "/", fresh + "/.", fresh + "//./",
                                              alias + "/new"};
  for (const std::string& first : spellings) {
    SCOPED_TRACE("first " + first);
    Rollback holder;
    ASSERT_EQ(0u, holder.start(TemplateDir::absolute(W(first))));
    EXPECT_EQ(fresh + "/", N(TemplateDir::absolute(W(first)).resolved().root()));
    for (const std::string& second : spellings) {
      SCOPED_TRACE("second " + second);
      Rollback other;
      EXPECT_EQ(32u, other.start(TemplateDir::absolute(W(second))));
    }
    holder.stop();
  }
  EXPECT_FALSE(path_exists(fresh));
}

// Every spelling of one directory is one lock, whether the directory stands
// or is still to be made: "..", "." and repeated "/", ".." after a level
// that does not exist, a link to a level above it. And a second installer
// that comes once the first has made the directory meets the first's lock
// through the directory itself.
TEST_F(RollbackTest, EverySpellingOfOneDirectoryIsOneLockBeforeAndAfterTheRunMakesIt) {
  const std::string alias = m_dir.sub("alias");
  ASSERT_EQ(0, symlink(m_dir.path().c_str(), alias.c_str()));
  make_dir(m_dir.sub("other"));
  for (const std::string name : {"t", "fresh"}) {
    SCOPED_TRACE(name);
    const std::string dir = m_dir.sub(name);
    const std::vector<std::string> spellings = {dir,
                                                dir + "/",
                                                m_dir.sub("nx/../" + name),
                                                m_dir.sub("nx/ny/../../" + name),
                                                dir + "/sub/..",
                                                dir + "//./",
                                                alias + "/" + name,
                                                alias + "/nx/../" + name,
                                                m_dir.sub("other/../" + name)};
    for (const std::string& first : spellings) {
      SCOPED_TRACE("first " + first);
      Rollback holder;
      ASSERT_EQ(0u, holder.start(TemplateDir::absolute(W(first))));
      EXPECT_EQ(dir + "/", N(holder.rootDir()));
      for (const std::string& second : spellings) {
        SCOPED_TRACE("second " + second);
        Rollback other;
        EXPECT_EQ(32u, other.start(TemplateDir::absolute(W(second))));
      }
      holder.rollback(87);
      EXPECT_FALSE(path_exists(m_dir.sub("nx"))) << "nothing is made outside the directory";
    }
    // The first makes the directory (with a file in it) and holds on: the
    // second, which now finds it standing, is still refused.
    Rollback maker;
    ASSERT_EQ(0u, maker.start(TemplateDir::absolute(W(m_dir.sub("nx/../" + name + "/deep")))));
    replace(maker, 0, dir + "/deep/a.txt", "a");
    ASSERT_TRUE(path_exists(dir + "/deep/a.txt"));
    for (const std::string& second : {dir + "/deep", alias + "/" + name + "/deep/"}) {
      SCOPED_TRACE("second " + second + " once made");
      Rollback other;
      EXPECT_EQ(32u, other.start(TemplateDir::absolute(W(second))));
    }
    maker.rollback(87);
    EXPECT_FALSE(path_exists(m_dir.sub("nx")));
    EXPECT_EQ(name == "t", path_exists(dir)) << "the run's levels go with the undo";
    EXPECT_TRUE(list_names(folder(), "lock-").empty()) << "every lock file goes with its run";
  }
}

// A bind mount is another path to the same directory: one lock. (Root
// only: the mount is made in a mount namespace of the test's own.)
TEST_F(RollbackTest, ADirectoryReachedThroughABindMountIsOneLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount";
  const std::string base = m_dir.sub("base");
  const std::string mounted = m_dir.sub("mounted");
  make_dir(base);
  make_dir(base + "/t");
  make_dir(mounted);
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(base.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no private mount here";
  }
  for (const std::string name : {"t", "new"}) {
    SCOPED_TRACE(name);
    for (bool viaMount : {false, true}) {
      Rollback holder;
      ASSERT_EQ(0u,
                holder.start(TemplateDir::absolute(W((viaMount ? mounted : base) + "/" + name))));
      Rollback other;
      EXPECT_EQ(32u,
                other.start(TemplateDir::absolute(W((viaMount ? base : mounted) + "/" + name))));
      holder.stop();
    }
  }
  umount2(mounted.c_str(), MNT_DETACH);
}

// A journal planted in the state directory with valid checksums, naming
// entries outside its template directory and entries behind a link of
// another user below it, even with their true identities: the recovery acts
// on none of them, and names them.
TEST_F(RollbackTest, APlantedJournalTouchesNothingOutsideItsDirectory) {
  const std::string outside = m_dir.sub("outside");
  make_dir(outside);
  make_dir(outside + "/empty");
  write_file(outside + "/victim.txt", "victim");
  // Behind a link of another user in the template directory (root only
  // can give it to one).
  const bool asRoot = geteuid() == 0;
  ASSERT_EQ(0, symlink(outside.c_str(), at("link").c_str()));
  if (asRoot) {
    ASSERT_EQ(0, lchown(at("link").c_str(), 65534, 65534));
  }
  const Tree outsideBefore = snapshot(outside);
  const Tree rootBefore = snapshot(m_root);
  struct stat st;
  ASSERT_EQ(0, lstat((outside + "/victim.txt").c_str(), &st));
  const uint64_t victimDev = st.st_dev, victimIno = st.st_ino;
  ASSERT_EQ(0, lstat((outside + "/empty").c_str(), &st));
  const uint64_t emptyDev = st.st_dev, emptyIno = st.st_ino;

  make_dir(m_state);
  make_dir(folder());
  ASSERT_EQ(0, chmod(folder().c_str(), 0700));
  ASSERT_EQ(0, mkdir((folder() + "/qxstp0").c_str(), 0700));
  const JournalHeader header{m_root + "/", "tok"};
  std::string bytes = encode_header(header);
  auto made = [](const std::string& path, uint64_t dev, uint64_t ino) {
    JournalRecord r{JournalRecord::kMade, 0, path};
    r.device = dev;
    r.inode = ino;
    return r;
  };
  std::vector<JournalRecord> records = {
      {JournalRecord::kDirectory, 0, outside + "/empty"},
      made(outside + "/empty", emptyDev, emptyIno),
      {JournalRecord::kNewFile, 1, outside + "/victim.txt"},
      made(outside + "/victim.txt", victimDev, victimIno),
  };
  if (asRoot) {
    records.push_back({JournalRecord::kNewFile, 2, at("link/victim.txt")});
    records.push_back(made(at("link/victim.txt"), victimDev, victimIno));
    records.push_back({JournalRecord::kDirectory, 3, at("link/empty")});
    records.push_back(made(at("link/empty"), emptyDev, emptyIno));
  }
  for (const JournalRecord& r : records) bytes += encode_record(r);
  write_file(folder() + "/qxstp0/journal", bytes);

  auto recovered = recover_abandoned_installations();
  ASSERT_EQ(1u, recovered.size());
  EXPECT_EQ("", tree_diff(outsideBefore, snapshot(outside)));
  EXPECT_EQ("", tree_diff(rootBefore, snapshot(m_root)));
  std::vector<std::string> left;
  for (const WideString& l : recovered[0].left) left.push_back(N(l));
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {outside + "/empty", outside + "/victim.txt"};
  if (asRoot) {
    want.push_back(at("link/empty"));
    want.push_back(at("link/victim.txt"));
  }
  EXPECT_EQ(want, left);
}

// A journal file that is not the user's, and a journal folder that others
// can write to, are left alone and reported, never undone.
TEST_F(RollbackTest, JournalsOthersCouldHaveWrittenAreLeftAlone) {
  write_file(at("a.txt"), "old a");
  std::string backup;
  {
    Rollback dead;
    ASSERT_EQ(0u, dead.start(root()));
    replace(dead, 0, at("a.txt"), "new a");
    backup = N(dead.backupDir());
  }
  ASSERT_EQ(0, chmod(folder().c_str(), 0770));
  auto writable = recover_abandoned_installations();
  ASSERT_EQ(1u, writable.size());
  EXPECT_TRUE(writable[0].untrusted);
  EXPECT_EQ("new a", read_file(at("a.txt")));
  ASSERT_EQ(0, chmod(folder().c_str(), 0700));
  // The journal another user's file: root gives it away; anyone else puts
  // at its name a link to a regular file of root's, which the open follows.
  const std::string journal = backup + "journal";
  const std::string aside = backup + "journal.aside";
  struct stat others;
  const bool asRoot = geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(0, chown(journal.c_str(), 65534, 65534));
  } else {
    ASSERT_EQ(0, stat("/etc/passwd", &others));
    ASSERT_NE(geteuid(), others.st_uid);
    ASSERT_TRUE(S_ISREG(others.st_mode));
    ASSERT_EQ(0, rename(journal.c_str(), aside.c_str()));
    ASSERT_EQ(0, symlink("/etc/passwd", journal.c_str()));
  }
  auto foreign = recover_abandoned_installations();
  ASSERT_EQ(1u, foreign.size());
  EXPECT_TRUE(foreign[0].untrusted);
  EXPECT_EQ("new a", read_file(at("a.txt")));
  if (asRoot) {
    ASSERT_EQ(0, chown(journal.c_str(), 0, 0));
  } else {
    ASSERT_EQ(0, unlink(journal.c_str()));
    ASSERT_EQ(0, rename(aside.c_str(), journal.c_str()));
  }
  auto mine = recover_abandoned_installations();
  ASSERT_EQ(1u, mine.size());
  EXPECT_FALSE(mine[0].untrusted);
  EXPECT_TRUE(mine[0].undone);
  EXPECT_EQ("old a", read_file(at("a.txt")));
}

// The K record a run writes once its copy of the version at `path` (file
// `index`) across file systems is complete: the copy's original's identity.
void journal_copy_complete(const std::string& journal, uint32_t index, const std::string& path) {
  FileStatus original;
  ASSERT_EQ(0u, FileSystem::GetFileStatus(W(path), false, original));
  JournalRecord complete{JournalRecord::kCopied, index, path};
  complete.device = original.device;
  complete.inode = original.inode;
  complete.hasBirth = original.hasBirth;
  complete.birthSec = original.birthSec;
  complete.birthNsec = original.birthNsec;
  write_file(journal, read_file(journal) + encode_record(complete));
}

// A run into `root` that planned `file` (file 0) and died once its copy of it
// across file systems was complete: the K record in its journal, the
// backup's folder of kept versions made. *backup is its backup directory.
void die_with_copy_complete(const TemplateDir& root, const std::string& file, std::string* backup) {
  Rollback dead;
  ASSERT_EQ(0u, dead.start(root));
  dead.planFile(0, W(file));
  ASSERT_EQ(0u, dead.flush());
  *backup = N(dead.backupDir());
  journal_copy_complete(*backup + "journal", 0, file);
  ASSERT_EQ(0, mkdir((*backup + "files").c_str(), 0700));
}

// A run died while its backup of a.txt was a copy across file systems: the
// copy complete (its K record on disk), the original gone, not yet renamed
// into the tree. Someone then writes a.txt. The undo keeps both: the new
// a.txt where it is, the copy (the only old version left) in the backup,
// which stays.
TEST_F(RollbackTest, ACompleteCopyUnderWayIsKeptWhenSomeoneElseTookItsPlace) {
  write_file(at("a.txt"), "old a");
  std::string backup;
  ASSERT_NO_FATAL_FAILURE(die_with_copy_complete(root(), at("a.txt"), &backup));
  ASSERT_EQ(0, rename(at("a.txt").c_str(), (backup + "partial-0").c_str()));
  write_file(at("a.txt"), "someone else's");
  auto recovered = recover_abandoned_installations();
  ASSERT_EQ(1u, recovered.size());
  EXPECT_FALSE(recovered[0].undone);
  EXPECT_EQ("someone else's", read_file(at("a.txt")));
  EXPECT_EQ("old a", read_file(kept_at(backup, 0)));
  ASSERT_EQ(1u, recovered[0].left.size());
  EXPECT_EQ(at("a.txt"), N(recovered[0].left[0]));
}

// The power went after a run's copy of a.txt across file systems was
// complete (its K record on disk) and had its name in the backup, and before
// the original's removal reached the disk (two file systems write in no
// common order): the original and its copy both stand. The original is the
// version from before, never someone else's file: it stays, the copy goes,
// and the directory is undone with nothing left behind.
TEST_F(RollbackTest, AnOriginalWhoseRemovalNeverReachedTheDiskIsTheVersionFromBefore) {
  struct Case {
    const char* note;
    bool renamed;  // the copy already at its kept name, not its partial one
  };
  const Case cases[] = {{"the copy under its partial name", false},
                        {"the copy at its kept name", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    write_file(at("a.txt"), "old a");
    struct stat before;
    ASSERT_EQ(0, stat(at("a.txt").c_str(), &before));
    std::string backup;
    ASSERT_NO_FATAL_FAILURE(die_with_copy_complete(root(), at("a.txt"), &backup));
    write_file(c.renamed ? kept_at(backup, 0) : backup + "partial-0", "old a");
    auto recovered = recover_abandoned_installations();
    ASSERT_EQ(1u, recovered.size());
    EXPECT_TRUE(recovered[0].undone);
    EXPECT_TRUE(recovered[0].left.empty());
    struct stat after;
    ASSERT_EQ(0, stat(at("a.txt").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino) << "the original itself stays";
    EXPECT_EQ("old a", read_file(at("a.txt")));
    EXPECT_FALSE(path_exists(backup)) << "nothing of the run is left";
    EXPECT_TRUE(recover_abandoned_installations().empty());
  }
}

// A damaged or planted journal whose new-file record names the template
// directory itself or one of its parents, with the identity of the user's
// file that stands there now (the directory gone, a file of the same name in
// its place): only directories the run made may be undone above its
// directory, so the file stays and is reported.
TEST_F(RollbackTest, ANewFileRecordOfTheDirectoryOrAParentRemovesNothing) {
  struct Case {
    const char* note;
    std::string root;  // the journal's directory, ending in "/"
  };
  const Case cases[] = {
      {"the directory itself", m_root + "/victim/"},
      {"a parent", m_root + "/victim/deeper/"},
  };
  const std::string victim = m_root + "/victim";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    write_file(victim, "the user's");
    FileStatus status;
    ASSERT_EQ(0u, FileSystem::GetFileStatus(W(victim), false, status));
    JournalRecord made{JournalRecord::kMade, 1, victim};
    made.device = status.device;
    made.inode = status.inode;
    made.hasBirth = status.hasBirth;
    made.birthSec = status.birthSec;
    made.birthNsec = status.birthNsec;
    ASSERT_EQ(0u, make_journal_folder(W(folder() + "/")));
    ASSERT_EQ(0, mkdir((folder() + "/qxstp0").c_str(), 0700));
    write_file(folder() + "/qxstp0/journal",
               encode_header(JournalHeader{c.root, "tok"}) +
                   encode_record({JournalRecord::kNewFile, 1, victim}) + encode_record(made));
    const auto recovered = recover_abandoned_installations();
    ASSERT_TRUE(path_exists(victim)) << "the user's file was removed";
    EXPECT_EQ("the user's", read_file(victim));
    ASSERT_EQ(1u, recovered.size());
    ASSERT_EQ(1u, recovered[0].left.size());
    EXPECT_EQ(victim, N(recovered[0].left[0]));
    remove_tree(folder() + "/qxstp0");
  }
}

}  // namespace

namespace {

// A journal as a run that died leaves it: committed or not, with a launcher
// record naming `launcher`.
void leave_journal(const std::string& folder, const std::string& root, const std::string& launcher,
                   bool committed) {
  ASSERT_EQ(0u, make_journal_folder(W(folder + "/")));
  const std::string dir = folder + "/qxstp0";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  std::string bytes = encode_header(JournalHeader{root + "/", "Tok3n"});
  bytes += encode_record({JournalRecord::kNewFile, 0, root + "/a.txt"});
  bytes += encode_record({JournalRecord::kLauncher, 0, launcher});
  if (committed) bytes += encode_record({JournalRecord::kCommitted, 0, root});
  write_file(dir + "/journal", bytes);
}

}  // namespace

// A run that died after its commit and before the launcher file recorded the
// directory: the next start records it (roll forward), says so, and only
// then removes the journal. A run that died before its commit is undone and
// its launcher file stays as it was.
TEST_F(RollbackTest, RecoveryRecordsACommittedDirectoryInTheLauncherFile) {
  const std::string launcher = m_dir.sub("vornstart.cfg");
  const std::string before = "X=1\nConfigurationTemplatesLocation=/old\n";
  for (bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "committed" : "not committed");
    write_file(launcher, before);
    write_file(at("a.txt"), "installed");
    leave_journal(folder(), m_root, launcher, committed);
    auto recovered = recover_abandoned_installations();
    ASSERT_EQ(1u, recovered.size());
    EXPECT_TRUE(list_names(folder()).empty()) << "the journal goes once it is done";
    if (committed) {
      EXPECT_TRUE(recovered[0].rolledForward);
      EXPECT_FALSE(recovered[0].undone);
      EXPECT_EQ(WideStringList{W(launcher)}, recovered[0].recordedIn);
      EXPECT_TRUE(recovered[0].notRecordedIn.empty());
      EXPECT_EQ("X=1\nConfigurationTemplatesLocation=" + m_root +
                    "\nConfigurationTemplatesLocation=/old\n",
                read_file(launcher));
      EXPECT_EQ("installed", read_file(at("a.txt")));
      // Recorded already: a second recovery of the same state tells nothing.
      leave_journal(folder(), m_root, launcher, true);
      EXPECT_TRUE(recover_abandoned_installations().empty());
    } else {
      EXPECT_FALSE(recovered[0].rolledForward);
      EXPECT_TRUE(recovered[0].undone);
      EXPECT_EQ(before, read_file(launcher)) << "an undone run records nothing";
    }
  }

  // A launcher file that cannot be written: said, with the reason; the
  // installation stands and the journal goes (the user is told what to do).
  ASSERT_EQ(0, unlink(launcher.c_str()));
  ASSERT_EQ(0, mkdir(launcher.c_str(), 0755));
  write_file(at("a.txt"), "installed");
  leave_journal(folder(), m_root, launcher, true);
  auto failed = recover_abandoned_installations();
  ASSERT_EQ(1u, failed.size());
  EXPECT_TRUE(failed[0].rolledForward);
  EXPECT_EQ(W(launcher), failed[0].notRecordedIn);
  EXPECT_NE(0, failed[0].notRecordedErrno);
  EXPECT_EQ("installed", read_file(at("a.txt")));
  EXPECT_TRUE(list_names(folder()).empty());
}

// The state directory's refusals, each with its cause.
TEST_F(RollbackTest, JournalFolderProblemsNameTheirCause) {
  const std::string dir = m_dir.sub("s");
  uint32_t mode = 0;
  EXPECT_EQ(kJournalFolderUsable, journal_folder_problem(W(dir), &mode)) << "missing: made later";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  EXPECT_EQ(kJournalFolderUsable, journal_folder_problem(W(dir + "/"), &mode));
  ASSERT_EQ(0, chmod(dir.c_str(), 0777));
  EXPECT_EQ(kJournalFolderOpenToOthers, journal_folder_problem(W(dir), &mode));
  EXPECT_EQ(0777u, mode);
  ASSERT_EQ(0, symlink(dir.c_str(), m_dir.sub("l").c_str()));
  EXPECT_EQ(kJournalFolderLink, journal_folder_problem(W(m_dir.sub("l") + "/"), &mode));
  write_file(m_dir.sub("f"), "");
  EXPECT_EQ(kJournalFolderNotDirectory, journal_folder_problem(W(m_dir.sub("f")), &mode));
  if (geteuid() == 0) {
    ASSERT_EQ(0, chmod(dir.c_str(), 0700));
    ASSERT_EQ(0, chown(dir.c_str(), 65534, 65534));
    EXPECT_EQ(kJournalFolderForeignOwner, journal_folder_problem(W(dir), &mode));
  }
}

// The plan reads a batch's statuses at once, by directory on threads: each
// answer is the one status_beneath gives for the path alone, on one thread
// or several, with the root there or not yet made.
TEST(StatusesBeneathTest, EachAnswerIsTheOneOfAReadAlone) {
  TempDir dir;
  const std::string root = dir.sub("t");
  const std::string elsewhere = dir.sub("elsewhere");
  make_dir(elsewhere);
  write_file(elsewhere + "/x.txt", "behind a link");
  make_dir(root);
  write_file(root + "/a.txt", "a");
  write_file(root + "/plain", "a file where a folder is looked for");
  make_dir(root + "/d");
  make_dir(root + "/e");
  ASSERT_EQ(0, symlink(elsewhere.c_str(), (root + "/link").c_str()));
  ASSERT_EQ(0, symlink("a.txt", (root + "/d/to-a").c_str()));
  std::vector<WideString> paths;
  for (const char* relative : {"a.txt", "d", "nothing.txt", "nope/z.txt", "plain/y.txt", "link",
                               "link/x.txt", "d/to-a", "../t/a.txt", "d/../a.txt", "d/.", "e/"}) {
    paths.push_back(W(root + "/" + relative));
  }
  paths.push_back(W(dir.sub("outside.txt")));
  for (int i = 0; i < 60; ++i) {
    const std::string name = std::string(i % 2 ? "d" : "e") + "/f" + std::to_string(i);
    if (i % 3 != 0) write_file(root + "/" + name, std::string(i, 'x'));
    paths.push_back(W(root + "/" + name));
  }
  for (bool made : {true, false}) {
    if (!made) remove_tree(root);
    for (size_t threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(made ? "root there, " : "root not made, ") +
                   std::to_string(threads) + " threads");
      TreeWalk walk(geteuid());
      if (made) {
        ASSERT_EQ(0u, walk.openBase(W(root + "/")));
      }
      std::vector<uint32_t> rcs;
      std::vector<FileStatus> statuses;
      statuses_beneath(walk, W(root + "/"), paths, threads, &rcs, &statuses);
      ASSERT_EQ(paths.size(), rcs.size());
      ASSERT_EQ(paths.size(), statuses.size());
      for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(N(paths[i]));
        FileStatus alone;
        EXPECT_EQ(status_beneath(walk, W(root + "/"), paths[i], alone), rcs[i]);
        if (rcs[i] != 0) continue;
        EXPECT_EQ(alone.kind, statuses[i].kind);
        EXPECT_EQ(alone.inode, statuses[i].inode);
        EXPECT_EQ(alone.size, statuses[i].size);
        EXPECT_EQ(alone.mtime, statuses[i].mtime);
      }
      if (made) {
        EXPECT_EQ(0u, rcs[0]);
        EXPECT_EQ(kFileKindLink, statuses[7].kind) << "a link at the end is not followed";
        EXPECT_EQ(kErrorFileNotFound, rcs[2]);
        EXPECT_EQ(kErrorInvalidName, rcs[8]);
      }
    }
  }
}

namespace {

// The identity rule's comparison, case by case: the inode and the birth time
// are the file system's own; the device number is the boot's, and a reboot
// may give the template directory's file system another one.
TEST(IdentityTest, WhatTheRunMadeIsKnownAcrossARenumberingAndNothingElseIs) {
  auto made = [](uint64_t device, uint64_t inode, bool birth) {
    JournalRecord r{JournalRecord::kMade, 0, "/t/a"};
    r.device = device;
    r.inode = inode;
    r.hasBirth = birth;
    r.birthSec = birth ? 1700000000 : 0;
    r.birthNsec = birth ? 123456789 : 0;
    return r;
  };
  auto now = [](uint64_t device, uint64_t inode, bool birth, uint32_t nsec = 123456789) {
    FileStatus s{};
    s.device = device;
    s.inode = inode;
    s.hasBirth = birth;
    s.birthSec = birth ? 1700000000 : 0;
    s.birthNsec = birth ? nsec : 0;
    return s;
  };
  const uint64_t dm0 = (254u << 8) | 0, dm16 = (254u << 8) | 16, btrfs24 = 24, btrfs25 = 25;
  const uint64_t other = (8u << 8) | 1;
  RootDevices same{true, dm0, dm0}, renumbered{true, dm0, dm16}, btrfs{true, btrfs24, btrfs25},
      unknown{false, 0, 0};
  struct Case {
    JournalRecord made;
    FileStatus now;
    RootDevices root;
    bool ours;
    const char* note;
  };
  const Case cases[] = {
      {made(dm0, 7, true), now(dm0, 7, true), same, true, "the same boot"},
      {made(dm0, 7, true), now(dm16, 7, true), renumbered, true, "device-mapper minor 0 became 16"},
      {made(btrfs24, 7, true), now(btrfs25, 7, true), btrfs, true, "btrfs 0:24 became 0:25"},
      {made(dm0, 7, true), now(dm0, 7, true), renumbered, false,
       "renumbered: another file system now has the number the directory's had"},
      {made(dm0, 7, true), now(dm0, 8, true), same, false, "another inode"},
      {made(dm0, 7, true), now(dm16, 8, true), renumbered, false, "another inode, renumbered"},
      {made(dm0, 7, true), now(dm0, 7, true, 5), same, false,
       "the number of a removed inode given to a new one: another birth"},
      {made(dm0, 7, true), now(dm16, 7, true, 5), renumbered, false,
       "a new inode with the old number, renumbered"},
      {made(dm0, 7, true), now(dm0, 7, false), same, false,
       "a birth time journalled, none now: not the file system it was made on"},
      {made(dm0, 7, false), now(dm0, 7, true), same, true,
       "an earlier version's identity: no birth time to compare"},
      {made(dm0, 7, false), now(dm16, 7, true), renumbered, true,
       "an earlier version's identity, renumbered"},
      {made(dm0, 7, true), now(other, 7, true), same, false, "another file system"},
      {made(dm0, 7, true), now(other, 7, true), renumbered, false,
       "another file system, renumbered"},
      {made(other, 7, true), now(other, 7, true), renumbered, true,
       "made on a file system mounted below the directory, whose number stayed"},
      {made(other, 7, true), now(dm16, 7, true), renumbered, false,
       "made on a file system below the directory, now on the directory's own"},
      {made(dm0, 7, true), now(dm0, 7, true), unknown, true,
       "the directory's file system unknown: the device decides"},
      {made(dm0, 7, true), now(dm16, 7, true), unknown, false,
       "the directory's file system unknown: another device is another file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(c.ours, same_identity(c.made, c.now, c.root));
  }
}

// The devices as another boot numbers them, for as long as it lives.
class RenumberedDisks {
 public:
  RenumberedDisks() { FileSystem::ShiftDeviceNumbers(0x10000); }
  ~RenumberedDisks() { FileSystem::ShiftDeviceNumbers(0); }
};

// A run dies; the machine reboots and numbers the disks anew; meanwhile
// someone saved a file at a path the run installed and put a file into a
// directory the run made. The next start removes what the run made, puts
// back what it replaced, and keeps and names the others' entries.
TEST_F(RollbackTest, AfterARebootThatRenumberedTheDisksTheUndoStillKnowsWhatTheRunMade) {
  write_file(at("a.txt"), "old a");
  make_dir(at("docs"));
  write_file(at("docs/b.txt"), "old b");
  const Tree before = snapshot(m_root);
  {
    Rollback dead;
    ASSERT_EQ(0u, dead.start(root()));
    replace(dead, 0, at("a.txt"), "new a");
    replace(dead, 1, at("docs/b.txt"), "new b");
    replace(dead, 2, at("new/deep/c.txt"), "c");
    replace(dead, 3, at("docs/d.txt"), "d");
    replace(dead, 4, at("mine.txt"), "the run's");
  }
  // The user's own version of mine.txt, saved over the run's by a rename,
  // and a file of theirs in a folder the run made.
  write_file(at(".mine.tmp"), "the user's");
  ASSERT_EQ(0, rename(at(".mine.tmp").c_str(), at("mine.txt").c_str()));
  write_file(at("new/theirs.txt"), "theirs");
  RenumberedDisks reboot;
  auto recovered = recover_abandoned_installations();
  ASSERT_EQ(1u, recovered.size());
  EXPECT_TRUE(recovered[0].undone);
  Tree want = before;
  Tree now = snapshot(m_root);
  EXPECT_EQ("the user's", read_file(at("mine.txt")));
  EXPECT_EQ("theirs", read_file(at("new/theirs.txt")));
  EXPECT_FALSE(path_exists(at("new/deep"))) << "the run's own folder, empty again, goes";
  EXPECT_FALSE(path_exists(at("docs/d.txt")));
  now.erase("mine.txt");
  now.erase("new/theirs.txt");
  now.erase("new");
  EXPECT_EQ("", tree_diff(want, now));
  std::vector<std::string> left;
  for (const WideString& l : recovered[0].left) left.push_back(N(l));
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{at("mine.txt"), at("new")}), left);
  EXPECT_TRUE(list_names(folder()).empty());
}

// An earlier version's journal ("VORNJRN1": device and inode only, kept
// versions under their paths) is still undone, in the same boot and after
// one that renumbered the disks.
std::string v1_sealed(std::string bytes) {
  const uint32_t crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((crc >> (8 * i)) & 0xFF);
  return bytes;
}
std::string v1_u32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
std::string v1_text(const std::string& text) {
  return v1_u32(static_cast<uint32_t>(text.size())) + text;
}
std::string v1_record(char kind, uint32_t index, const std::string& path, const struct stat* id) {
  std::string out(1, kind);
  out += v1_u32(index) + v1_text(path);
  if (id != nullptr) {
    const uint64_t dev = id->st_dev, ino = id->st_ino;
    out += v1_u32(static_cast<uint32_t>(dev)) + v1_u32(static_cast<uint32_t>(dev >> 32)) +
           v1_u32(static_cast<uint32_t>(ino)) + v1_u32(static_cast<uint32_t>(ino >> 32));
  }
  return v1_sealed(out);
}

TEST_F(RollbackTest, AJournalOfTheEarlierFormatIsStillUndoneAlsoAfterARenumbering) {
  for (bool renumbered : {false, true}) {
    SCOPED_TRACE(renumbered ? "renumbered" : "the same boot");
    remove_tree(m_root);
    make_dir(m_root);
    write_file(at("a.txt"), "old a");
    const Tree before = snapshot(m_root);
    // What the earlier version left: a.txt replaced (the old one kept under
    // its path), new/ made with c.txt in it, a foreign file in new/.
    const std::string dir = folder() + "/qxstp0";
    ASSERT_EQ(0u, make_journal_folder(W(folder() + "/")));
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    ASSERT_EQ(0, mkdir((dir + "/files").c_str(), 0700));
    ASSERT_EQ(0, rename(at("a.txt").c_str(), (dir + "/files/a.txt").c_str()));
    write_file(at("a.txt"), "new a");
    make_dir(at("new"));
    write_file(at("new/c.txt"), "c");
    struct stat a, n, c;
    ASSERT_EQ(0, lstat(at("a.txt").c_str(), &a));
    ASSERT_EQ(0, lstat(at("new").c_str(), &n));
    ASSERT_EQ(0, lstat(at("new/c.txt").c_str(), &c));
    std::string bytes = v1_sealed("VORNJRN1" + v1_text(m_root + "/") + v1_text("Tok1"));
    bytes += v1_record('R', 0, at("a.txt"), nullptr);
    bytes += v1_record('D', 0, at("new"), nullptr);
    bytes += v1_record('I', 0, at("new"), &n);
    bytes += v1_record('N', 1, at("new/c.txt"), nullptr);
    bytes += v1_record('I', 0, at("a.txt"), &a);
    bytes += v1_record('I', 1, at("new/c.txt"), &c);
    write_file(dir + "/journal", bytes);
    std::optional<RenumberedDisks> reboot;
    if (renumbered) reboot.emplace();
    auto recovered = recover_abandoned_installations();
    ASSERT_EQ(1u, recovered.size());
    EXPECT_TRUE(recovered[0].undone);
    EXPECT_TRUE(recovered[0].left.empty());
    EXPECT_EQ("", tree_diff(before, snapshot(m_root)));
    EXPECT_TRUE(list_names(folder()).empty());
  }
}

}  // namespace

namespace {

// Journals the recovery cannot act on are never dropped: one that names
// paths the undo refuses (its root, or a sealed record), or whose header
// cannot be read, stays with its backup, is reported, and one that names
// its directory keeps installations out of it. Only a journal that was made
// and never written (empty, zeros, its header cut short), beside which no
// backup stands, goes silently.
TEST_F(RollbackTest, AJournalTheRecoveryCannotActOnStaysAndBlocksTheDirectoryItNames) {
  const std::string head = encode_header(JournalHeader{m_root + "/", "Tok3n"});
  const std::string replaced = encode_record({JournalRecord::kReplaced, 0, at("a.txt")});
  struct Case {
    std::string journal;
    bool withBackup;
    bool reported;  // else removed silently
    bool names;     // the directory is named, and blocked
    const char* note;
  };
  std::string damaged = head + replaced;
  damaged[12] ^= 0x40;
  const std::string cutHeader = head.substr(0, head.size() - 3);
  const Case cases[] = {
      {head + replaced + encode_record({JournalRecord::kNewFile, 1, m_root + "/../escape.txt"}),
       true, true, true, "a sealed record that leaves the directory"},
      {encode_header(JournalHeader{m_dir.sub("nx/../t/"), "Tok3n"}) + replaced, true, true, true,
       "a root with a \"..\" component (as an earlier version wrote one)"},
      {head + encode_record({JournalRecord::kNewFile, 1, "relative/x"}), false, true, true,
       "a relative path, no backup"},
      {damaged, true, true, false, "a damaged header"},
      {damaged, false, true, false, "a damaged header, no backup"},
      {std::string("VORNJRN9") + head.substr(8), true, true, false,
       "a format this one does not know"},
      {cutHeader, true, true, false, "a header cut short, but a backup beside it"},
      {"", false, false, false, "empty"},
      {std::string(4096, '\0'), false, false, false, "zeros where the header was never written"},
      {cutHeader, false, false, false, "a header cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    remove_tree(folder());
    write_file(at("a.txt"), "new a");
    const std::string backup = folder() + "/qxstp0/";
    ASSERT_EQ(0u, make_journal_folder(W(folder() + "/")));
    ASSERT_EQ(0, mkdir(backup.c_str(), 0700));
    if (c.withBackup) {
      ASSERT_EQ(0, mkdir((backup + "files").c_str(), 0700));
      write_file(backup + "files/a.txt", "old a");
    }
    write_file(backup + "journal", c.journal);
    auto recovered = recover_abandoned_installations();
    EXPECT_EQ("new a", read_file(at("a.txt"))) << "nothing is acted on";
    if (!c.reported) {
      EXPECT_TRUE(recovered.empty());
      EXPECT_TRUE(list_names(folder()).empty());
      continue;
    }
    ASSERT_EQ(1u, recovered.size());
    EXPECT_TRUE(recovered[0].refused);
    EXPECT_FALSE(recovered[0].undone);
    EXPECT_EQ(backup, N(recovered[0].backupDir));
    EXPECT_EQ(c.names, !recovered[0].root.empty());
    EXPECT_EQ(c.journal, read_file(backup + "journal")) << "the journal stays as it was";
    if (c.withBackup) {
      EXPECT_EQ("old a", read_file(backup + "files/a.txt"));
    }
    {
      Rollback next;
      const TemplateDir named = c.names ? TemplateDir::absolute(recovered[0].root) : root();
      const uint32_t rc = next.start(named);
      if (c.names) {
        EXPECT_EQ(32u, rc) << "no installation into the directory it names";
        EXPECT_EQ(backup, N(next.blockedBy()));
        EXPECT_TRUE(next.blockedByRefused());
      } else {
        EXPECT_EQ(0u, rc) << "a journal that names no directory blocks none";
        next.stop();
      }
    }
    EXPECT_EQ(c.journal, read_file(backup + "journal")) << "and still stays";
    EXPECT_EQ(1u, recover_abandoned_installations().size()) << "said again at the next start";
  }
}

// A batch over thousands of directories is read with a few descriptors: each
// directory is opened as its turn comes and closed once its entries are
// read, so that every answer is right under a desktop's limit and far below.
TEST(StatusesBeneathTest, ThousandsOfDirectoriesUnderALowLimitOfDescriptors) {
  TempDir dir;
  const std::string root = dir.sub("t");
  make_dir(root);
  std::vector<WideString> paths;
  for (int i = 0; i < 3000; ++i) {
    const std::string sub = root + "/d" + std::to_string(i);
    make_dir(sub);
    if (i % 2 == 0) write_file(sub + "/f.tpl", "x");
    paths.push_back(W(sub + "/f.tpl"));
  }
  // With room for the walk's step alone, no directory gets a descriptor of
  // its own: its entries are read through the walk's.
  for (size_t more : {24u, 1u}) {
    for (size_t threads : {1u, 4u}) {
      SCOPED_TRACE(std::to_string(more) + " more descriptors, " + std::to_string(threads) +
                   " threads");
      TreeWalk walk(geteuid());
      ASSERT_EQ(0u, walk.openBase(W(root + "/")));
      std::vector<uint32_t> rcs;
      std::vector<FileStatus> statuses;
      {
        OpenFileLimit limit(more);
        statuses_beneath(walk, W(root + "/"), paths, threads, &rcs, &statuses);
      }
      ASSERT_EQ(paths.size(), rcs.size());
      for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(N(paths[i]));
        ASSERT_EQ(i % 2 == 0 ? 0u : static_cast<uint32_t>(kErrorFileNotFound), rcs[i]);
        if (i % 2 == 0) {
          ASSERT_EQ(kFileKindRegular, statuses[i].kind);
        }
      }
    }
  }
}

}  // namespace

namespace {

// The journal's own guard: no installation among its journals and kept
// versions, however the run was started.
TEST_F(RollbackTest, TheStateDirectoryTakesNoInstallation) {
  ASSERT_EQ(0u, make_journal_folder(W(folder() + "/")));
  for (const std::string& dir : {folder(), folder() + "/qxstp7", m_state}) {
    SCOPED_TRACE(dir);
    Rollback journal;
    EXPECT_EQ(kErrorAccessDenied, journal.start(TemplateDir::absolute(W(dir))));
    EXPECT_TRUE(journal.insideStateDir());
    EXPECT_TRUE(list_names(folder()).empty());
  }
  Rollback elsewhere;
  EXPECT_EQ(0u, elsewhere.start(root()));
  EXPECT_FALSE(elsewhere.insideStateDir());
  elsewhere.stop();
}

}  // namespace

namespace {

// A file whose path is as long as a template path may be, in a state
// directory whose path is longer than the template directory's: its old
// version is kept under a short name of fixed length, so the update is
// made, and undone, as any other.
TEST_F(RollbackTest, AFileAsLongAsATemplatePathMayBeIsBackedUpAndComesBack) {
  // The state directory deep enough that its path is longer than the
  // template directory's by far.
  const std::string deepState = m_dir.sub("state/" + std::string(200, 's'));
  ASSERT_EQ(0, system(("mkdir -p '" + deepState + "'").c_str()));
  ScopedEnv state("XDG_STATE_HOME", deepState.c_str());
  // Levels of 200 bytes below the template directory, up to a path of
  // PATH_MAX - 2 bytes.
  std::string relative;
  const size_t total = PATH_MAX - 2;
  while (m_root.size() + 1 + relative.size() + 201 < total - 10) {
    relative += std::string(200, 'd') + "/";
  }
  relative += std::string(total - m_root.size() - 1 - relative.size(), 'f');
  ASSERT_EQ(total, at(relative).size());
  ASSERT_EQ(0, system(("mkdir -p '" + at(relative.substr(0, relative.rfind('/'))) + "'").c_str()));
  write_file(at(relative), "old");
  const Tree before = snapshot(m_root);
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "undone");
    Rollback journal;
    ASSERT_EQ(0u, journal.start(root()));
    replace(journal, 0, at(relative), "new");
    if (commit) {
      ASSERT_EQ(0u, journal.stop());
      EXPECT_EQ("new", read_file(at(relative)));
    } else {
      EXPECT_EQ(87u, journal.rollback(87));
      EXPECT_FALSE(journal.backupKept());
      EXPECT_EQ("", tree_diff(before, snapshot(m_root)));
    }
    EXPECT_TRUE(list_names(deepState + "/vornsetup").empty());
  }
}

}  // namespace

namespace {

// A run died while it copied the old version of a.txt across file systems
// (partial-0 in its backup). Without the K record that says the copy is
// complete, the copy is half made, whatever its size: it is discarded, and
// the original, never touched, stays. With it, the original still standing
// makes the copy needless; the original gone, the copy is the old version
// and comes back.
TEST_F(RollbackTest, AHalfMadeCopyAcrossFileSystemsIsNeverTakenForTheOriginal) {
  const std::string original(600000, 'o');
  struct Case {
    size_t copied;  // bytes of the copy
    bool complete;  // its K record on disk
    bool originalGone;
    const char* note;
  };
  const Case cases[] = {
      {229376, false, false, "a third copied"},
      {0, false, false, "nothing copied yet"},
      {600000, false, false, "all bytes copied, not yet journalled complete"},
      {600000, true, false, "complete, the original not yet removed"},
      {600000, true, true, "complete, the original removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    remove_tree(m_root);
    make_dir(m_root);
    write_file(at("a.txt"), original);
    write_file(at("b.txt"), "old b");
    const Tree before = snapshot(m_root);
    std::string backup;
    {
      Rollback dead;
      ASSERT_EQ(0u, dead.start(root()));
      replace(dead, 1, at("b.txt"), "new b");
      dead.planFile(0, W(at("a.txt")));
      ASSERT_EQ(0u, dead.flush());
      backup = N(dead.backupDir());
      if (c.complete) journal_copy_complete(backup + "journal", 0, at("a.txt"));
      write_file(backup + "partial-0", original.substr(0, c.copied));
      if (c.originalGone) {
        write_file(backup + "partial-0", read_file(at("a.txt")));
        struct stat st;
        ASSERT_EQ(0, stat(at("a.txt").c_str(), &st));
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (backup + "partial-0").c_str(), times, 0));
        ASSERT_EQ(0, unlink(at("a.txt").c_str()));
      }
    }
    auto recovered = recover_abandoned_installations();
    ASSERT_EQ(1u, recovered.size());
    EXPECT_TRUE(recovered[0].undone) << "undone completely";
    EXPECT_TRUE(recovered[0].left.empty());
    EXPECT_EQ("", tree_diff(before, snapshot(m_root)));
    EXPECT_TRUE(read_file(at("a.txt")) == original);
    EXPECT_TRUE(list_names(folder()).empty()) << "nothing kept: later runs are not blocked";
  }
}

}  // namespace

namespace {

// An editor had c.txt open when the run moved it into the backup and put
// its new version in place; the editor then saves in place, into the file
// now in the backup. The commit would remove that save with the backup:
// it puts the saved file back at its path instead, says so, and counts it
// as left as it was. A file nobody touched is replaced as planned.
TEST_F(RollbackTest, ASaveIntoAVersionMovedIntoTheBackupIsPutBackByTheCommit) {
  write_file(at("c.txt"), "old c");
  write_file(at("d.txt"), "old d");
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  journal.planFile(0, W(at("c.txt")));
  journal.planFile(1, W(at("d.txt")));
  ASSERT_EQ(0u, journal.flush());
  const int editor = open(at("c.txt").c_str(), O_WRONLY);
  ASSERT_GE(editor, 0);
  Rollback::Placed placed;
  install_file(journal, 0, at("c.txt"), "kit c", &placed);
  EXPECT_EQ(Rollback::kPlacedReplacing, placed);
  install_file(journal, 1, at("d.txt"), "kit d", &placed);
  EXPECT_EQ(Rollback::kPlacedReplacing, placed);
  EXPECT_EQ("kit c", read_file(at("c.txt")));
  ASSERT_EQ(16, pwrite(editor, "the editor's c, ", 16, 0));
  close(editor);
  ASSERT_EQ(0u, journal.stop());
  EXPECT_EQ("the editor's c, ", read_file(at("c.txt")));
  EXPECT_EQ("kit d", read_file(at("d.txt")));
  ASSERT_EQ(1u, journal.changedMeanwhile().size());
  EXPECT_EQ(at("c.txt"), N(journal.changedMeanwhile()[0]));
  EXPECT_EQ(1u, journal.keptAtCommit());
  EXPECT_TRUE(list_names(folder()).empty());
}

}  // namespace
