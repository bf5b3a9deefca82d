// Tests of what the installer's undo and the next start's recovery may touch:
// only what the run itself made or moved. Entries that someone else puts at
// planned paths (during the run or after it died) stay; links that another
// user could have planted below the template directory are never followed,
// also by root; the undo goes backwards and takes dot-named entries too.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/installer.h"
#include "kit/kit_writer.h"
#include "platform/tree_owner.h"
#include "resources/resources.h"
#include "rollback/recovery.h"
#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

const bool g_utf8 = use_utf8_locale();

WideString W(const std::string& text) { return widen_lib(text); }
std::string N(const WideString& text) { return narrow_lib(text); }

const int64_t kKitTime = 1262304000;  // 2010-01-01

KitFile kit_file(const std::string& name, const std::string& data) {
  KitFile f;
  f.name = name;
  f.data = data;
  f.mtime = kKitTime;
  return f;
}

void make_dir(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path; }

// The second user of the tests, made once before the suite runs.
std::optional<uid_t> test_user() {
  const struct passwd* pw = getpwnam("vorntest");
  if (pw == nullptr) return std::nullopt;
  return pw->pw_uid;
}

// Calls `act` at the first publish of a file whose path ends with `suffix`.
class HookedData : public InstallProcessData, public InstallEvents {
 public:
  void fileDone(FileOutcome, const WideString&) override {}
  void stateChanged(uint32_t state, const WideString& message, int32_t) override {
    m_last = N(message);
    m_lastState = state;
    for (auto& hook : m_hooks) {
      const std::string& suffix = hook.first;
      if (!hook.second || m_last.size() < suffix.size() ||
          m_last.compare(m_last.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      auto act = hook.second;
      hook.second = nullptr;
      act();
    }
  }
  void at(const std::string& suffix, std::function<void()> act) {
    m_hooks.emplace_back(suffix, std::move(act));
  }
  std::vector<std::pair<std::string, std::function<void()> > > m_hooks;
  std::string m_last;
  uint32_t m_lastState = 0;
};

class OwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_tmp = m_dir.sub("tmp");
    make_dir(m_tmp);
    m_tmpdir.emplace("TMPDIR", m_tmp.c_str());
    m_state = m_dir.sub("state");
    m_stateHome.emplace("XDG_STATE_HOME", m_state.c_str());
    m_root = m_dir.sub("t");
    m_kitPath = m_dir.sub("vornx8.efd");
    FileSystem::SkipSyncs(true);
  }
  void TearDown() override {
    FileSystem::SkipSyncs(false);
    m_stateHome.reset();
    m_tmpdir.reset();
  }

  void openKit(KitReader& reader, const std::vector<KitFile>& files) {
    write_kit(m_kitPath, {KitDesc{"en", "Product", "Vendor", ""}}, files);
    ASSERT_EQ(0u, reader.open(W(m_kitPath)));
  }

  std::string at(const std::string& relative) const { return m_root + "/" + relative; }
  std::string folder() const { return m_state + "/vornsetup"; }

  // a/f1..a/f<count>, then the names given.
  std::vector<KitFile> kit(int count, const std::vector<std::string>& more) const {
    std::vector<KitFile> files;
    for (int i = 1; i <= count; ++i) {
      files.push_back(kit_file("a/f" + std::to_string(i), "f" + std::to_string(i)));
    }
    for (const std::string& name : more) files.push_back(kit_file(name, "kit " + name));
    return files;
  }

  TempDir m_dir;
  std::string m_tmp;
  std::string m_root;
  std::string m_kitPath;
  std::string m_state;
  std::optional<ScopedEnv> m_tmpdir;
  std::optional<ScopedEnv> m_stateHome;
};

// Someone else's folder with a file, an empty folder and a file appear at
// paths the run has planned, while it runs. However the run ends (cancel,
// failure, killed and recovered at the next start), all three stay as they
// were put there; the run's own files and folders go, and the undo names
// what it left. They appear at the batch's first file: after the plan, before
// the run makes the batch's folders.
TEST_F(OwnershipTest, EntriesThatAppearAtPlannedPathsDuringTheRunStay) {
  enum End { kCancel, kFailure, kKilled };
  struct Case {
    End end;
    const char* note;
  };
  const Case cases[] = {{kCancel, "cancelled"},
                        {kFailure, "failed at its last file"},
                        {kKilled, "killed, recovered"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    remove_tree(m_root);
    make_dir(m_root);
    write_file(at("old.txt"), "the user's");
    std::vector<KitFile> files = kit(40, {"z/x.txt", "e/y.txt", "b.txt", "c.txt"});
    if (c.end == kFailure) files.push_back(kit_file("../escape.txt", "evil"));
    KitReader reader;
    openKit(reader, files);
    auto plant = [&] {
      mkdir(at("z").c_str(), 0755);
      write_file(at("z/mine.txt"), "precious");
      mkdir(at("e").c_str(), 0755);  // empty: EEXIST at the run's mkdir is not "ours"
      write_file(at("b.txt"), "the other process's");
    };
    std::vector<std::string> left;
    if (c.end == kKilled) {
      fflush(nullptr);
      pid_t pid = fork();
      if (pid == 0) {
        HookedData data;
        data.at("/a/f1", plant);
        data.at("/c.txt", [] { kill(getpid(), SIGKILL); });
        Installer installer;
        installer.run(InstallJob{&reader, TemplateDir::absolute(W(m_root)), {}}, data, &data);
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      ASSERT_TRUE(WIFSIGNALED(status));
      auto recovered = recover_abandoned_installations();
      ASSERT_EQ(1u, recovered.size());
      EXPECT_TRUE(recovered[0].undone);
      for (const WideString& l : recovered[0].left) left.push_back(N(l));
    } else {
      HookedData data;
      data.at("/a/f1", plant);
      if (c.end == kCancel) data.at("/c.txt", [&] { data.setCancel(true); });
      Installer installer;
      EXPECT_EQ(
          c.end == kCancel ? 1223u : 123u,
          installer.run(InstallJob{&reader, TemplateDir::absolute(W(m_root)), {}}, data, &data));
      EXPECT_FALSE(installer.journal().backupKept());
      for (const WideString& l : installer.journal().undoReport().m_left) left.push_back(N(l));
    }
    EXPECT_EQ("precious", read_file(at("z/mine.txt")));
    EXPECT_EQ("the other process's", read_file(at("b.txt")));
    EXPECT_TRUE(path_exists(at("e")));
    EXPECT_EQ("the user's", read_file(at("old.txt")));
    EXPECT_EQ((std::vector<std::string>{"b.txt", "e", "old.txt", "z"}), list_names(m_root));
    EXPECT_EQ((std::vector<std::string>{"mine.txt"}), list_names(at("z")));
    EXPECT_TRUE(list_names(at("e")).empty());
    EXPECT_TRUE(list_names(folder(), "qxstp").empty());
    // Each is named as left as it was.
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{at("b.txt"), at("e"), at("z")}), left);
  }
}

// Another process makes the folder in the instant between the run's making
// of its own (under its own name) and the rename that would give it the
// path: the rename finds it standing ("exists" is never "ours"), and the
// undo leaves it, empty as it is.
std::string g_raceDir;
void make_it_first(const char* operation, const WideString*, const WideString* other, HANDLE) {
  if (g_raceDir.empty() || std::string(operation) != "RenameFileAt" || other == nullptr ||
      N(*other) != g_raceDir) {
    return;
  }
  mkdir(g_raceDir.c_str(), 0755);
  g_raceDir.clear();
}

TEST_F(OwnershipTest, AFolderMadeAtTheInstantOfTheRunsMkdirIsNotOurs) {
  make_dir(m_root);
  KitReader reader;
  openKit(reader, {kit_file("a.txt", "a"), kit_file("z/x.txt", "x"), kit_file("b.txt", "b")});
  HookedData data;
  data.at("/b.txt", [&] { data.setCancel(true); });
  g_raceDir = at("z");
  FileSystem::SetOperationObserver(make_it_first);
  Installer installer;
  const uint32_t rc =
      installer.run(InstallJob{&reader, TemplateDir::absolute(W(m_root)), {}}, data, &data);
  FileSystem::SetOperationObserver(nullptr);
  EXPECT_TRUE(g_raceDir.empty()) << "the race was not run";
  EXPECT_EQ(1223u, rc);
  EXPECT_EQ((std::vector<std::string>{"z"}), list_names(m_root));
  EXPECT_TRUE(list_names(at("z")).empty());
}

// A file written at a recorded path after the run died (the run had not got
// there) stays when the next start undoes the run.
TEST_F(OwnershipTest, AFileWrittenAfterACrashAtARecordedPathStays) {
  make_dir(m_root);
  KitReader reader;
  openKit(reader, kit(40, {"b.txt", "sub/c.txt"}));
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    HookedData data;
    data.at("/a/f20", [] { kill(getpid(), SIGKILL); });
    Installer installer;
    installer.run(InstallJob{&reader, TemplateDir::absolute(W(m_root)), {}}, data, &data);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  write_file(at("b.txt"), "written after the crash");
  // The run may have made the folder already (the batch's folders come
  // first): the file goes into it all the same.
  if (!path_exists(at("sub"))) make_dir(at("sub"));
  write_file(at("sub/c.txt"), "mine too");
  auto recovered = recover_abandoned_installations();
  ASSERT_EQ(1u, recovered.size());
  EXPECT_TRUE(recovered[0].undone);
  EXPECT_EQ("written after the crash", read_file(at("b.txt")));
  EXPECT_EQ("mine too", read_file(at("sub/c.txt")));
  EXPECT_EQ((std::vector<std::string>{"b.txt", "sub"}), list_names(m_root));
}

// The undo goes from the last record to the first and takes every name,
// dot-named ones too: run forwards, a directory would be tried while its
// files still stand; skipping names that start with "." would leave them.
TEST_F(OwnershipTest, TheUndoGoesBackwardsAndTakesDotNamedEntries) {
  KitReader reader;
  openKit(reader, {kit_file(".d/.e/.f", "f"), kit_file(".d/g", "g"), kit_file("h/.i", "i"),
                   kit_file(".j", "j"), kit_file("../escape.txt", "evil")});
  HookedData data;
  Installer installer;
  EXPECT_EQ(123u,
            installer.run(InstallJob{&reader, TemplateDir::absolute(W(m_root)), {}}, data, &data));
  EXPECT_FALSE(path_exists(m_root)) << "the run made the template directory: it goes too";
  EXPECT_TRUE(installer.journal().undoReport().m_left.empty());
}

// Links on a kit's path below the template directory, for root: a link of
// another user (or one in another user's directory) stops the run before
// anything is written through it, with a message that names it and its
// owner; root's own link in root's directory is followed (a folder linked to
// a share on purpose).
TEST_F(OwnershipTest, RootFollowsOnlyItsOwnLinksBelowTheTemplateDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
  const std::optional<uid_t> other = test_user();
  if (!other) GTEST_SKIP() << "the test user vorntest is missing (the suite's setup makes it)";
  const std::string victim = m_dir.sub("elsewhere/victim");
  make_dir(m_dir.sub("elsewhere"));
  struct Case {
    bool subOwnedByOther;
    bool linkOwnedByOther;
    bool followed;
    const char* note;
  };
  const Case cases[] = {
      {true, true, false, "the other user's link in the other user's folder"},
      {false, true, false, "the other user's link in root's folder"},
      {true, false, false, "root's link in the other user's folder"},
      {false, false, true, "root's link in root's folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    remove_tree(m_root);
    remove_tree(victim);
    make_dir(victim);
    write_file(victim + "/passwd", "root's own");
    const Tree victimBefore = snapshot(victim);
    make_dir(m_root);
    make_dir(at("sub"));
    ASSERT_EQ(0, symlink(victim.c_str(), at("sub/deeper").c_str()));
    if (c.linkOwnedByOther) {
      ASSERT_EQ(0, lchown(at("sub/deeper").c_str(), *other, -1));
    }
    if (c.subOwnedByOther) {
      ASSERT_EQ(0, chown(at("sub").c_str(), *other, -1));
    }
    const Tree rootBefore = snapshot(m_root);
    KitReader reader;
    openKit(reader, {kit_file("top.txt", "top"), kit_file("sub/deeper/x.txt", "x"),
                     kit_file("sub/deeper/passwd", "the kit's")});
    HookedData data;
    Installer installer;
    const uint32_t rc =
        installer.run(InstallJob{&reader, TemplateDir::absolute(W(m_root)), {}}, data, &data);
    if (c.followed) {
      EXPECT_EQ(0u, rc);
      EXPECT_EQ("x", read_file(victim + "/x.txt"));
      continue;
    }
    EXPECT_EQ(kErrorCantResolveFilename, rc);
    EXPECT_EQ(N(fill_in_text(LoadResString("IDS_ERROR_FOREIGN_LINK"),
                             {W(at("sub/deeper")), W(user_name(c.linkOwnedByOther ? *other : 0))})),
              data.m_last);
    EXPECT_EQ("", tree_diff(victimBefore, snapshot(victim)));
    EXPECT_EQ("", tree_diff(rootBefore, snapshot(m_root)));
  }
}

// The other user swaps a folder of the run's path for a link to root's
// files while root installs into it, and the run is then cancelled: nothing
// behind the link is touched, neither by the run nor by its undo.
TEST_F(OwnershipTest, AFolderSwappedForALinkDuringTheRunRedirectsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
  const std::optional<uid_t> other = test_user();
  if (!other) GTEST_SKIP() << "the test user vorntest is missing (the suite's setup makes it)";
  const std::string victim = m_dir.sub("victim");
  std::vector<std::string> names;
  make_dir(victim);
  for (int i = 1; i <= 40; ++i) {
    write_file(victim + "/f" + std::to_string(i), "root's " + std::to_string(i));
    names.push_back("sub/deeper/f" + std::to_string(i));
  }
  const Tree victimBefore = snapshot(victim);
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "completed");
    remove_tree(m_root);
    make_dir(m_root);
    make_dir(at("sub"));
    make_dir(at("sub/deeper"));
    ASSERT_EQ(0, chown(at("sub").c_str(), *other, -1));
    ASSERT_EQ(0, chown(at("sub/deeper").c_str(), *other, -1));
    std::vector<KitFile> files;
    for (const std::string& name : names) files.push_back(kit_file(name, "kit"));
    KitReader reader;
    openKit(reader, files);
    HookedData data;
    data.at("/sub/deeper/f20", [&] {
      ASSERT_EQ(0, rename(at("sub/deeper").c_str(), at("sub/moved").c_str()));
      ASSERT_EQ(0, symlink(victim.c_str(), at("sub/deeper").c_str()));
      ASSERT_EQ(0, lchown(at("sub/deeper").c_str(), *other, -1));
    });
    if (cancel) data.at("/sub/deeper/f30", [&] { data.setCancel(true); });
    data.reset();
    Installer installer;
    const uint32_t rc =
        installer.run(InstallJob{&reader, TemplateDir::absolute(W(m_root)), {}}, data, &data);
    EXPECT_EQ("", tree_diff(victimBefore, snapshot(victim)));
    if (cancel) {
      EXPECT_EQ(1223u, rc);
      // What the undo could not reach behind the link it names.
      EXPECT_FALSE(installer.journal().undoReport().m_left.empty());
    } else {
      // The run writes on in the folder it opened, wherever that went.
      EXPECT_EQ(0u, rc);
      EXPECT_EQ("kit", read_file(at("sub/moved/f40")));
    }
  }
}

// What stands at a replaced file's path changes between the plan and the
// placing (the workers place a batch's files by directory): the kit names the
// path twice, the old version goes, a link or a folder takes its place. The
// completed run holds the kit's version and nothing behind a link is
// written; the undo (a cancel in the next batch, after the placing) puts
// back exactly what stood there when the file was placed; a folder is never
// replaced and stops the run.
TEST_F(OwnershipTest, WhatStandsAtAReplacedPathWhenItIsPlacedIsKeptOrStops) {
  enum Change { kNamedTwice, kGone, kLink, kFolder };
  struct Case {
    Change change;
    bool cancel;
    const char* note;
  };
  const Case cases[] = {
      {kNamedTwice, false, "named twice, completed"},
      {kNamedTwice, true, "named twice, undone"},
      {kGone, false, "gone, completed"},
      {kGone, true, "gone, undone"},
      {kLink, false, "a link, completed"},
      {kLink, true, "a link, undone"},
      {kFolder, false, "a folder"},
  };
  const std::string outside = m_dir.sub("outside.txt");
  const struct timeval older[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    remove_tree(m_root);
    make_dir(m_root);
    write_file(outside, "behind the link");
    write_file(at("old.txt"), "the user's");
    ASSERT_EQ(0, utimes(at("old.txt").c_str(), older));
    std::vector<KitFile> files = {kit_file("first.txt", "first"), kit_file("old.txt", "kit one")};
    if (c.change == kNamedTwice) files.push_back(kit_file("old.txt", "kit two"));
    // Past the first batch: the cancel comes after old.txt was placed.
    const int past = static_cast<int>(Installer::kPlanBatch) + 8;
    for (int i = 1; i <= past; ++i) files.push_back(kit_file("a/f" + std::to_string(i), "f"));
    KitReader reader;
    openKit(reader, files);
    HookedData data;
    data.at("/first.txt", [&] {
      if (c.change == kGone || c.change == kLink || c.change == kFolder) {
        ASSERT_EQ(0, unlink(at("old.txt").c_str()));
      }
      if (c.change == kLink) {
        ASSERT_EQ(0, symlink(outside.c_str(), at("old.txt").c_str()));
      }
      if (c.change == kFolder) {
        make_dir(at("old.txt"));
        write_file(at("old.txt/mine.txt"), "precious");
      }
    });
    if (c.cancel) data.at("/a/f" + std::to_string(past), [&] { data.setCancel(true); });
    Installer installer;
    const uint32_t rc =
        installer.run(InstallJob{&reader, TemplateDir::absolute(W(m_root)), {}}, data, &data);
    EXPECT_EQ("behind the link", read_file(outside));
    if (c.change == kFolder) {
      EXPECT_EQ(kErrorInvalidParameter, rc);
      EXPECT_EQ("precious", read_file(at("old.txt/mine.txt")));
      EXPECT_EQ((std::vector<std::string>{"old.txt"}), list_names(m_root));
      continue;
    }
    struct stat st;
    if (!c.cancel) {
      EXPECT_EQ(0u, rc);
      EXPECT_EQ(c.change == kNamedTwice ? "kit two" : "kit one", read_file(at("old.txt")));
      ASSERT_EQ(0, lstat(at("old.txt").c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      continue;
    }
    EXPECT_EQ(1223u, rc);
    EXPECT_TRUE(installer.journal().undoReport().m_left.empty());
    if (c.change == kGone) {
      EXPECT_TRUE(list_names(m_root).empty());
      continue;
    }
    EXPECT_EQ((std::vector<std::string>{"old.txt"}), list_names(m_root));
    ASSERT_EQ(0, lstat(at("old.txt").c_str(), &st));
    if (c.change == kLink) {
      char target[512] = {};
      ASSERT_TRUE(S_ISLNK(st.st_mode));
      ASSERT_LT(0, readlink(at("old.txt").c_str(), target, sizeof target - 1));
      EXPECT_EQ(outside, std::string(target));
    } else {
      EXPECT_EQ("the user's", read_file(at("old.txt")));
      EXPECT_EQ(older[0].tv_sec, st.st_mtime);
    }
  }
}

}  // namespace
