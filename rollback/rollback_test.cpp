// Tests of the rollback journal on real directories: the journal's bytes and
// how a cut or damaged one is read, the journal folder and its private
// backup directories, the lock of a template directory, the undo (links as
// links, a kept version that cannot go back), and the recovery of journals
// that no living run holds.
#include "rollback/rollback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "rollback/journal_file.h"
#include "rollback/recovery.h"
#include "tests/support/descriptors.h"
#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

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
  EXPECT_EQ("old a", read_file(N(journal.backupDir()) + "files/a.txt"));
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
  EXPECT_EQ(outside, link_target(backup + "files/dir-link"));
  EXPECT_EQ("old", read_file(backup + "files/a/deep/er/f4"));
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
  EXPECT_EQ("old a", read_file(backup + "files/a.txt"));
  EXPECT_TRUE(path_exists(backup + "journal"));

  auto first = recover_abandoned_installations();
  ASSERT_EQ(1u, first.size());
  EXPECT_FALSE(first[0].undone);
  EXPECT_EQ(backup, N(first[0].backupDir));
  EXPECT_EQ(m_root + "/", N(first[0].root));
  EXPECT_EQ("old a", read_file(backup + "files/a.txt"));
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
    EXPECT_EQ(fresh + "/", N(TemplateDir::absolute(W(first)).lockKey()) + "/");
    for (const std::string& second : spellings) {
      SCOPED_TRACE("second " + second);
      Rollback other;
      EXPECT_EQ(32u, other.start(TemplateDir::absolute(W(second))));
    }
    holder.stop();
  }
  EXPECT_FALSE(path_exists(fresh));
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
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown((backup + "journal").c_str(), 65534, 65534));
    auto foreign = recover_abandoned_installations();
    ASSERT_EQ(1u, foreign.size());
    EXPECT_TRUE(foreign[0].untrusted);
    EXPECT_EQ("new a", read_file(at("a.txt")));
    ASSERT_EQ(0, chown((backup + "journal").c_str(), 0, 0));
  }
  auto mine = recover_abandoned_installations();
  ASSERT_EQ(1u, mine.size());
  EXPECT_FALSE(mine[0].untrusted);
  EXPECT_TRUE(mine[0].undone);
  EXPECT_EQ("old a", read_file(at("a.txt")));
}

// A run died while its backup of a.txt was a copy across file systems: the
// copy complete, the original gone, not yet renamed into the tree. Someone
// then writes a.txt. The undo keeps both: the new a.txt where it is, the
// copy (the only old version left) in the backup, which stays.
TEST_F(RollbackTest, ACompleteCopyUnderWayIsKeptWhenSomeoneElseTookItsPlace) {
  write_file(at("a.txt"), "old a");
  std::string backup;
  {
    Rollback dead;
    ASSERT_EQ(0u, dead.start(root()));
    dead.planFile(0, W(at("a.txt")));
    ASSERT_EQ(0u, dead.flush());
    backup = N(dead.backupDir());
    ASSERT_EQ(0, mkdir((backup + "files").c_str(), 0700));
    ASSERT_EQ(0, rename(at("a.txt").c_str(), (backup + "partial-0").c_str()));
  }
  write_file(at("a.txt"), "someone else's");
  auto recovered = recover_abandoned_installations();
  ASSERT_EQ(1u, recovered.size());
  EXPECT_FALSE(recovered[0].undone);
  EXPECT_EQ("someone else's", read_file(at("a.txt")));
  EXPECT_EQ("old a", read_file(backup + "files/a.txt"));
  ASSERT_EQ(1u, recovered[0].left.size());
  EXPECT_EQ(at("a.txt"), N(recovered[0].left[0]));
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
