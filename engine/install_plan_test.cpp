// Tests of the dry run's plan: it says what the installation then does, file
// by file, and it leaves every file, directory and time as it found it.
#include "engine/install_plan.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/installer.h"
#include "kit/kit_writer.h"
#include "rollback/rollback.h"
#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

// Writes small kits to a temporary directory, lays out a template directory with files older than,
// equal to and newer than the kit, and checks what plan_installation says about each. Some tests
// then run the real Installer on the same tree and compare its result with the plan, which
// therefore has to be made first. The locale is set by this initialiser, before any test body
// runs.
const bool g_utf8 = use_utf8_locale();

const int64_t kKitTime = 1262304000;  // 2010-01-01
// Both lie 157766400 seconds, or 1826 days, from kKitTime, one on each side, so rounding of a file
// time cannot change a decision.
const int64_t kOlder = 1104537600;
const int64_t kNewer = 1420070400;

// The time is set after the content, since writing would move it to the present. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void put_file(const std::string& path, const std::string& content, int64_t mtime) {
  write_file(path, content);
  struct timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  ASSERT_EQ(0, lutimes(path.c_str(), times)) << path;
}

// Fails when the path exists or its parent does not, so callers create from the top down and
// remove old entries first.
void make_dir(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path; }

KitFile kit_file(const std::string& name) {
  KitFile f;
  f.name = name;
  f.data = "kit " + name;
  f.mtime = kKitTime;
  return f;
}

class InstallPlanTest : public ::testing::Test {
 protected:
  // Temporary files are sent into m_dir, where a snapshot of the tree would show them. m_root is
  // only named here: a test that needs the directory makes it.
  void SetUp() override {
    make_dir(m_dir.sub("tmp"));
    m_tmpdir.emplace("TMPDIR", m_dir.sub("tmp").c_str());
    m_root = m_dir.sub("t");
  }
  void TearDown() override { m_tmpdir.reset(); }

  // The kit lies beside m_root, not in it, so it is never one of the files being judged.
  void openKit(KitReader& reader, const std::vector<KitFile>& files) {
    const std::string kit = m_dir.sub("vornx8.efd");
    write_kit(kit, {KitDesc{"en", "Product", "Vendor", ""}}, files);
    ASSERT_EQ(0u, reader.open(widen_lib(kit)));
  }

  std::string at(const std::string& relative) const { return m_root + "/" + relative; }

  TempDir m_dir;
  std::string m_root;
  std::optional<ScopedEnv> m_tmpdir;
};

struct Want {
  const char* name;
  PlanAction action;
  uint32_t error;
};

TEST_F(InstallPlanTest, EveryFileGetsTheInstallationsDecisionAndNothingIsTouched) {
  make_dir(m_root);
  put_file(at("older.tpl"), "old", kOlder);
  put_file(at("equal.tpl"), "same", kKitTime);
  put_file(at("newer.tpl"), "new", kNewer);
  make_dir(at("dir.tpl"));
  put_file(at("plain"), "a file where a directory must go", kOlder);
  ASSERT_EQ(0, symlink(m_dir.sub("nowhere").c_str(), at("dangling.tpl").c_str()));
  // The table also supplies the kit's file list, so row i is entry i of the plan. The order
  // matters: dir.tpl at index 6 is the first blocked row.
  const std::vector<Want> want = {
      {"new.tpl", kPlanInstall, 0},
      {"sub/deep/new.tpl", kPlanInstall, 0},  // its directories do not exist yet
      {"older.tpl", kPlanReplace, 0},
      {"equal.tpl", kPlanKeep, 0},
      {"newer.tpl", kPlanKeep, 0},
      {"dangling.tpl", kPlanReplace, 0},  // the link goes to the backup as a link
      {"dir.tpl", kPlanBlocked, kErrorInvalidParameter},
      {"plain/x.tpl", kPlanBlocked, kErrorPathNotFound},
      {"..\\escape.tpl", kPlanBlocked, kErrorInvalidName},
  };
  std::vector<KitFile> files;
  for (const Want& w : want) files.push_back(kit_file(w.name));
  KitReader reader;
  openKit(reader, files);

  // Taken after openKit, because the kit file lies in the same tree and would otherwise show up as
  // a change.
  const Tree before = snapshot(m_dir.path());
  const InstallPlan plan = plan_installation(reader, TemplateDir::absolute(widen_lib(m_root)));
  EXPECT_EQ("", tree_diff(before, snapshot(m_dir.path())));

  ASSERT_EQ(want.size(), plan.m_files.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    std::string name = want[i].name;
    // The plan turns the kit's backslashes into slashes before it builds a path, and the expected
    // name has to follow.
    for (char& c : name) c = c == '\\' ? '/' : c;
    EXPECT_EQ(at(name), narrow_lib(plan.m_files[i].m_path));
    EXPECT_STREQ(plan_action_name(want[i].action), plan_action_name(plan.m_files[i].m_action));
    EXPECT_EQ(want[i].error, plan.m_files[i].m_error);
  }
  // Of nine files, two each are installed, replaced and kept; the three blocked ones are in none
  // of the counts.
  EXPECT_EQ(2u, plan.m_install);
  EXPECT_EQ(2u, plan.m_replace);
  EXPECT_EQ(2u, plan.m_keep);
  EXPECT_TRUE(plan.changes());
  // The code of the first blocked file stays, although the two after it are blocked with other
  // codes.
  EXPECT_EQ(kErrorInvalidParameter, plan.m_error);
  EXPECT_EQ(6u, plan.m_firstBlocked);
}

// The plan is only worth something if the installation then does what it
// said: the same counts, the same failure, and afterwards nothing left to do.
TEST_F(InstallPlanTest, TheInstallationDoesWhatThePlanSaid) {
  make_dir(m_root);
  put_file(at("a.tpl"), "old a", kOlder);
  put_file(at("c.tpl"), "newer c", kNewer);
  KitReader reader;
  openKit(reader, {kit_file("a.tpl"), kit_file("b/b.tpl"), kit_file("c.tpl"), kit_file("d.tpl")});

  const InstallPlan plan = plan_installation(reader, TemplateDir::absolute(widen_lib(m_root)));
  EXPECT_EQ(0u, plan.m_error);
  // With nothing blocked the index is one past the last entry, here 4.
  EXPECT_EQ(plan.m_files.size(), plan.m_firstBlocked);
  InstallProcessData data;
  Installer installer;
  ASSERT_EQ(0u,
            installer.run(InstallJob{&reader, TemplateDir::absolute(widen_lib(m_root)), {}}, data));
  const InstallTally tally = data.tally();
  EXPECT_EQ(plan.m_install, tally.m_installed);
  EXPECT_EQ(plan.m_replace, tally.m_replaced);
  EXPECT_EQ(plan.m_keep, tally.m_kept);
  EXPECT_EQ(2u, tally.m_installed);
  EXPECT_EQ(1u, tally.m_replaced);
  EXPECT_EQ(1u, tally.m_kept);
  EXPECT_EQ(0u, tally.m_undone);
  EXPECT_TRUE(tally.m_file.empty());

  // The trailing slash must not matter. The files just installed now count as up to date, so all
  // four are kept.
  const InstallPlan again =
      plan_installation(reader, TemplateDir::absolute(widen_lib(m_root + "/")));
  EXPECT_FALSE(again.changes());
  EXPECT_EQ(4u, again.m_keep);

  // A blocked file: the installation stops with the plan's code.
  remove_tree(at("d.tpl"));
  make_dir(at("d.tpl"));
  const InstallPlan blocked = plan_installation(reader, TemplateDir::absolute(widen_lib(m_root)));
  // The same object serves a second run, so the first run's tally and any final mark have to be
  // cleared.
  data.reset();
  Installer second;
  EXPECT_EQ(blocked.m_error,
            second.run(InstallJob{&reader, TemplateDir::absolute(widen_lib(m_root)), {}}, data));
  EXPECT_EQ(kErrorInvalidParameter, blocked.m_error);
  // Indexing is valid because d.tpl is blocked: it is entry 3 of 4.
  EXPECT_EQ(narrow_lib(blocked.m_files[blocked.m_firstBlocked].m_path),
            narrow_lib(data.tally().m_file));
}

// A run that died mid-update left its journal: one file replaced by the
// kit's version (the old one in the backup), one new file. The dry run judges
// each file by what the undo, which the installation runs first, leaves
// there: the old version back (replaced, not kept as the disk alone would
// say), and nothing where the new file stands (installed). The installation
// then does what the plan said.
TEST_F(InstallPlanTest, TheDryRunJudgesByWhatThePendingUndoPutsBack) {
  ScopedEnv state("XDG_STATE_HOME", m_dir.sub("state").c_str());
  make_dir(m_root);
  put_file(at("a.tpl"), "old a", kOlder);
  KitReader reader;
  openKit(reader, {kit_file("a.tpl"), kit_file("b.tpl")});
  const TemplateDir dir = TemplateDir::absolute(widen_lib(m_root));
  {
    Rollback dead;
    ASSERT_EQ(0u, dead.start(dir));
    uint64_t index = 0;
    for (const char* name : {"a.tpl", "b.tpl"}) {
      const WideString path = widen_lib(at(name));
      HANDLE out = kInvalidHandle;
      ASSERT_EQ(0u, dead.createNewVersion(index, path, &out)) << name;
      const std::string content = std::string("kit ") + name;
      uint32_t written = 0;
      ASSERT_EQ(0u,
                FileSystem::WriteFile(out, content.data(), static_cast<uint32_t>(content.size()),
                                      &written, nullptr));
      const _FILETIME kitTime = EpochToFileTime(kKitTime);
      ASSERT_EQ(0u, FileSystem::SetFileTime(out, nullptr, nullptr, &kitTime));
      ASSERT_EQ(0u, dead.finishNewVersion(index, path, out));
      ASSERT_EQ(0u, dead.flush());
      Rollback::Placed placed;
      ASSERT_EQ(0u, dead.placeNewVersion(index, path, kitTime, &placed)) << name;
      ++index;
    }
    // Dead here: neither committed nor undone.
  }
  ASSERT_EQ("kit a.tpl", read_file(at("a.tpl")));
  const PendingRecoveries pending = find_pending_recoveries();
  ASSERT_EQ(1u, pending.size());
  ASSERT_TRUE(recovery_is_into(pending[0], dir));

  const InstallPlan byDisk = plan_installation(reader, dir);
  EXPECT_EQ(2u, byDisk.m_keep) << "the disk alone: both stand with the kit's time";
  const InstallPlan plan = plan_installation(reader, dir, &pending[0]);
  ASSERT_EQ(2u, plan.m_files.size());
  EXPECT_STREQ("replace", plan_action_name(plan.m_files[0].m_action));
  EXPECT_STREQ("install", plan_action_name(plan.m_files[1].m_action));

  InstallProcessData data;
  Installer installer;
  ASSERT_EQ(0u, installer.run(InstallJob{&reader, dir, {}}, data));
  const InstallTally tally = data.tally();
  EXPECT_EQ(plan.m_replace, tally.m_replaced);
  EXPECT_EQ(plan.m_install, tally.m_installed);
  EXPECT_EQ(plan.m_keep, tally.m_kept);
}

// A link below the directory is passed, or not, as the installation's walk
// passes it: another user's link blocks the plan with the code the
// installation then stops with, and root's own link in root's folder is
// followed by both.
TEST_F(InstallPlanTest, ALinkOnTheWayIsPassedAsTheInstallationPassesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
  const struct passwd* other = getpwnam("vorntest");
  if (other == nullptr)
    GTEST_SKIP() << "the test user vorntest is missing (the suite's setup makes it)";
  make_dir(m_dir.sub("elsewhere"));
  KitReader reader;
  openKit(reader, {kit_file("top.tpl"), kit_file("sub/link/x.tpl")});
  for (const bool foreign : {true, false}) {
    SCOPED_TRACE(foreign ? "the other user's link" : "root's own link");
    // Both passes must start alike. A followed link puts x.tpl into elsewhere, outside m_root, so
    // it is removed separately; left there, it would turn the expected install into a keep.
    remove_tree(m_root);
    remove_tree(m_dir.sub("elsewhere/x.tpl"));
    make_dir(m_root);
    make_dir(at("sub"));
    ASSERT_EQ(0, symlink(m_dir.sub("elsewhere").c_str(), at("sub/link").c_str()));
    if (foreign) {
      // Changes the owner of the link itself, not of the directory it points to; -1 leaves the
      // group alone.
      ASSERT_EQ(0, lchown(at("sub/link").c_str(), other->pw_uid, -1));
    }

    const TemplateDir dir = TemplateDir::absolute(widen_lib(m_root));
    const InstallPlan plan = plan_installation(reader, dir);
    ASSERT_EQ(2u, plan.m_files.size());
    EXPECT_EQ(kPlanInstall, plan.m_files[0].m_action);
    EXPECT_EQ(foreign ? kPlanBlocked : kPlanInstall, plan.m_files[1].m_action);
    EXPECT_EQ(foreign ? kErrorCantResolveFilename : 0u, plan.m_error);

    InstallProcessData data;
    Installer installer;
    EXPECT_EQ(plan.m_error, installer.run(InstallJob{&reader, dir, {}}, data));
  }
}

TEST_F(InstallPlanTest, AnEmptyDirectoryIsRefusedAsTheInstallationRefusesIt) {
  KitReader reader;
  openKit(reader, {kit_file("a.tpl")});
  // The plan returns before it lists a file: m_error is set, m_files is empty and m_firstBlocked
  // is 0, which is no valid index here.
  const InstallPlan plan = plan_installation(reader, TemplateDir());
  EXPECT_EQ(kErrorInvalidName, plan.m_error);
  EXPECT_TRUE(plan.m_files.empty());
  EXPECT_FALSE(plan.changes());
}

}  // namespace
