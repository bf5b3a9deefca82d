// Tests of the rollback journal on real directories: the private backup
// directory, backing up and restoring replaced files, journalled directories
// and files, and an undo that never reaches through a symbolic link.
#include "rollback/rollback.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

// Paths in these tests are UTF-8; the conversions follow the locale.
const bool g_utf8 = use_utf8_locale();

WideString W(const std::string& text) { return widen_lib(text); }
std::string N(const WideString& text) { return narrow_lib(text); }

void set_mtime(const std::string& path, time_t seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(0, lutimes(path.c_str(), times)) << path;
}

time_t mtime_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_target(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, n);
}

void make_dir(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path; }

// Names of the entries of dir that start with "qxstp".
std::vector<std::string> backup_names(const std::string& dir) { return list_names(dir, "qxstp"); }

class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_tmp = m_dir.sub("tmp");
    make_dir(m_tmp);
    m_tmpdir.emplace("TMPDIR", m_tmp.c_str());
    m_root = m_dir.sub("t");
    make_dir(m_root);
  }
  void TearDown() override {
    FileSystem::InjectFault(0, 0);
    m_tmpdir.reset();
  }

  // The template directory as the installer passes it: ending in "/".
  WideString root() const { return W(m_root + "/"); }
  std::string at(const std::string& relative) const { return m_root + "/" + relative; }
  std::string backupDir(const Rollback& journal) const {
    return N(journal.m_records.back().m_backupDir);
  }

  TempDir m_dir;
  std::string m_tmp;
  std::string m_root;
  std::optional<ScopedEnv> m_tmpdir;
};

TEST_F(RollbackTest, BackupDirectoryIsAFreshPrivateName) {
  // Whatever stands in the temporary directory under a candidate name, as a
  // directory, a file or a link, is skipped and left as it is.
  struct Case {
    const char* note;
    std::vector<std::string> plant;  // "d:name", "f:name", "l:name" (to outside), "x:name" (dangling)
    const char* want;
  };
  const Case cases[] = {
      {"nothing planted", {}, "qxstp0"},
      {"directory qxstp0", {"d:qxstp0"}, "qxstp1"},
      {"file qxstp0", {"f:qxstp0"}, "qxstp1"},
      {"link qxstp0 to a directory", {"l:qxstp0"}, "qxstp1"},
      {"dangling link qxstp0", {"x:qxstp0"}, "qxstp1"},
      {"qxstp0 and qxstp1", {"d:qxstp0", "f:qxstp1"}, "qxstp2"},
      {"a gap is used", {"d:qxstp1"}, "qxstp0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    TempDir scratch;
    const std::string tmp = scratch.sub("tmp");
    const std::string outside = scratch.sub("outside");
    make_dir(tmp);
    make_dir(outside);
    write_file(outside + "/keep.txt", "keep");
    ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    for (const std::string& p : c.plant) {
      const std::string path = tmp + "/" + p.substr(2);
      switch (p[0]) {
        case 'd': make_dir(path); write_file(path + "/theirs", "x"); break;
        case 'f': write_file(path, "theirs"); break;
        case 'l': ASSERT_EQ(0, symlink(outside.c_str(), path.c_str())); break;
        case 'x': ASSERT_EQ(0, symlink((outside + "/missing").c_str(), path.c_str())); break;
      }
    }

    Rollback journal;
    ASSERT_EQ(0u, journal.start(root()));
    const std::string want = tmp + "/" + c.want;
    EXPECT_EQ(want + "/", backupDir(journal));
    struct stat st;
    ASSERT_EQ(0, lstat(want.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777u);
    const auto& catalogs = journal.m_records.back().m_rbCatalogs;
    ASSERT_EQ(1u, catalogs.size());
    EXPECT_EQ(want + "/", N(catalogs[0]));

    EXPECT_EQ(0u, journal.stop());
    EXPECT_FALSE(path_exists(want));
    EXPECT_EQ(c.plant.size(), backup_names(tmp).size());
    EXPECT_EQ("keep", read_file(outside + "/keep.txt"));
    for (const std::string& p : c.plant) {
      const std::string path = tmp + "/" + p.substr(2);
      if (p[0] == 'd') {
        EXPECT_EQ("x", read_file(path + "/theirs"));
      } else if (p[0] == 'f') {
        EXPECT_EQ("theirs", read_file(path));
      } else {
        EXPECT_TRUE(is_link(path));
      }
    }
  }
}

TEST_F(RollbackTest, EmptyRootMakesNoBackupAndRollbackOnlyProcessesTheLists) {
  Rollback journal;
  ASSERT_EQ(0u, journal.start(WideString()));
  EXPECT_TRUE(journal.m_records.back().m_backupDir.empty());
  EXPECT_TRUE(backup_names(m_tmp).empty());

  make_dir(at("made"));
  write_file(at("made/f"), "x");
  write_file(at("added.txt"), "x");
  write_file(at("kept.txt"), "x");
  journal.addRBCatalog(W(at("made")));
  journal.addRBFile(W(at("added.txt")));
  EXPECT_EQ(5u, journal.rollback(5));
  EXPECT_FALSE(path_exists(at("made")));
  EXPECT_FALSE(path_exists(at("added.txt")));
  EXPECT_TRUE(path_exists(at("kept.txt")));
  // No backup directory: nothing can be kept, so nothing may be overwritten.
  write_file(at("a.txt"), "old");
  EXPECT_EQ(3u, journal.storeRBFile(W(at("a.txt"))));
  EXPECT_EQ("old", read_file(at("a.txt")));
}

TEST_F(RollbackTest, StartReportsWhatFails) {
  {
    SCOPED_TRACE("the temporary directory cannot be had");
    Rollback journal;
    FileSystem::InjectFault(1, 87);  // GetTempPath
    EXPECT_EQ(87u, journal.start(root()));
    EXPECT_TRUE(journal.m_records.back().m_backupDir.empty());
    EXPECT_EQ(9u, journal.rollback(9));
  }
  {
    SCOPED_TRACE("no directory can be made in the temporary directory");
    // /proc takes no new directories, also not from root.
    struct stat st;
    if (stat("/proc/self", &st) != 0) GTEST_SKIP() << "no /proc";
    setenv("TMPDIR", "/proc", 1);
    Rollback journal;
    EXPECT_EQ(3u, journal.start(root()));
    // A backup directory that was not made by this journal is never named.
    EXPECT_TRUE(journal.m_records.back().m_backupDir.empty());
    write_file(at("a.txt"), "old");
    EXPECT_EQ(3u, journal.storeRBFile(W(at("a.txt"))));
    EXPECT_EQ(87u, journal.rollback(87));
    EXPECT_EQ("old", read_file(at("a.txt")));
  }
}

TEST_F(RollbackTest, ReplacedFilesComeBackWithTheirTimes) {
  make_dir(at("sub"));
  write_file(at("a.txt"), "old a");
  write_file(at("sub/b.txt"), "old b");
  set_mtime(at("a.txt"), 1000000000);
  set_mtime(at("sub/b.txt"), 1000000100);

  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  const std::string backup = backupDir(journal);
  ASSERT_EQ(0u, journal.storeRBFile(W(at("a.txt"))));
  ASSERT_EQ(0u, journal.storeRBFile(W(at("sub/b.txt"))));
  EXPECT_FALSE(path_exists(at("a.txt")));
  EXPECT_FALSE(path_exists(at("sub/b.txt")));
  EXPECT_EQ("old a", read_file(backup + "a.txt"));
  EXPECT_EQ("old b", read_file(backup + "sub/b.txt"));

  write_file(at("a.txt"), "new a, longer");
  write_file(at("sub/b.txt"), "new b");
  EXPECT_EQ(1223u, journal.rollback(1223));
  EXPECT_EQ("old a", read_file(at("a.txt")));
  EXPECT_EQ("old b", read_file(at("sub/b.txt")));
  EXPECT_EQ(1000000000, mtime_of(at("a.txt")));
  EXPECT_EQ(1000000100, mtime_of(at("sub/b.txt")));
  EXPECT_FALSE(path_exists(backup));
  EXPECT_TRUE(backup_names(m_tmp).empty());
}

TEST_F(RollbackTest, StoreAnswersTable) {
  make_dir(at("dir"));
  write_file(at("dir/inside"), "inside");
  write_file(at("plain"), "plain");
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  const std::string backup = backupDir(journal);

  struct Case {
    const char* note;
    std::string path;
    uint32_t want;
  };
  const Case cases[] = {
      {"missing file", at("missing.txt"), 2},
      {"missing directory", at("nodir/x.txt"), 2},
      {"a parent is a file", at("plain/x.txt"), 2},
      {"a directory is never moved", at("dir"), 87},
      {"a .. component", at("dir/../../escape.txt"), 123},
      {"outside the root", m_dir.sub("elsewhere.txt"), 123},
      {"the root itself", m_root + "/", 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(c.want, journal.storeRBFile(W(c.path)));
  }
  EXPECT_EQ("inside", read_file(at("dir/inside")));
  EXPECT_EQ("plain", read_file(at("plain")));
  DIR* d = opendir(backup.c_str());
  ASSERT_NE(nullptr, d);
  int entries = 0;
  while (dirent* e = readdir(d)) entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  closedir(d);
  EXPECT_EQ(0, entries) << "nothing was moved into the backup";
}

TEST_F(RollbackTest, ExistingFileThatCannotBeBackedUpStaysInPlace) {
  make_dir(at("sub"));
  write_file(at("sub/b.txt"), "old b");
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  // A file where the backup tree needs a directory.
  write_file(backupDir(journal) + "sub", "in the way");
  EXPECT_EQ(3u, journal.storeRBFile(W(at("sub/b.txt"))));
  EXPECT_EQ("old b", read_file(at("sub/b.txt")));

  // A move that fails for a file that is there is no "nothing there".
  write_file(at("c.txt"), "old c");
  FileSystem::InjectFault(2, 2);  // CreateDirectory of the backup root, then MoveFile
  EXPECT_EQ(3u, journal.storeRBFile(W(at("c.txt"))));
  EXPECT_EQ(2u, FileSystem::OperationCount());
  EXPECT_EQ("old c", read_file(at("c.txt")));
}

TEST_F(RollbackTest, FirstKeptVersionIsNeverReplaced) {
  write_file(at("a.txt"), "original");
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  ASSERT_EQ(0u, journal.storeRBFile(W(at("a.txt"))));
  write_file(at("a.txt"), "first install");
  ASSERT_EQ(0u, journal.storeRBFile(W(at("a.txt"))));
  EXPECT_EQ("original", read_file(backupDir(journal) + "a.txt"));
  write_file(at("a.txt"), "second install");
  journal.rollback(87);
  EXPECT_EQ("original", read_file(at("a.txt")));

  // A path first recorded as new and then backed up ends up deleted.
  Rollback second;
  ASSERT_EQ(0u, second.start(root()));
  EXPECT_EQ(2u, second.storeRBFile(W(at("n.txt"))));
  second.addRBFile(W(at("n.txt")));
  write_file(at("n.txt"), "first install");
  ASSERT_EQ(0u, second.storeRBFile(W(at("n.txt"))));
  write_file(at("n.txt"), "second install");
  second.rollback(87);
  EXPECT_FALSE(path_exists(at("n.txt")));
  EXPECT_TRUE(backup_names(m_tmp).empty());
}

TEST_F(RollbackTest, LinksAreBackedUpAndRestoredAsLinks) {
  const std::string outside = m_dir.sub("outside");
  make_dir(outside);
  write_file(outside + "/target.txt", "target");
  ASSERT_EQ(0, symlink((outside + "/target.txt").c_str(), at("file-link").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), at("dir-link").c_str()));
  ASSERT_EQ(0, symlink((outside + "/missing").c_str(), at("dangling").c_str()));
  write_file(at("z.txt"), "old z");

  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  for (const char* name : {"file-link", "dir-link", "dangling", "z.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(0u, journal.storeRBFile(W(at(name))));
    write_file(at(name), "installed");
  }
  journal.rollback(87);
  EXPECT_EQ(outside + "/target.txt", link_target(at("file-link")));
  EXPECT_EQ(outside, link_target(at("dir-link")));
  EXPECT_EQ(outside + "/missing", link_target(at("dangling")));
  EXPECT_EQ("old z", read_file(at("z.txt")));
  EXPECT_EQ("target", read_file(outside + "/target.txt"));
  EXPECT_FALSE(path_exists(outside + "/installed"));
  EXPECT_TRUE(backup_names(m_tmp).empty());
}

TEST_F(RollbackTest, DirectoryTreesAreJournalledFromTheTopDown) {
  make_dir(at("old"));
  write_file(at("old/keep.txt"), "keep");
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  const size_t before = journal.m_records.back().m_rbCatalogs.size();

  EXPECT_EQ(0u, journal.makeDirectoryTree(W(at("old"))));
  EXPECT_EQ(0u, journal.makeDirectoryTree(W("/")));
  EXPECT_EQ(before, journal.m_records.back().m_rbCatalogs.size()) << "existing: not journalled";

  // Both missing levels are made and journalled, the parent first, so that
  // the undo leaves no empty directory behind.
  EXPECT_EQ(0u, journal.makeDirectoryTree(W(at("new/deep"))));
  EXPECT_TRUE(is_dir(at("new/deep")));
  const auto& catalogs = journal.m_records.back().m_rbCatalogs;
  ASSERT_EQ(before + 2, catalogs.size());
  EXPECT_EQ(at("new"), N(catalogs[before]));
  EXPECT_EQ(at("new/deep"), N(catalogs[before + 1]));

  write_file(at("plain"), "plain");
  EXPECT_EQ(3u, journal.makeDirectoryTree(W(at("plain/sub"))));
  EXPECT_EQ(before + 2, catalogs.size());

  write_file(at("new/deep/f.txt"), "f");
  EXPECT_EQ(87u, journal.rollback(87));
  EXPECT_FALSE(path_exists(at("new")));
  EXPECT_EQ("keep", read_file(at("old/keep.txt")));
  EXPECT_EQ("plain", read_file(at("plain")));
}

TEST_F(RollbackTest, RecordedFilesAreDeletedOthersStay) {
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  write_file(at("added.txt"), "added");
  write_file(at("dropped.txt"), "dropped");
  write_file(at("unrecorded.txt"), "unrecorded");
  journal.addRBFile(W(at("added.txt")));
  journal.addRBFile(W(at("dropped.txt")));
  journal.addRBFile(W(at("dropped.txt")));
  journal.removeRBFile(W(at("dropped.txt")));  // the first of two entries only
  journal.removeRBFile(W(at("never.txt")));
  ASSERT_EQ(2u, journal.m_records.back().m_rbFiles.size());
  journal.rollback(87);
  EXPECT_FALSE(path_exists(at("added.txt")));
  EXPECT_FALSE(path_exists(at("dropped.txt")));
  EXPECT_EQ("unrecorded", read_file(at("unrecorded.txt")));

  Rollback other;
  ASSERT_EQ(0u, other.start(root()));
  write_file(at("once.txt"), "once");
  other.addRBFile(W(at("once.txt")));
  other.removeRBFile(W(at("once.txt")));
  other.rollback(87);
  EXPECT_EQ("once", read_file(at("once.txt")));
}

TEST_F(RollbackTest, UndoSpendsNoOperationOnEachFileOfACreatedDirectory) {
  // New files inside a directory that the installation made go with that
  // directory: the undo of 50 of them takes no more facade operations (each
  // of which may be a process) than the undo of one.
  const int counts[] = {1, 50};
  uint64_t operations[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(counts[k]);
    remove_tree(at("made"));
    Rollback journal;
    ASSERT_EQ(0u, journal.start(root()));
    ASSERT_EQ(0u, journal.makeDirectoryTree(W(at("made"))));
    for (int i = 0; i < counts[k]; ++i) {
      const std::string file = at("made/f" + std::to_string(i));
      write_file(file, "f");
      journal.addRBFile(W(file));
    }
    write_file(at("loose.txt"), "loose");
    journal.addRBFile(W(at("loose.txt")));
    FileSystem::ResetOperationCount();
    EXPECT_EQ(87u, journal.rollback(87));
    operations[k] = FileSystem::OperationCount();
    EXPECT_FALSE(path_exists(at("made")));
    EXPECT_FALSE(path_exists(at("loose.txt")));
    EXPECT_TRUE(backup_names(m_tmp).empty());
  }
  EXPECT_EQ(operations[0], operations[1]);
}

TEST_F(RollbackTest, StopKeepsTheInstallationAndDropsTheBackup) {
  write_file(at("a.txt"), "old");
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  ASSERT_EQ(0u, journal.storeRBFile(W(at("a.txt"))));
  write_file(at("a.txt"), "new");
  ASSERT_EQ(0u, journal.makeDirectoryTree(W(at("made"))));
  write_file(at("made/f.txt"), "f");
  write_file(at("n.txt"), "n");
  journal.addRBFile(W(at("n.txt")));
  EXPECT_EQ(0u, journal.stop());
  EXPECT_TRUE(backup_names(m_tmp).empty());
  EXPECT_EQ("new", read_file(at("a.txt")));
  EXPECT_EQ("f", read_file(at("made/f.txt")));
  EXPECT_EQ("n", read_file(at("n.txt")));
}

TEST_F(RollbackTest, RollbackReturnsTheCodeWhateverHappens) {
  for (uint32_t code : {1223u, 87u, 3u, 0u}) {
    SCOPED_TRACE(code);
    write_file(at("a.txt"), "old");
    Rollback journal;
    ASSERT_EQ(0u, journal.start(root()));
    ASSERT_EQ(0u, journal.storeRBFile(W(at("a.txt"))));
    journal.addRBCatalog(W(at("never-made")));
    journal.addRBFile(W(at("never-written")));
    FileSystem::InjectFault(1, 87);  // the first undo step fails
    EXPECT_EQ(code, journal.rollback(code));
    FileSystem::InjectFault(0, 0);
    journal.rollbackFiles(root(), journal.m_records.back().m_backupDir);
    journal.removeDirectoryTree(journal.m_records.back().m_backupDir);
    EXPECT_EQ("old", read_file(at("a.txt")));
  }
}

TEST_F(RollbackTest, BackupStaysWhenAnOldVersionCannotGoBack) {
  write_file(at("a.txt"), "old a");
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  const std::string backup = backupDir(journal);
  ASSERT_EQ(0u, journal.storeRBFile(W(at("a.txt"))));
  FileSystem::InjectFault(1, 87);  // the move back
  journal.rollback(87);
  EXPECT_FALSE(path_exists(at("a.txt")));
  EXPECT_EQ("old a", read_file(backup + "a.txt")) << "the only copy must survive";
}

TEST_F(RollbackTest, BackupStaysWhenItHoldsANameThatCannotBeRestored) {
  write_file(at("a.txt"), "old a");
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  const std::string backup = backupDir(journal);
  ASSERT_EQ(0u, journal.storeRBFile(W(at("a.txt"))));
  write_file(backup + "\xff", "cannot be named");
  journal.rollback(87);
  EXPECT_EQ("old a", read_file(at("a.txt")));
  EXPECT_EQ("cannot be named", read_file(backup + "\xff"));
}

TEST_F(RollbackTest, RestoreSurvivesDanglingLinksInTheBackup) {
  // A listing that stopped at the dangling link would leave later entries
  // in the backup, which is then removed.
  for (int i = 0; i < 8; ++i) write_file(at("f" + std::to_string(i)), "old " + std::to_string(i));
  ASSERT_EQ(0, symlink("/nonexistent/target", at("dangling").c_str()));
  Rollback journal;
  ASSERT_EQ(0u, journal.start(root()));
  ASSERT_EQ(0u, journal.storeRBFile(W(at("dangling"))));
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(0u, journal.storeRBFile(W(at("f" + std::to_string(i)))));
    write_file(at("f" + std::to_string(i)), "new");
  }
  journal.rollback(87);
  for (int i = 0; i < 8; ++i) EXPECT_EQ("old " + std::to_string(i), read_file(at("f" + std::to_string(i))));
  EXPECT_TRUE(is_link(at("dangling")));
  EXPECT_TRUE(backup_names(m_tmp).empty());
}

TEST_F(RollbackTest, RemoveDirectoryTreeNeverFollowsLinks) {
  const std::string outside = m_dir.sub("outside");
  make_dir(outside);
  make_dir(outside + "/sub");
  write_file(outside + "/keep.txt", "keep");
  write_file(outside + "/sub/keep.txt", "keep");

  struct Case {
    const char* note;
    const char* arg_suffix;
  };
  for (const Case& c : {Case{"without trailing slash", ""}, Case{"with trailing slash", "/"}}) {
    SCOPED_TRACE(c.note);
    const std::string tree = at("tree");
    make_dir(tree);
    make_dir(tree + "/inner");
    write_file(tree + "/inner/f.txt", "f");
    ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/dir-link").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/inner/dir-link").c_str()));
    ASSERT_EQ(0, symlink((outside + "/keep.txt").c_str(), (tree + "/file-link").c_str()));
    ASSERT_EQ(0, symlink("/nonexistent", (tree + "/dangling").c_str()));
    Rollback journal;
    EXPECT_EQ(0u, journal.removeDirectoryTree(W(tree + c.arg_suffix)));
    EXPECT_FALSE(path_exists(tree));

    // A link standing where the tree should be is removed itself.
    const std::string top = at("top-link");
    ASSERT_EQ(0, symlink(outside.c_str(), top.c_str()));
    EXPECT_EQ(0u, journal.removeDirectoryTree(W(top + c.arg_suffix)));
    EXPECT_FALSE(path_exists(top));

    EXPECT_EQ("keep", read_file(outside + "/keep.txt"));
    EXPECT_EQ("keep", read_file(outside + "/sub/keep.txt"));
  }
  {
    SCOPED_TRACE("a name the locale cannot convert");
    const std::string tree = at("odd");
    make_dir(tree);
    make_dir(tree + "/\xff\xfe");
    write_file(tree + "/\xff\xfe/f", "f");
    write_file(tree + "/\xff", "f");
    Rollback journal;
    EXPECT_EQ(0u, journal.removeDirectoryTree(W(tree)));
    EXPECT_FALSE(path_exists(tree));
  }
  Rollback journal;
  EXPECT_EQ(0u, journal.removeDirectoryTree(WideString()));
  EXPECT_EQ(0u, journal.removeDirectoryTree(W(at("missing"))));
}

}  // namespace
