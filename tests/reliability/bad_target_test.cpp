// Template and temporary directories that cannot be used as they are: a file
// where the template directory should be, a read-only directory or file
// system, a full disk, shell metacharacters in the path, a missing, read-only
// or full TMPDIR. The kit is the scene's good kit; each case ends in the
// wizard's message for it, with the directories as they were (or as the
// success says) and nothing left in the temporary directory.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/reliability_support.h"

namespace {

class BadTarget : public Scene {
 protected:
  // The scene's kit with one more file of `bytes` bytes, last in the table.
  static std::vector<KitFile> bigKit(size_t bytes) {
    std::vector<KitFile> files = scene_files();
    KitFile big;
    big.name = "big/payload.bin";
    for (uint32_t i = 0; big.data.size() < bytes; ++i) big.data += std::to_string(i * 2654435761u);
    big.mtime = kKitTime;
    files.push_back(big);
    return files;
  }

  void expectError(const Outcome& o, const std::string& what) {
    EXPECT_EQ(seen_name(Seen::kInstallError), std::string(seen_name(o.seen))) << what;
    EXPECT_EQ(text("IDS_INSTALL_ERROR"), o.message) << what;
  }
  void expectDamaged(const Outcome& o, const std::string& what) {
    EXPECT_EQ(seen_name(Seen::kDamagedKit), std::string(seen_name(o.seen))) << what;
  }
  void expectSuccess(const Outcome& o, const std::string& what) {
    EXPECT_EQ(seen_name(Seen::kSuccess), std::string(seen_name(o.seen))) << what;
    EXPECT_EQ(text("IDS_INSTALL_FINISH"), o.message) << what;
  }
};

TEST_F(BadTarget, TemplateDirIsAFile) {
  const std::string file = m_dir.sub("tfile");
  write_file(file, "a file, not a directory");
  for (const std::string& dir : {file, m_root + "/keep.txt", m_root + "/keep.txt/sub"}) {
    SCOPED_TRACE(dir);
    const Tree before = sceneTree();
    Outcome o = attemptFiles(scene_files(), dir);
    expectError(o, dir);
    expectUnchanged(before, dir);
  }
}

// The directories cannot take new entries; a.txt itself stays writable, so
// only its backup (a move out of the directory) can tell that it must not be
// replaced.
TEST_F(BadTarget, ReadOnlyTemplateDir) {
  as_ordinary_user(m_dir.path(), [&] {
    ASSERT_EQ(0, chmod((m_root + "/docs").c_str(), 0555));
    ASSERT_EQ(0, chmod(m_root.c_str(), 0555));
    const Tree before = sceneTree();
    expectError(attemptFiles(scene_files(), m_root), "read-only template directory");
    expectUnchanged(before, "read-only template directory");

    // Only the subdirectory read-only: the run gets further and undoes more.
    ASSERT_EQ(0, chmod(m_root.c_str(), 0755));
    const Tree before2 = sceneTree();
    expectError(attemptFiles(scene_files(), m_root), "read-only subdirectory");
    expectUnchanged(before2, "read-only subdirectory");
    chmod((m_root + "/docs").c_str(), 0755);
  });
}

TEST_F(BadTarget, ReadOnlyFileSystem) {
  if (!mount_tmpfs(m_root, 1 << 20)) GTEST_SKIP() << "no file system can be mounted here";
  fillTemplateDir(m_root);
  ASSERT_TRUE(remount(m_root, true));
  const Tree before = sceneTree();
  expectError(attemptFiles(scene_files(), m_root), "read-only file system");
  expectUnchanged(before, "read-only file system");
  unmount(m_root);
}

// A template directory with 64 KiB of room and a kit file of 200 KB: on a
// small tmpfs where mounts are allowed, else under a file-size limit that is
// set once the kit is open (so the unpacking itself is not hit).
TEST_F(BadTarget, FullDisk) {
  const std::vector<KitFile> files = bigKit(200000);
  const bool mounted = mount_tmpfs(m_root, 64 * 1024);
  std::shared_ptr<FileSizeLimit> limit;
  if (mounted) {
    fillTemplateDir(m_root);
  } else {
    m_betweenOpenAndInstall = [&] { limit.reset(new FileSizeLimit(64 * 1024)); };
    m_afterInstall = [&] { limit.reset(); };
  }
  const Tree before = sceneTree();
  Outcome o = attemptFiles(files, m_root);
  expectError(o, mounted ? "full tmpfs" : "file size limit");
  EXPECT_EQ(87u, o.code);
  EXPECT_EQ(75, o.progress);  // the fourth of four files
  expectUnchanged(before, mounted ? "full tmpfs" : "file size limit");
  if (mounted) unmount(m_root);
}

TEST_F(BadTarget, ShellMetacharactersInTheTemplateDir) {
  const std::vector<std::string> names = {
      "t $(touch pwned1) `touch pwned2`; touch pwned3 | & > x < y",
      "quotes ' \" and * ? [a] ~ # ! %s %n",
      "-rf --no-preserve-root",
      " leading and trailing blanks ",
      "new\nline",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string dir = m_dir.sub(name);
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    fillTemplateDir(dir);
    const Tree before = sceneTree();
    Outcome o = attemptFiles(scene_files(), dir);
    expectSuccess(o, name);
    expectInstalled(before, scene_files(), dir, name);
    for (const char* pwned : {"pwned1", "pwned2", "pwned3", "x", "y"}) {
      EXPECT_FALSE(path_exists(m_dir.sub(pwned))) << pwned;
      EXPECT_FALSE(path_exists(pwned)) << pwned << " in the working directory";
    }
    remove_tree(dir);
  }
}

// Paths from the user take "\" as a separator like "/": a typed directory
// with backslashes is the directory they separate.
TEST_F(BadTarget, BackslashesInTheTemplateDirSeparate) {
  const Tree before = sceneTree();
  Outcome o = attemptFiles(scene_files(), m_dir.path() + "\\x\\y");
  expectSuccess(o, "backslashes");
  expectInstalled(before, scene_files(), m_dir.sub("x/y"), "backslashes");
}

// A directory that does not exist yet is created with its parents; that is
// the success the user asked for.
TEST_F(BadTarget, MissingTemplateDirIsCreated) {
  const std::string dir = m_dir.sub("new/deeper/t");
  const Tree before = sceneTree();
  Outcome o = attemptFiles(scene_files(), dir);
  expectSuccess(o, "missing template directory");
  expectInstalled(before, scene_files(), dir, "missing template directory");
}

// TMPDIR names nothing: the temporary files go to /tmp, and none stays there.
TEST_F(BadTarget, MissingTmpdirFallsBackToTmpAndLeavesNothing) {
  const std::string missing = m_dir.sub("no/such/dir");
  ScopedEnv tmpdir("TMPDIR", missing.c_str());
  const bool privateTmp = private_tmp_begin(m_dir.path());
  const Tree before = sceneTree();
  Outcome o = attemptFiles(scene_files(), m_root);
  expectSuccess(o, "missing TMPDIR");
  expectInstalled(before, scene_files(), m_root, "missing TMPDIR");
  EXPECT_FALSE(path_exists(m_dir.sub("no")));
  if (privateTmp) {
    std::vector<std::string> left = list_names("/tmp");
    std::vector<std::string> want;
    if (m_dir.path().compare(0, 5, "/tmp/") == 0) want.push_back(m_dir.path().substr(5));
    EXPECT_EQ(want, left) << "left in /tmp";
    private_tmp_end(m_dir.path());
  } else {
    std::printf("no private /tmp here: what stays in /tmp is not checked\n");
  }
}

// A TMPDIR that takes no files: the kit cannot be unpacked, which the wizard
// reports as a kit it cannot use, before any window.
TEST_F(BadTarget, ReadOnlyTmpdir) {
  as_ordinary_user(m_dir.path(), [&] {
    ASSERT_EQ(0, chmod(m_tmp.c_str(), 0555));
    const Tree before = sceneTree();
    Outcome o = attemptFiles(scene_files(), m_root);
    expectDamaged(o, "read-only TMPDIR");
    EXPECT_EQ(1013u, o.openCode);
    expectUnchanged(before, "read-only TMPDIR");
    chmod(m_tmp.c_str(), 0755);
  });
}

// The state directory cannot take a journal (read-only after the kit was
// opened): nothing is installed, because nothing could be undone.
TEST_F(BadTarget, StateDirectoryTurnsReadOnlyBeforeTheInstallation) {
  as_ordinary_user(m_dir.path(), [&] {
    const std::string state = m_home + "/.local/state";
    ASSERT_EQ(0, mkdir((m_home + "/.local").c_str(), 0700));
    ASSERT_EQ(0, mkdir(state.c_str(), 0700));
    m_betweenOpenAndInstall = [&] { ASSERT_EQ(0, chmod(state.c_str(), 0500)); };
    m_afterInstall = [&] { chmod(state.c_str(), 0700); };
    const Tree before = sceneTree();
    Outcome o = attemptFiles(scene_files(), m_root);
    expectError(o, "state directory read-only after open");
    EXPECT_EQ(3u, o.code);
    EXPECT_EQ(0, o.progress);
    expectUnchanged(before, "state directory read-only after open");
  });
}

// A full TMPDIR: the kit does not fit when it is unpacked, or an older
// version of a file does not fit into the backup; neither may cost a file.
TEST_F(BadTarget, FullTmpdir) {
  if (!mount_tmpfs(m_tmp, 128 * 1024)) GTEST_SKIP() << "no file system can be mounted here";
  {
    SCOPED_TRACE("the unpacked kit does not fit");
    const Tree before = sceneTree();
    Outcome o = attemptFiles(bigKit(300000), m_root);
    expectDamaged(o, "kit larger than TMPDIR");
    expectUnchanged(before, "kit larger than TMPDIR");
  }
  unmount(m_tmp);
}

// A full state directory on a file system of its own: an older version of a
// file does not fit into the backup, which is then a copy; it must not cost
// the file.
TEST_F(BadTarget, FullStateDirectory) {
  const std::string state = m_home + "/.local/state";
  ASSERT_EQ(0, mkdir((m_home + "/.local").c_str(), 0700));
  ASSERT_EQ(0, mkdir(state.c_str(), 0700));
  if (!mount_tmpfs(state, 128 * 1024)) GTEST_SKIP() << "no file system can be mounted here";
  {
    SCOPED_TRACE("the old version does not fit into the backup");
    // The old a.txt (on the real disk) is larger than all of the state
    // directory: keeping it there means copying, which fails. It must not be
    // overwritten.
    write_file(m_root + "/a.txt", std::string(200000, 'o'));
    struct timeval times[2] = {{static_cast<time_t>(kOldTime), 0},
                               {static_cast<time_t>(kOldTime), 0}};
    ASSERT_EQ(0, utimes((m_root + "/a.txt").c_str(), times));
    const Tree before = sceneTree();
    Outcome o = attemptFiles(scene_files(), m_root);
    expectError(o, "backup does not fit");
    expectUnchanged(before, "backup does not fit");
  }
  {
    SCOPED_TRACE("the old version fits: a copy, and the undo copies it back");
    write_file(m_root + "/a.txt", "old a");
    struct timeval times[2] = {{static_cast<time_t>(kOldTime), 0},
                               {static_cast<time_t>(kOldTime), 0}};
    ASSERT_EQ(0, utimes((m_root + "/a.txt").c_str(), times));
    ASSERT_EQ(0, chmod((m_root + "/a.txt").c_str(), 0755));
    const Tree before = sceneTree();
    std::vector<KitFile> files = scene_files();
    KitFile evil;
    evil.name = "../escape.txt";  // the run stops here, after a.txt was replaced
    evil.data = "x";
    evil.mtime = kKitTime;
    files.push_back(evil);
    Outcome o = attemptFiles(files, m_root);
    expectError(o, "failure after a copied backup");
    expectUnchanged(before, "failure after a copied backup");
    const Tree installed = sceneTree();
    Outcome ok = attemptFiles(scene_files(), m_root);
    EXPECT_EQ(Seen::kSuccess, ok.seen);
    expectInstalled(installed, scene_files(), m_root, "copied backup, success");
  }
  unmount(state);
}

}  // namespace
