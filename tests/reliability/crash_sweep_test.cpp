// Crash sweeps: the wizard's installation (the kit opened, then installed)
// runs in a child process that ends dead at its Nth facade operation, for
// N = 1, 2, ... past the last one; then the recovery of the next start runs,
// and the template directory must equal its snapshot from before (names,
// contents, times, modes), or, once the run had committed, hold the whole
// installation; nothing of the run may be left: no journal, backup, lock
// file, temporary name or unpacked kit. Three runs: a first installation, an
// update over older files (dot-named ones too), and a run that fails at its
// last file and dies while undoing itself. Each run also records the template
// directory in a launcher file: after the recovery that file is as before
// the run, byte for byte, where the run was undone, and records the directory
// wherever the installation stands (the recovery finished the recording).
// How many N end each way is exact for each fixture. The recovery is killed
// at each of its own operations too, for runs left in each state it starts
// from, and the next start's recovery must reach the same end. Last, the
// order of the syncs is watched operation by operation.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/installer.h"
#include "kit/install_data.h"
#include "kit/kit_writer.h"
#include "rollback/journal_file.h"
#include "rollback/recovery.h"
#include "rollback/rollback.h"
#include "tests/support/dir_tree.h"
#include "tests/support/installed_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

const bool g_utf8 = use_utf8_locale();

const int64_t kKitTime = 1262304000;  // 2010-01-01
const int64_t kOlder = 1104537600;    // 2005-01-01
const int64_t kNewer = 1420070400;    // 2015-01-01

void set_mtime(const std::string& path, int64_t seconds) {
  struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(0, lutimes(path.c_str(), times)) << path;
}

void put(const std::string& path, const std::string& content, int64_t mtime, mode_t mode) {
  write_file(path, content);
  ASSERT_EQ(0, chmod(path.c_str(), mode));
  set_mtime(path, mtime);
}

KitFile kit_file(const std::string& name, const std::string& data) {
  KitFile f;
  f.name = name;
  f.data = data;
  f.mtime = kKitTime;
  return f;
}

// Someone else's entries, put at planned paths by the child itself when
// its worker reaches g_plantAt (as another process would, during the run).
struct Foreign {
  std::string path;  // relative to the template directory
  bool directory;
  std::string content;
};
std::string g_plantRoot;
std::string g_plantAt;
std::vector<Foreign> g_plant;
// Made by the child once it planted them (outside the template directory):
// from then on each foreign file must stand, whatever the run and its undo did.
std::string g_plantedMark;

void plant_foreign(const WideString& path) {
  const std::string name = narrow_lib(path);
  if (g_plantAt.empty() || name.size() < g_plantAt.size() ||
      name.compare(name.size() - g_plantAt.size(), g_plantAt.size(), g_plantAt) != 0) {
    return;
  }
  for (const Foreign& f : g_plant) {
    const std::string at = g_plantRoot + "/" + f.path;
    if (f.directory) {
      mkdir(at.c_str(), 0755);
      continue;
    }
    int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    ssize_t ignored = write(fd, f.content.data(), f.content.size());
    (void)ignored;
    close(fd);
  }
  if (!g_plantedMark.empty()) close(open(g_plantedMark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

// What one child run reported: where its failure was published and how many
// facade operations it made in all (both 0 when it died first).
struct ChildReport {
  bool died = false;
  int status = -1;
  uint64_t opsAtFailure = 0;
  uint64_t ops = 0;
};

// Publishes like the window's shared state, and notes the operation count
// at the moment a failure is published.
class NotingData : public InstallProcessData, public InstallEvents {
 public:
  void fileDone(FileOutcome, const WideString&) override {}
  void stateChanged(uint32_t state, const WideString&, int32_t) override {
    if (state != 0 && m_opsAtFailure == 0) m_opsAtFailure = FileSystem::OperationCount();
  }
  uint64_t m_opsAtFailure = 0;
};

class CrashSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    m_tmp = m_dir.sub("tmp");
    m_state = m_dir.sub("state");
    m_root = m_dir.sub("home/templates");
    m_kit = m_dir.sub("vornx8.efd");
    ASSERT_EQ(0, mkdir(m_tmp.c_str(), 0755));
    ASSERT_EQ(0, mkdir(m_dir.sub("home").c_str(), 0755));
    m_launcherFile = m_dir.sub("home/.Vorn/vornstart/vornstart.cfg");
    m_launcher.files.push_back(widen_lib(m_launcherFile));
    // What the wizard reads from the launcher file before the run: its list
    // (the case variant's value is another program's).
    m_launcher.list.push_back(u"/old/a");
    m_tmpEnv.emplace("TMPDIR", m_tmp.c_str());
    m_stateEnv.emplace("XDG_STATE_HOME", m_state.c_str());
    // A process that dies loses nothing it wrote, synced or not; only a
    // power cut would tell syncs apart, and no test here can cut the power.
    FileSystem::SkipSyncs(true);
  }
  void TearDown() override {
    FileSystem::SkipSyncs(false);
    m_stateEnv.reset();
    m_tmpEnv.reset();
    g_plant.clear();
    g_plantAt.clear();
    g_plantedMark.clear();
  }

  // The state directory on another file system than the template directory
  // (/dev/shm): false when there is none.
  bool stateOnAnotherFileSystem() {
    struct stat shm, here;
    if (stat("/dev/shm", &shm) != 0 || stat(m_dir.path().c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev || access("/dev/shm", W_OK) != 0) {
      return false;
    }
    {
      ScopedEnv tmp("TMPDIR", "/dev/shm");
      m_otherFs.emplace();
    }
    m_state = m_otherFs->sub("state");
    m_stateEnv.reset();
    m_stateEnv.emplace("XDG_STATE_HOME", m_state.c_str());
    return true;
  }

  // Someone else's folder with a file, an empty folder and a file appear at
  // planned paths when the worker reaches `when`.
  void plantDuringTheRun(const std::string& when) {
    g_plantRoot = m_root;
    g_plantAt = when;
    g_plantedMark = m_dir.sub("planted");
    g_plant = {{"lib", true, ""},
               {"lib/mine.txt", false, "precious"},
               {"docs/faq.htm", false, "the other process's faq"},
               {"empty", true, ""}};
  }

  // Opens the kit and installs it into the template directory in a child
  // that dies at its crashAt-th facade operation (0: never).
  ChildReport runChild(uint64_t crashAt) {
    int pipeFds[2];
    EXPECT_EQ(0, pipe(pipeFds));
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(pipeFds[0]);
      FileSystem::InjectFault(0, 0);  // the count starts here
      if (crashAt != 0) FileSystem::InjectCrash(crashAt);
      if (!g_plant.empty()) Installer::s_beforeFile = plant_foreign;
      uint64_t report[2] = {0, 0};
      int status = 2;
      {
        KitReader reader;
        if (reader.open(widen_lib(m_kit)) == 0) {
          NotingData data;
          Installer installer;
          status = installer.run(
                       InstallJob{&reader, TemplateDir::absolute(widen_lib(m_root)), m_launcher},
                       data, &data) == 0
                       ? 0
                       : 1;
          if (status == 0 && !data.tally().m_notRecordedIn.empty()) status = 3;
          report[0] = data.m_opsAtFailure;
        }
      }
      report[1] = FileSystem::OperationCount();
      ssize_t ignored = write(pipeFds[1], report, sizeof report);
      (void)ignored;
      _exit(status);
    }
    close(pipeFds[1]);
    ChildReport report;
    uint64_t values[2] = {0, 0};
    ssize_t got = read(pipeFds[0], values, sizeof values);
    close(pipeFds[0]);
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    report.died = WIFEXITED(status) && WEXITSTATUS(status) == FileSystem::kCrashExitStatus;
    report.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got == static_cast<ssize_t>(sizeof values)) {
      report.opsAtFailure = values[0];
      report.ops = values[1];
    }
    return report;
  }

  // The recovery of the next start, in a child that dies at its crashAt-th
  // facade operation: true when it died there.
  bool recoverInAChild(uint64_t crashAt) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      FileSystem::InjectFault(0, 0);  // the count starts here
      FileSystem::InjectCrash(crashAt);
      if (m_renumber) FileSystem::ShiftDeviceNumbers(0x10000);
      recover_abandoned_installations();
      _exit(0);
    }
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    return WIFEXITED(status) && WEXITSTATUS(status) == FileSystem::kCrashExitStatus;
  }

  // What a run dead at its Nth operation came to once the next start
  // recovered it.
  enum Outcome { kRanThrough, kNeverBegun, kUndone, kInstalled };
  struct Settled {
    Outcome outcome = kRanThrough;
    bool reported = false;       // the recovery that finished reported it
    bool rolledForward = false;  // ... as a roll forward
    bool recoveryDied = false;   // the first recovery died at recoveryDiesAt
  };

  // Lays out the template directory and the launcher file, runs the child
  // that dies at operation n, then the recovery of the next start (first one
  // that dies at its recoveryDiesAt-th operation, when that is not 0), and
  // checks the end state: as before, or, once the run had committed, the
  // whole installation recorded in the launcher file; nothing of the run
  // left anywhere.
  Settled settle(uint64_t n, uint64_t recoveryDiesAt, const std::function<void()>& build,
                 const Tree& before, const std::optional<Tree>& want) {
    const std::string folder = m_state + "/vornsetup";
    const std::string launcherDir = m_dir.sub("home/.Vorn/vornstart");
    Settled settled;
    remove_tree(m_root);
    build();
    writeLauncherFile();
    if (!g_plantedMark.empty()) unlink(g_plantedMark.c_str());
    ChildReport child = runChild(n);
    if (recoveryDiesAt != 0) settled.recoveryDied = recoverInAChild(recoveryDiesAt);
    // The next start, perhaps after a reboot that numbered the disks anew.
    if (m_renumber) FileSystem::ShiftDeviceNumbers(0x10000);
    auto recovered = recover_abandoned_installations();
    FileSystem::ShiftDeviceNumbers(0);
    settled.reported = !recovered.empty();
    const Tree now = withoutForeign(snapshot(m_root));
    EXPECT_EQ(std::vector<std::string>(), list_names(folder)) << "left in the journal folder";
    EXPECT_EQ(std::vector<std::string>(), list_names(m_tmp)) << "left in TMPDIR";
    EXPECT_EQ(std::vector<std::string>{"vornstart.cfg"}, list_names(launcherDir))
        << "left beside the launcher file";
    const std::string launcher = read_file(m_launcherFile);
    if (!child.died) {
      // Past the last operation: the run as it ends without a crash.
      EXPECT_TRUE(recovered.empty());
      if (want) {
        EXPECT_EQ("", tree_diff(withoutForeign(*want, false), now, false));
        EXPECT_EQ(recordedLauncherFile(), launcher);
      } else {
        EXPECT_EQ("", tree_diff(before, now));
        EXPECT_EQ(kLauncherBefore, launcher);
      }
      return settled;
    }
    const std::string asBefore = tree_diff(before, now);
    if (asBefore.empty()) {
      settled.outcome = recovered.empty() ? kNeverBegun : kUndone;
      if (!recovered.empty()) {
        EXPECT_EQ(1u, recovered.size());
        EXPECT_TRUE(recovered[0].undone);
        EXPECT_EQ(m_root + "/", narrow_lib(recovered[0].root));
      }
      // Undone, or never begun: the launcher file as it was, byte for byte
      // (unless the run had committed an installation that changed nothing).
      if (!want || tree_diff(withoutForeign(*want, false), now, false) != "") {
        EXPECT_EQ(kLauncherBefore, launcher) << "the launcher file changed for an undone run";
      }
      return settled;
    }
    // Only a run that had committed may keep its changes, all of them.
    EXPECT_TRUE(want.has_value()) << asBefore;
    if (!want) return settled;
    settled.outcome = kInstalled;
    EXPECT_EQ("", tree_diff(withoutForeign(*want, false), now, false))
        << "neither as before nor installed";
    for (const RecoveredInstallation& r : recovered) {
      EXPECT_FALSE(r.undone) << "a committed run was reported as undone";
      EXPECT_TRUE(r.rolledForward) << "a committed run was reported";
      EXPECT_EQ(WideStringList{widen_lib(m_launcherFile)}, r.recordedIn);
      EXPECT_TRUE(r.notRecordedIn.empty());
    }
    settled.rolledForward = !recovered.empty();
    // Installed: the launcher records the directory, whether the run
    // wrote it or the recovery finished it.
    EXPECT_EQ(recordedLauncherFile(), launcher) << "installed, but the launcher not told";
    return settled;
  }

  // How many N of a sweep came to each end.
  struct Expected {
    int neverBegun;      // dead before the journal said anything
    int undone;          // reported undone by the next start
    int undoneWhileUndoing;  // ... of those, dead while undoing a failure
    int installed;       // dead after the commit
    int rolledForward;   // ... of those, the recording finished by the next start
  };

  // The sweep. `build` lays out the template directory (the same every
  // time); `want` is the tree after a completed installation (modes aside),
  // or empty when the run must fail. For N = 1, 2, ... the run dies at its
  // Nth operation, until N passes the last; `expected` is how many N end
  // each way, exactly, in this fixture. Then the recovery itself is killed
  // at each of its operations, of a run dead mid-install, one dead after its
  // commit with the recording left to the recovery, one dead after the
  // recording with its journal and backup still to go, and one dead while
  // undoing a failure (where m_killRecovery), and the next start's recovery
  // must reach the same end.
  void sweep(const std::vector<KitFile>& kit, const std::function<void()>& build,
             const std::optional<Tree>& want, const char* name, const Expected& expected) {
    write_kit(m_kit, {KitDesc{"en", "Product", "Vendor", ""}}, kit);
    remove_tree(m_root);
    build();
    const Tree before = snapshot(m_root);

    writeLauncherFile();
    ChildReport whole = runChild(0);
    ASSERT_FALSE(whole.died);
    ASSERT_EQ(want ? 0 : 1, whole.status);
    ASSERT_GT(whole.ops, 20u);
    ASSERT_EQ(want ? 0u : 1u, whole.opsAtFailure != 0 ? 1u : 0u);

    int neverBegun = 0, undone = 0, undoneWhileUndoing = 0, installed = 0, rolledForward = 0;
    // One N of each state whose recovery is then killed at every operation.
    uint64_t midInstall = 0, afterCommit = 0, midCleanup = 0, midUndo = 0;
    std::vector<uint64_t> undoneInstalling, undoneUndoing, cleaningUp;
    uint64_t n = 1;
    for (;; ++n) {
      SCOPED_TRACE(std::string(name) + ": dead at operation " + std::to_string(n) + " of " +
                   std::to_string(whole.ops));
      const Settled s = settle(n, 0, build, before, want);
      if (::testing::Test::HasFatalFailure()) return;
      if (s.outcome == kRanThrough) break;
      const bool undoing = whole.opsAtFailure != 0 && n > whole.opsAtFailure;
      switch (s.outcome) {
        case kNeverBegun:
          ++neverBegun;
          break;
        case kUndone:
          ++undone;
          undoneWhileUndoing += undoing;
          (undoing ? undoneUndoing : undoneInstalling).push_back(n);
          break;
        case kInstalled:
          ++installed;
          rolledForward += s.rolledForward;
          if (s.rolledForward && afterCommit == 0) afterCommit = n;
          if (!s.rolledForward && afterCommit != 0) cleaningUp.push_back(n);
          break;
        case kRanThrough:
          break;
      }
    }
    if (!undoneInstalling.empty()) midInstall = undoneInstalling[undoneInstalling.size() / 2];
    if (!undoneUndoing.empty()) midUndo = undoneUndoing[undoneUndoing.size() / 2];
    if (!cleaningUp.empty()) midCleanup = cleaningUp[cleaningUp.size() / 2];
    std::cout << name << ": " << whole.ops << " operations, dead before the journal " << neverBegun
              << ", undone " << undone << " (while undoing " << undoneWhileUndoing
              << "), kept after the commit " << installed << " (recording finished by the next start "
              << rolledForward << ")\n";
    EXPECT_EQ(static_cast<uint64_t>(neverBegun + undone + installed), n - 1)
        << "each death came to one end";
    EXPECT_EQ(expected.neverBegun, neverBegun);
    EXPECT_EQ(expected.undone, undone);
    EXPECT_EQ(expected.undoneWhileUndoing, undoneWhileUndoing);
    EXPECT_EQ(expected.installed, installed);
    EXPECT_EQ(expected.rolledForward, rolledForward) << "deaths between the commit and the recording";

    const struct {
      uint64_t n;
      const char* state;
    } states[] = {{midInstall, "mid-install"},
                  {afterCommit, "after the commit, not recorded"},
                  {midCleanup, "recorded, its journal and backup still to go"},
                  {midUndo, "mid-undo"}};
    for (const auto& state : states) {
      if (state.n == 0 || !m_killRecovery) continue;
      int recoveryDeaths = 0;
      for (uint64_t m = 1;; ++m) {
        SCOPED_TRACE(std::string(name) + ": dead at operation " + std::to_string(state.n) + " (" +
                     state.state + "), its recovery dead at operation " + std::to_string(m));
        const Settled s = settle(state.n, m, build, before, want);
        if (::testing::Test::HasFatalFailure()) return;
        const bool committed = state.n == afterCommit || state.n == midCleanup;
        EXPECT_EQ(committed ? kInstalled : kUndone,
                  s.outcome == kNeverBegun ? kUndone : s.outcome)
            << "another end than the recovery's own";
        if (!s.recoveryDied) break;
        ++recoveryDeaths;
      }
      std::cout << name << ", dead at operation " << state.n << " (" << state.state
                << "): its recovery killed at each of its " << recoveryDeaths << " operations\n";
      EXPECT_GT(recoveryDeaths, 0) << state.state << ": the recovery was never killed";
    }
  }

  // The snapshot without the foreign entries, each checked first: a file,
  // once planted, standing with its content, a directory where it stands
  // holding nothing the run did not put there. A foreign directory the kit
  // also needs stays in the snapshot when the run's files are in it.
  Tree withoutForeign(Tree tree, bool check = true) {
    const bool planted = !g_plantedMark.empty() && path_exists(g_plantedMark);
    for (const Foreign& f : g_plant) {
      auto it = tree.find(f.path);
      if (f.directory) continue;
      if (it == tree.end()) {
        if (check && planted) ADD_FAILURE() << f.path << " was removed";
        continue;
      }
      if (check) {
        EXPECT_EQ(f.content, it->second.content) << f.path << " was changed";
      }
      tree.erase(it);
    }
    // Then the foreign directories, and the run's own directories that
    // stay only for what others put in them, each once nothing else of the
    // snapshot is in it (deepest first).
    std::vector<std::string> dirs;
    for (const Foreign& f : g_plant) {
      for (size_t slash = f.path.find('/'); slash != std::string::npos;
           slash = f.path.find('/', slash + 1)) {
        dirs.push_back(f.path.substr(0, slash));
      }
      if (f.directory) dirs.push_back(f.path);
    }
    std::sort(dirs.begin(), dirs.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& dir : dirs) {
      auto it = tree.find(dir);
      if (it == tree.end()) continue;
      if (check) {
        EXPECT_EQ('d', it->second.kind) << dir << " is no longer a directory";
      }
      bool holdsMore = false;
      for (const auto& entry : tree) {
        if (entry.first.compare(0, dir.size() + 1, dir + "/") == 0) holdsMore = true;
      }
      if (!holdsMore) tree.erase(it);
    }
    return tree;
  }

  // The populated template directory of the update runs: older versions of
  // kit files (a 0755 one, a dot-named one, one in a dot-named directory), a
  // newer one, and files the kit does not know.
  void buildPopulated() {
    ASSERT_EQ(0, mkdir(m_root.c_str(), 0755));
    ASSERT_EQ(0, mkdir((m_root + "/docs").c_str(), 0755));
    ASSERT_EQ(0, mkdir((m_root + "/.conf").c_str(), 0750));
    put(m_root + "/readme.txt", "old readme", kOlder, 0644);
    put(m_root + "/run.sh", "#!/bin/sh\necho old\n", kOlder, 0755);
    put(m_root + "/.hidden.cfg", "old hidden", kOlder, 0600);
    put(m_root + "/.conf/inner.cfg", "old inner", kOlder, 0640);
    put(m_root + "/docs/guide.htm", "old guide, longer than the new one", kOlder, 0644);
    put(m_root + "/docs/notes.txt", "newer notes", kNewer, 0644);
    put(m_root + "/mine.txt", "not the kit's", kOlder, 0644);
  }

  // The launcher file: a foreign line, a case variant of our key (another
  // program's line), our line, and a last line without a line feed.
  const std::string kLauncherBefore =
      "Other=1\nconfigurationtemplateslocation=/lower/case\nConfigurationTemplatesLocation=/old/a\n"
      "Tail=x";
  void writeLauncherFile() {
    remove_tree(m_dir.sub("home/.Vorn"));
    ASSERT_EQ(0, mkdir(m_dir.sub("home/.Vorn").c_str(), 0755));
    ASSERT_EQ(0, mkdir(m_dir.sub("home/.Vorn/vornstart").c_str(), 0755));
    write_file(m_launcherFile, kLauncherBefore);
  }
  // The launcher file once it records the template directory: the case
  // variant's value is not one of ours and is not copied into our lines.
  std::string recordedLauncherFile() const {
    return "Other=1\nconfigurationtemplateslocation=/lower/case\nConfigurationTemplatesLocation=" +
           m_root + "\nConfigurationTemplatesLocation=/old/a\nTail=x";
  }

  std::vector<KitFile> updateKit() const {
    return {
        kit_file("readme.txt", "new readme"),        // replaced
        kit_file("run.sh", "#!/bin/sh\necho new\n"),  // replaced, keeps 0755
        kit_file(".hidden.cfg", "new hidden"),        // dot-named, replaced
        kit_file(".conf\\inner.cfg", "new inner"),    // in a dot-named directory, replaced
        kit_file("docs\\guide.htm", "new guide"),     // replaced by a shorter one
        kit_file("docs\\notes.txt", "kit notes"),     // installed one is newer: kept
        kit_file("docs\\faq.htm", "faq"),             // new in an existing directory
        kit_file("lib\\deep\\c.cfg", "c"),            // two new directories at once
        kit_file("lib\\a.cfg", "a"),                  // new in a new directory
    };
  }

  TempDir m_dir;
  bool m_renumber = false;  // the recovery sees other device numbers
  // The sweep also kills the recovery at each of its operations (the sweeps
  // of the first installation, the update and the undone failure do: their
  // runs leave every state a recovery starts from).
  bool m_killRecovery = false;
  void watchTheSyncs();
  std::optional<TempDir> m_otherFs;
  std::string m_tmp;
  std::string m_state;
  std::string m_root;
  std::string m_kit;
  std::string m_launcherFile;
  LauncherUpdate m_launcher;
  std::optional<ScopedEnv> m_tmpEnv;
  std::optional<ScopedEnv> m_stateEnv;
};

TEST_F(CrashSweep, FirstInstallation) {
  m_killRecovery = true;
  const std::vector<KitFile> kit = updateKit();
  sweep(kit, [] {}, installed_tree(Tree(), kit), "first installation", {55, 151, 0, 45, 24});
}

TEST_F(CrashSweep, UpdateOverOlderFiles) {
  m_killRecovery = true;
  const std::vector<KitFile> kit = updateKit();
  remove_tree(m_root);
  buildPopulated();
  const Tree want = installed_tree(snapshot(m_root), kit);
  sweep(kit, [&] { buildPopulated(); }, want, "update", {83, 167, 0, 56, 24});
}

TEST_F(CrashSweep, DeathWhileUndoingAFailedUpdate) {
  m_killRecovery = true;
  std::vector<KitFile> kit = updateKit();
  kit.push_back(kit_file("docs\\..\\..\\escape.txt", "evil"));  // the run stops here
  sweep(kit, [&] { buildPopulated(); }, std::nullopt, "undoing a failure", {103, 234, 83, 0, 0});
  EXPECT_FALSE(path_exists(m_dir.sub("home/escape.txt")));
}

// The replaced 0755 file keeps its mode; the undo brings back the original
// (content, time, mode), also of the dot-named files.
TEST_F(CrashSweep, ReplacedFilesKeepTheirModeAndComeBackWhole) {
  write_kit(m_kit, {KitDesc{"en", "Product", "Vendor", ""}}, updateKit());
  buildPopulated();
  const Tree before = snapshot(m_root);
  ChildReport ok = runChild(0);
  ASSERT_EQ(0, ok.status);
  struct stat st;
  ASSERT_EQ(0, stat((m_root + "/run.sh").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  EXPECT_EQ("#!/bin/sh\necho new\n", read_file(m_root + "/run.sh"));
  ASSERT_EQ(0, stat((m_root + "/.hidden.cfg").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("new inner", read_file(m_root + "/.conf/inner.cfg"));

  remove_tree(m_root);
  buildPopulated();
  std::vector<KitFile> failing = updateKit();
  failing.push_back(kit_file("../escape.txt", "evil"));
  write_kit(m_kit, {KitDesc{"en", "Product", "Vendor", ""}}, failing);
  ChildReport failed = runChild(0);
  ASSERT_EQ(1, failed.status);
  EXPECT_EQ("", tree_diff(before, snapshot(m_root)));
}

TEST_F(CrashSweep, AcrossFileSystems) {
  if (!stateOnAnotherFileSystem()) GTEST_SKIP() << "no second file system for the state";
  const std::vector<KitFile> kit = updateKit();
  remove_tree(m_root);
  buildPopulated();
  const Tree want = installed_tree(snapshot(m_root), kit);
  sweep(kit, [&] { buildPopulated(); }, want, "update, state on another file system",
        {86, 216, 0, 56, 24});
  std::vector<KitFile> failing = updateKit();
  failing.push_back(kit_file("docs\\..\\..\\escape.txt", "evil"));
  sweep(failing, [&] { buildPopulated(); }, std::nullopt,
        "undoing a failure, state on another file system", {106, 298, 87, 0, 0});
}

TEST_F(CrashSweep, ForeignEntriesAppearDuringTheRun) {
  // lib/ and (in the second run) the empty folder are planned directories,
  // docs/faq.htm a planned new file; they appear once the worker is at
  // docs/notes.txt.
  plantDuringTheRun("/docs/notes.txt");
  // The template directory stands (empty): one the run made would have to
  // stay for what others put in it.
  const std::vector<KitFile> kit = updateKit();
  remove_tree(m_root);
  ASSERT_EQ(0, mkdir(m_root.c_str(), 0755));
  const Tree want = installed_tree(snapshot(m_root), kit);
  sweep(kit, [&] { ASSERT_EQ(0, mkdir(m_root.c_str(), 0755)); }, want,
        "first installation, foreign entries", {70, 154, 0, 45, 24});
  std::vector<KitFile> withEmpty = updateKit();
  withEmpty.push_back(kit_file("empty\\inner.cfg", "inner"));
  withEmpty.push_back(kit_file("docs\\..\\..\\escape.txt", "evil"));
  sweep(withEmpty, [&] { buildPopulated(); }, std::nullopt,
        "undoing a failure, foreign entries", {105, 275, 87, 0, 0});
}

// A power cut always ends in a reboot, and a reboot may number the disks
// anew (device-mapper minors, btrfs's per-mount numbers): the recovery that
// follows must still tell the run's entries from the others'.
TEST_F(CrashSweep, RecoveryAfterARebootThatRenumberedTheDisks) {
  m_renumber = true;
  const std::vector<KitFile> kit = updateKit();
  remove_tree(m_root);
  buildPopulated();
  const Tree want = installed_tree(snapshot(m_root), kit);
  sweep(kit, [&] { buildPopulated(); }, want, "update, renumbered at the recovery",
        {83, 167, 0, 56, 24});
  plantDuringTheRun("/docs/notes.txt");
  std::vector<KitFile> withEmpty = updateKit();
  withEmpty.push_back(kit_file("empty\\inner.cfg", "inner"));
  withEmpty.push_back(kit_file("docs\\..\\..\\escape.txt", "evil"));
  sweep(withEmpty, [&] { buildPopulated(); }, std::nullopt,
        "undoing a failure, foreign entries, renumbered at the recovery", {105, 275, 87, 0, 0});
}

TEST_F(CrashSweep, ARunStoppedByAnotherUsersLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  std::vector<KitFile> kit = updateKit();
  kit.push_back(kit_file("shared\\x.cfg", "x"));  // the link: the run stops here
  const std::string outside = m_dir.sub("outside");
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  auto build = [&] {
    buildPopulated();
    ASSERT_EQ(0, symlink(outside.c_str(), (m_root + "/shared").c_str()));
    ASSERT_EQ(0, lchown((m_root + "/shared").c_str(), 65534, 65534));
  };
  sweep(kit, build, std::nullopt, "a link of another user", {103, 169, 69, 0, 0});
  EXPECT_TRUE(list_names(outside).empty());
}

// Write-ahead, watched operation by operation: every change the run makes
// below the template directory (a directory made, a file created, renamed or
// moved) finds the journal synced (nothing written to it since its last
// flush) and naming that change on disk: the directory, the file, or the
// file's temporary name.
struct WriteAheadWatch {
  std::string root;
  std::string journal;
  bool unsynced = false;
  int changes = 0;
  std::vector<std::string> violations;
};
WriteAheadWatch* g_watch = nullptr;

std::string descriptor_path(HANDLE handle) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(handle);
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n < 0 ? std::string() : std::string(target, n);
}

bool journal_names(const std::string& journal, const std::string& path) {
  JournalHeader header;
  std::vector<JournalRecord> records;
  if (!decode_journal(read_file(journal), header, records)) return false;
  for (const JournalRecord& r : records) {
    if (r.path == path) return true;
    if (r.kind == JournalRecord::kDirectory &&
        dir_temp_name_for(r.path, header.token, r.index) == path) {
      return true;
    }
    if ((r.kind == JournalRecord::kNewFile || r.kind == JournalRecord::kReplaced) &&
        temp_name_for(r.path, header.token, r.index) == path) {
      return true;
    }
  }
  return false;
}

void watch_operation(const char* operation, const WideString* path, const WideString* other,
                     HANDLE handle) {
  WriteAheadWatch& w = *g_watch;
  const std::string op = operation;
  if (op == "WriteFile" || op == "FlushFileBuffers") {
    const std::string target = descriptor_path(handle);
    const std::string suffix = "/journal";
    if (target.size() > suffix.size() &&
        target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0) {
      w.journal = target;
      w.unsynced = op == "WriteFile";
    }
    return;
  }
  // Syncs change nothing anyone could see.
  if (op == "FlushVolume" || op == "SyncCopy" || op == "SyncDirectory") return;
  for (const WideString* p : {path, other}) {
    if (p == nullptr) continue;
    const std::string name = narrow_lib(*p);
    if (name.compare(0, w.root.size(), w.root) != 0) continue;
    ++w.changes;
    if (w.journal.empty() || w.unsynced) {
      w.violations.push_back(op + " " + name + ": the journal was not synced first");
    } else if (!journal_names(w.journal, name)) {
      w.violations.push_back(op + " " + name + ": not named by the journal on disk");
    }
  }
}

TEST_F(CrashSweep, EveryChangeIsJournalledAndSyncedFirst) {
  FileSystem::SkipSyncs(false);
  for (bool update : {false, true}) {
    SCOPED_TRACE(update ? "update" : "first installation");
    write_kit(m_kit, {KitDesc{"en", "Product", "Vendor", ""}}, updateKit());
    remove_tree(m_root);
    if (update) buildPopulated();
    KitReader reader;
    ASSERT_EQ(0u, reader.open(widen_lib(m_kit)));
    WriteAheadWatch watch;
    watch.root = m_root;
    g_watch = &watch;
    FileSystem::SetOperationObserver(watch_operation);
    NotingData data;
    uint32_t rc;
    {
      Installer installer;
      rc = installer.run(InstallJob{&reader, TemplateDir::absolute(widen_lib(m_root)), {}}, data,
                         &data);
    }
    FileSystem::SetOperationObserver(nullptr);
    g_watch = nullptr;
    ASSERT_EQ(0u, rc);
    EXPECT_GT(watch.changes, 20);
    std::string all;
    for (const std::string& v : watch.violations) all += v + "\n";
    EXPECT_EQ("", all);
  }
}


// The order of syncs, watched operation by operation: what a sync protects
// may be touched only after it. Every operation is noted with the paths it
// names (a handle's by where its descriptor stands); a flush of the journal
// notes whether the journal on disk holds its commit by then.
struct Noted {
  std::string op;
  std::string path;
  std::string other;
  bool committed = false;
  std::vector<uint32_t> copied;  // the files whose copy into the backup the journal holds complete
  uint64_t number = 0;           // its number on the facade's count
};
std::vector<Noted>* g_noted = nullptr;

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether the journal on disk holds its commit, and the files whose copies
// across file systems it holds complete.
bool holds_commit(const std::string& journal, std::vector<uint32_t>* copied) {
  JournalHeader header;
  std::vector<JournalRecord> records;
  decode_journal(read_file(journal), header, records);
  bool committed = false;
  for (const JournalRecord& r : records) {
    committed = committed || r.kind == JournalRecord::kCommitted;
    if (r.kind == JournalRecord::kCopied) copied->push_back(r.index);
  }
  return committed;
}

void note_in_order(const char* operation, const WideString* path, const WideString* other,
                   HANDLE handle) {
  Noted n;
  n.op = operation;
  n.number = FileSystem::OperationCount();
  if (path != nullptr) {
    n.path = narrow_lib(*path);
  } else if (handle != kInvalidHandle) {
    n.path = descriptor_path(handle);
  }
  if (other != nullptr) n.other = narrow_lib(*other);
  if (n.op == "FlushFileBuffers" && ends_with(n.path, "/journal")) {
    n.committed = holds_commit(n.path, &n.copied);
  }
  g_noted->push_back(n);
}

bool is_sync(const std::string& op) {
  return op == "FlushFileBuffers" || op == "FlushVolume" || op == "SyncCopy" ||
         op == "SyncDirectory";
}

// What of `noted` breaks an ordering a power cut depends on, one line each:
//   - the journal and its directory's entry are on disk before anything
//     below the template directory `root` is touched;
//   - the file system of `root` is synced after the last change below it
//     and before the journal's commit is written, and again before the
//     journal is removed (after an undo the directory must be as before on
//     disk when nothing says any more what to undo);
//   - the temporary of the launcher file `launcher` is synced after its
//     last write and before it is renamed into place;
//   - a copy of an old version into a backup on another file system is
//     synced before the journal record that says it is complete.
std::string order_violations(const std::vector<Noted>& noted, const std::string& root,
                             const std::string& launcher) {
  std::string out;
  auto below_root = [&](const std::string& p) {
    return p == root || p.compare(0, root.size() + 1, root + "/") == 0;
  };
  auto changes_root = [&](const Noted& n) {
    return !is_sync(n.op) && (below_root(n.path) || below_root(n.other));
  };
  auto syncs_root = [&](const Noted& n) {
    return n.op == "FlushVolume" && (root == n.path || root.compare(0, n.path.size() + 1,
                                                                    n.path + "/") == 0);
  };
  std::string journalDir;  // of the journal made last, until its directory is synced
  bool journalSynced = true, dirSynced = true, committed = false;
  long lastChange = -1, lastRootSync = -1, lastJournalWrite = -1;
  std::set<uint32_t> copiesSeen;
  for (size_t i = 0; i < noted.size(); ++i) {
    const Noted& n = noted[i];
    const std::string at = std::to_string(i) + " " + n.op + " " + n.path + ": ";
    if (n.op == "CreateNewFile" && ends_with(n.path, "/journal")) {
      journalDir = n.path.substr(0, n.path.size() - std::string("/journal").size());
      journalSynced = dirSynced = false;
    }
    if (n.op == "WriteFile" && ends_with(n.path, "/journal")) {
      lastJournalWrite = static_cast<long>(i);
      journalSynced = false;
    }
    if (n.op == "FlushFileBuffers" && ends_with(n.path, "/journal")) {
      journalSynced = true;
      for (uint32_t index : n.copied) {
        if (!copiesSeen.insert(index).second) continue;
        bool synced = false;
        for (long j = 0; j < lastJournalWrite; ++j) {
          synced = synced || (noted[j].op == "SyncCopy" &&
                              ends_with(noted[j].path, "/partial-" + std::to_string(index)));
        }
        if (!synced) out += at + "a copy was recorded complete before it was synced\n";
      }
      if (n.committed && !committed) {
        committed = true;
        if (!(lastRootSync > lastChange && lastRootSync < lastJournalWrite)) {
          out += at + "the commit was written before the installed files were synced\n";
        }
      }
    }
    if (n.op == "FlushFileBuffers" && !journalDir.empty() && n.path == journalDir) dirSynced = true;
    if (changes_root(n)) {
      if (!journalDir.empty() && (!journalSynced || !dirSynced)) {
        out += at + "touched before the journal and its directory were synced\n";
      }
      lastChange = static_cast<long>(i);
    }
    if (syncs_root(n)) lastRootSync = static_cast<long>(i);
    if (n.op == "DeleteFile" && ends_with(n.path, "/journal") && lastChange > lastRootSync) {
      out += at + "the journal was removed before the directory was synced\n";
    }
    if (n.op == "RenameFile" && n.other == launcher) {
      long lastWrite = -1, lastSync = -1;
      for (size_t j = 0; j < i; ++j) {
        if (noted[j].path != n.path) continue;
        if (noted[j].op == "WriteFile" || noted[j].op == "WriteFileAt") lastWrite = j;
        if (noted[j].op == "FlushFileBuffers") lastSync = j;
      }
      if (lastSync < 0 || lastSync < lastWrite) {
        out += at + "the launcher file's temporary was renamed before it was synced\n";
      }
    }
  }
  return out;
}

// The orderings of a run that commits, of one that undoes itself, and of
// the recoveries that follow a run that died: mid-install (undone) and
// right after its commit (the launcher file written by the recovery); then,
// where there is a second file system, the same with the state on it (the
// backup then holds copies).
TEST_F(CrashSweep, EverySyncComesBeforeWhatItProtects) {
  watchTheSyncs();
  if (!stateOnAnotherFileSystem()) return;
  SCOPED_TRACE("state on another file system");
  watchTheSyncs();
}

void CrashSweep::watchTheSyncs() {
  std::vector<KitFile> failing = updateKit();
  failing.push_back(kit_file("docs\\..\\..\\escape.txt", "evil"));
  struct Case {
    const char* note;
    std::vector<KitFile> kit;
    bool populated;
    bool recovery;  // the run dies, and the next start's recovery is watched
    bool afterCommit;
  };
  const Case cases[] = {
      {"first installation", updateKit(), false, false, false},
      {"update", updateKit(), true, false, false},
      {"an update undone", failing, true, false, false},
      {"a recovery that undoes a run dead mid-install", updateKit(), true, true, false},
      {"a recovery that finishes a run dead after its commit", updateKit(), true, true, true},
  };
  std::vector<Noted> noted;
  g_noted = &noted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    write_kit(m_kit, {KitDesc{"en", "Product", "Vendor", ""}}, c.kit);
    auto build = [&] {
      remove_tree(m_root);
      if (c.populated) buildPopulated();
      writeLauncherFile();
    };
    build();
    noted.clear();
    uint64_t dieAt = 0;
    {
      // The count as the child's starts it.
      FileSystem::InjectFault(0, 0);
      KitReader reader;
      ASSERT_EQ(0u, reader.open(widen_lib(m_kit)));
      NotingData data;
      Installer installer;
      FileSystem::SetOperationObserver(note_in_order);
      installer.run(InstallJob{&reader, TemplateDir::absolute(widen_lib(m_root)), m_launcher},
                    data, &data);
      FileSystem::SetOperationObserver(nullptr);
    }
    if (c.recovery) {
      // Dead at the third rename below the directory, or just past the
      // commit's flush.
      int renames = 0;
      for (const Noted& n : noted) {
        if (c.afterCommit ? n.committed
                          : n.op == "RenameFileAt" && n.other.compare(0, m_root.size(), m_root) == 0 &&
                                ++renames == 3) {
          dieAt = n.number + (c.afterCommit ? 1 : 0);
          break;
        }
      }
      ASSERT_NE(0u, dieAt);
    }
    EXPECT_EQ("", order_violations(noted, m_root, m_launcherFile));
    if (!c.recovery) continue;
    build();
    ASSERT_TRUE(runChild(dieAt).died);
    noted.clear();
    FileSystem::SetOperationObserver(note_in_order);
    auto recovered = recover_abandoned_installations();
    FileSystem::SetOperationObserver(nullptr);
    ASSERT_EQ(1u, recovered.size());
    EXPECT_EQ(c.afterCommit, recovered[0].rolledForward);
    EXPECT_EQ(!c.afterCommit, recovered[0].undone);
    EXPECT_EQ("", order_violations(noted, m_root, m_launcherFile));
  }
  g_noted = nullptr;
}

}  // namespace
