// The wizard flow as deployment tools run it: the dry run (its lines, its
// exit statuses, nothing touched), the report the flow writes for each way a
// run ends, the template directory given on the command line, root's
// refusal of another user's tree, and the kit's digest: every changed bit and
// every cut refused before anything is touched, --require-digest; the
// digest's signature, checked with gpgv on real keys: each refusal with its
// message and outcome, --require-signature and the machine's requirement,
// the keyrings trusted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/kit_digest.h"
#include "kit/kit_writer.h"
#include "launcher_config/config_locations.h"
#include "resources/resources.h"
#include "resources/system_reasons.h"
#include "rollback/journal_file.h"
#include "tests/support/dir_tree.h"
#include "tests/support/gpg_keys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"
#include "wizard/wizard_flow.h"

namespace {

const int64_t kKitTime = 1262304000;  // 2010-01-01

// A terminal-like view: records the lines the flow shows; optionally
// interrupts the run the moment the installation starts.
class LinesView : public WizardView {
 public:
  explicit LinesView(bool interruptAtStart = false) : m_interrupt(interruptAtStart) {}
  void setInput(WizardInput* input) override { m_input = input; }
  void showError(const WideString& t) override { m_lines.push_back("error " + narrow_lib(t)); }
  void showNotice(const WideString& t) override { m_lines.push_back(narrow_lib(t)); }
  bool askYesNo(const WideString&) override { return false; }
  void open() override { m_lines.push_back("open"); }
  void showWelcome(const WideString&, bool) override {}
  void showDirectoryChoice(const WideString&) override {}
  WideString chosenDirectory() override { return WideString(); }
  void showInstalling() override {
    if (m_interrupt) m_input->interrupt();
  }
  void showProgress(int32_t, const WideString&) override {}
  void waitForInput() override {}
  void installingOver() override {}
  void showOutcome(Outcome, const WideString& t, const WideString&) override {
    m_outcome = narrow_lib(t);
  }
  bool wantsDescription() override { return false; }
  void runUntilClosed() override {}
  void close() override {}

  std::vector<std::string> m_lines;
  std::string m_outcome;  // the final page's text (the closing line)

 private:
  bool m_interrupt;
  WizardInput* m_input = nullptr;
};

class FleetFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_resource_lang(kLangEn);
    for (const char* d : {"home", "tmp", "out"}) mkdir(m_dir.sub(d).c_str(), 0755);
    m_home.emplace("HOME", m_dir.sub("home").c_str());
    m_tmp.emplace("TMPDIR", m_dir.sub("tmp").c_str());
    m_kit = m_dir.sub("vornx8.efd");
    write_kit(m_kit, {{"en", "Forms", "Vorn", ""}},
              {{"a.tpl", "alpha", kKitTime}, {"sub/b.tpl", "beta", kKitTime}});
    m_target = m_dir.sub("home/templates");
    m_report = m_dir.sub("out/report.json");
  }

  // One run of the flow; the report's text.
  std::string run(LinesView& view, bool dryRun, int wantExit,
                  const std::string& templateDir = std::string()) {
    FlowSettings settings;
    settings.silent = true;
    settings.dryRun = dryRun;
    settings.kitPath = widen_lib(m_kit);
    settings.templateDir = widen_lib(templateDir.empty() ? m_target : templateDir);
    settings.report = widen_lib(m_report);
    settings.requireDigest = m_requireDigest;
    settings.requireSignature = m_requireSignature;
    settings.keyring = widen_lib(m_keyring);
    settings.machineConfig = m_machineConfig.empty() ? nullptr : m_machineConfig.c_str();
    {
      WizardFlow flow(view, settings);
      flow.run();
      EXPECT_EQ(wantExit, flow.exitStatus());
    }
    return path_exists(m_report) ? read_file(m_report) : std::string("(no report)");
  }

  static void expect_has(const std::string& json, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      EXPECT_NE(std::string::npos, json.find(piece)) << piece << "\n" << json;
    }
  }

  // The digest file of `container` beside the kit.
  void write_digest_of(const std::string& container) {
    Sha256 hash;
    hash.update(container.data(), container.size());
    write_file(m_kit + ".sha256", digest_line(hash.finish(), "vornx8.efd"));
  }

  TempDir m_dir;
  std::optional<ScopedEnv> m_home, m_tmp;
  std::string m_kit, m_target, m_report;
  bool m_requireDigest = false;
  bool m_requireSignature = false;
  std::string m_keyring;        // --keyring; empty: the machine's and the user's
  std::string m_machineConfig;  // vornsetup.conf; empty: none
};

TEST_F(FleetFlowTest, DryRunTellsEachFileTouchesNothingAndAgreesWithTheRun) {
  const Tree before = snapshot(m_dir.path());
  LinesView dry;
  std::string json = run(dry, true, kExitWouldChange);
  Tree after = snapshot(m_dir.path());  // the report is the one new file
  after.erase("out/report.json");
  EXPECT_EQ("", tree_diff(before, after));
  EXPECT_EQ((std::vector<std::string>{"Would install " + m_target + "/a.tpl",
                                      "Would install " + m_target + "/sub/b.tpl",
                                      "Dry run into " + m_target +
                                          "/: install 2, replace 0, leave 0 files. Nothing has "
                                          "been changed."}),
            dry.m_lines);
  expect_has(json, {"\"outcome\": \"planned\"", "\"exit_status\": 6", "\"dry_run\": true",
                    "\"log\": null", "\"changed\": true", "\"error\": null",
                    "\"counts\": {\"installed\": 2, \"replaced\": 0, \"kept\": 0, \"undone\": 0}",
                    "{\"path\": \"" + m_target + "/a.tpl\", \"action\": \"install\"}"});

  LinesView real;
  json = run(real, false, kExitInstalled);
  expect_has(json, {"\"outcome\": \"installed\"", "\"exit_status\": 0", "\"dry_run\": false",
                    "\"changed\": true", "\"template_directory\": \"" + m_target + "/\"",
                    "\"counts\": {\"installed\": 2, \"replaced\": 0, \"kept\": 0, \"undone\": 0}",
                    "\"files\": 2,", "\"error\": null", "\"log\": \"", "/vornsetup/logs/run-"});
  EXPECT_EQ("alpha", read_file(m_target + "/a.tpl"));
  // The directory from the command line is recorded as a choice is.
  EXPECT_NE(std::string::npos, read_file(narrow_lib(get_local_config_file_path())).find(m_target));

  LinesView again;
  json = run(again, true, kExitInstalled);
  expect_has(json, {"\"changed\": false",
                    "\"counts\": {\"installed\": 0, \"replaced\": 0, \"kept\": 2, \"undone\": 0}"});
}

TEST_F(FleetFlowTest, ReportOfAFailureNamesItsCodeMessageAndFile) {
  mkdir(m_target.c_str(), 0755);
  mkdir((m_target + "/sub").c_str(), 0755);
  mkdir((m_target + "/sub/b.tpl").c_str(), 0755);  // a directory where the second file goes
  LinesView view;
  const std::string json = run(view, false, kExitFailed);
  expect_has(json, {"\"outcome\": \"failed\"", "\"exit_status\": 1", "\"changed\": false",
                    "\"counts\": {\"installed\": 1, \"replaced\": 0, \"kept\": 0, \"undone\": 1}",
                    "\"file\": \"" + m_target + "/sub/b.tpl\"",
                    "\"message\": \"" + narrow_lib(LoadResString("IDS_INSTALL_ERROR"))});
  EXPECT_EQ(std::string::npos, json.find("\"code\": 0,")) << json;
  EXPECT_FALSE(path_exists(m_target + "/a.tpl")) << "undone";
}

TEST_F(FleetFlowTest, ReportOfACancelAndOfAMissingKit) {
  LinesView interrupted(true);
  std::string json = run(interrupted, false, kExitCancelled);
  expect_has(json, {"\"outcome\": \"cancelled\"", "\"exit_status\": 4",
                    "\"error\": {\"code\": 1223, \"message\": \"" +
                        narrow_lib(LoadResString("IDS_CANCEL_FINISH")) + "\""});
  EXPECT_FALSE(path_exists(m_target));

  remove_tree(m_kit);
  LinesView missing;
  json = run(missing, false, kExitKitUnusable);
  expect_has(json, {"\"outcome\": \"kit-missing\"", "\"exit_status\": 2", "\"size\": null",
                    "\"error\": {\"code\": 2, \"message\": \"" +
                        narrow_lib(LoadResString("IDS_ERROR_NOSOURCE"))});
}

TEST_F(FleetFlowTest, AReportThatCannotBeWrittenIsALineAndTheStatusStays) {
  m_report = m_dir.sub("missing/report.json");
  LinesView view;
  EXPECT_EQ("(no report)", run(view, false, kExitInstalled));
  ASSERT_FALSE(view.m_lines.empty());
  EXPECT_EQ("error The report could not be written: " + m_report + ": No such file or directory",
            view.m_lines.back());
  EXPECT_EQ("alpha", read_file(m_target + "/a.tpl"));
}

TEST_F(FleetFlowTest, RootIsRefusedAnotherUsersTreeBeforeTheKitIsUnpacked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  const std::string other = m_dir.sub("other");
  mkdir(other.c_str(), 0755);
  ASSERT_EQ(0, chown(other.c_str(), 54321, 54321));
  for (bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun ? "dry run" : "installation");
    const Tree before = snapshot(m_dir.path());
    LinesView view;
    const std::string json = run(view, dryRun, kExitFailed, other + "/templates");
    Tree after = snapshot(m_dir.path());
    after.erase("out/report.json");
    EXPECT_EQ("", tree_diff(before, after));
    ASSERT_EQ(1u, view.m_lines.size());
    EXPECT_EQ("error " + other +
                  " belongs to the user 54321. As root, the installation does "
                  "not write into another user's files: run it as 54321.",
              view.m_lines[0]);
    expect_has(json, {"\"outcome\": \"refused\"", "\"exit_status\": 1",
                      dryRun ? "\"dry_run\": true" : "\"dry_run\": false",
                      "\"error\": {\"code\": 5, \"message\": \"" + other + " belongs"});
    remove_tree(m_report);
  }

  // The directory the launcher's file names first is refused the same way,
  // before any directory of the list is probed for writing.
  ASSERT_EQ(0, system(("mkdir -p '" + narrow_lib(get_local_config_file_dir()) + "'").c_str()));
  write_file(narrow_lib(get_local_config_file_path()),
             "ConfigurationTemplatesLocation=" + other + "/templates\n");
  const Tree before = snapshot(m_dir.path());
  LinesView view;
  FlowSettings settings;
  settings.silent = true;
  settings.kitPath = widen_lib(m_kit);
  {
    WizardFlow flow(view, settings);
    flow.run();
    EXPECT_EQ(kExitFailed, flow.exitStatus());
    EXPECT_EQ(kInitRefused, flow.initOutcome());
  }
  EXPECT_EQ("", tree_diff(before, snapshot(m_dir.path())));
  ASSERT_EQ(1u, view.m_lines.size());
  EXPECT_EQ(0u, view.m_lines[0].find("error " + other + " belongs to the user 54321."))
      << view.m_lines[0];
}

// A launcher file that cannot be written is no success: the files stay
// installed, the closing line says that the launcher does not know the
// directory, why and what to do, the report and the log say so, and the exit
// status is 7. Once the cause is gone, the next run records it.
TEST_F(FleetFlowTest, AFailedRecordingIsNoSuccessAndTheNextRunRecordsIt) {
  ScopedEnv state("XDG_STATE_HOME", m_dir.sub("state").c_str());
  const std::string launcher = m_dir.sub("home/.Vorn/vornstart/vornstart.cfg");
  ASSERT_EQ(0, system(("mkdir -p '" + launcher + "'").c_str()));  // a directory in its place
  LinesView view;
  std::string json = run(view, false, kExitNotRecorded);
  EXPECT_EQ("alpha", read_file(m_target + "/a.tpl")) << "the files stay installed";
  const std::string why =
      narrow_lib(fill_in_text(LoadResString("IDS_NOT_RECORDED"),
                              {widen_lib(launcher), reason_text(EISDIR), widen_lib(m_target)}));
  EXPECT_EQ(0u, view.m_outcome.find(narrow_lib(LoadResString("IDS_SUCCESS_FINISH")) + "\n" + why))
      << view.m_outcome;
  expect_has(json, {"\"outcome\": \"installed\"", "\"exit_status\": 7",
                    "\"launcher\": {\"recorded\": false, \"file\": \"" + launcher + "\""});
  const size_t logAt = json.find("\"log\": \"");
  ASSERT_NE(std::string::npos, logAt) << json;
  const std::string logPath = json.substr(logAt + 8, json.find('"', logAt + 8) - logAt - 8);
  const std::string log = read_file(logPath);
  EXPECT_NE(std::string::npos, log.find("launcher file not written: " + launcher + ": ")) << log;
  EXPECT_NE(std::string::npos,
            log.find("outcome: installed, but the launcher file does not record the directory"))
      << log;

  ASSERT_EQ(0, rmdir(launcher.c_str()));
  LinesView again;
  json = run(again, false, kExitInstalled);
  expect_has(json, {"\"launcher\": {\"recorded\": true, \"file\": null, \"message\": null}"});
  EXPECT_EQ("ConfigurationTemplatesLocation=" + m_target + "\n", read_file(launcher));
}

// A run with nothing to change leaves the launcher file alone (same inode,
// same modification time); the run's log is still written.
TEST_F(FleetFlowTest, AnUnchangedRunLeavesTheLauncherFileAlone) {
  ScopedEnv state("XDG_STATE_HOME", m_dir.sub("state").c_str());
  const std::string launcher = m_dir.sub("home/.Vorn/vornstart/vornstart.cfg");
  LinesView first;
  run(first, false, kExitInstalled);
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, launcher.c_str(), old, 0));
  struct stat before;
  ASSERT_EQ(0, stat(launcher.c_str(), &before));
  LinesView second;
  const std::string json = run(second, false, kExitInstalled);
  struct stat after;
  ASSERT_EQ(0, stat(launcher.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtime, after.st_mtime);
  expect_has(json, {"\"changed\": false", "\"log\": \"" + m_dir.sub("state/vornsetup/logs/")});
}

// A state directory the run refuses says which and why; a failure there
// names the state directory, not a template file; the log's error line
// names the path.
TEST_F(FleetFlowTest, ARefusedStateDirectorySaysWhichAndWhy) {
  ScopedEnv state("XDG_STATE_HOME", m_dir.sub("state").c_str());
  const std::string folder = m_dir.sub("state/vornsetup");
  ASSERT_EQ(0, system(("mkdir -p '" + folder + "'").c_str()));
  ASSERT_EQ(0, chmod(folder.c_str(), 0777));
  LinesView view;
  const std::string json = run(view, false, kExitFailed);
  const std::string why = narrow_lib(fill_in_text(
      LoadResString("IDS_STATE_DIR_REFUSED"),
      {widen_lib(folder), fill_in_text(LoadResString("IDS_STATE_DIR_MODE"), {u"0777"})}));
  bool said = false;
  for (const std::string& line : view.m_lines) said = said || line.find(why) != std::string::npos;
  EXPECT_TRUE(said) << why;
  EXPECT_FALSE(path_exists(m_target + "/a.tpl"));
  const size_t logAt = json.find("\"log\": \"");
  ASSERT_NE(std::string::npos, logAt) << json;
  const std::string logPath = json.substr(logAt + 8, json.find('"', logAt + 8) - logAt - 8);
  EXPECT_NE(std::string::npos, read_file(logPath).find("failed with error 3 at " + folder + "/"))
      << read_file(logPath);
}

// A state directory that fills up during an update (its own small file
// system, so each kept version is a copy): the message names the state
// directory's part that failed and the system's reason, not the template
// file the run was at; the update is undone.
TEST_F(FleetFlowTest, AFullStateDirectoryIsNamedWithItsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const std::string state = m_dir.sub("state");
  ASSERT_EQ(0, mkdir(state.c_str(), 0700));
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", state.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "no private mount here";
  }
  ScopedEnv stateEnv("XDG_STATE_HOME", state.c_str());
  const std::string big(600 * 1024, 'o');
  write_kit(m_kit, {{"en", "Forms", "Vorn", ""}}, {{"a.tpl", "new alpha", kKitTime}});
  ASSERT_EQ(0, mkdir(m_target.c_str(), 0755));
  write_file(m_target + "/a.tpl", big);
  struct timespec old[2] = {{kKitTime - 1000, 0}, {kKitTime - 1000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (m_target + "/a.tpl").c_str(), old, 0));
  LinesView view;
  run(view, false, kExitFailed);
  EXPECT_TRUE(read_file(m_target + "/a.tpl") == big) << "undone";
  std::string error;
  for (const std::string& line : view.m_lines) {
    if (line.rfind("error ", 0) == 0) error = line;
  }
  const std::string failed = narrow_lib(LoadResString("IDS_STATE_DIR_FAILED"));
  EXPECT_NE(std::string::npos,
            error.find(failed.substr(0, failed.find("%1")) + state + "/vornsetup/qxstp"))
      << error;
  EXPECT_NE(std::string::npos, error.find(narrow_lib(reason_text(ENOSPC)))) << error;
  EXPECT_EQ(std::string::npos, error.find(m_target + "/a.tpl")) << "an innocent template file";
  umount2(state.c_str(), MNT_DETACH);
}

// ---------------------------------------------------------------- the kit's digest

// Every single bit of the container flipped, with the published digest beside
// it: each run is refused with status 2 and the mismatch message naming both
// files, and nothing of the user's changes, whatever the flipped stream
// would have inflated to (most flips still inflate, to other bytes).
TEST_F(FleetFlowTest, EveryFlippedBitOfAKitWithItsDigestIsRefusedAndChangesNothing) {
  const std::string container = read_file(m_kit);
  ASSERT_LT(container.size(), 400u) << "a small kit keeps the loop quick";
  write_digest_of(container);
  // An older version installed, so that a run that got through would show.
  mkdir(m_target.c_str(), 0755);
  write_file(m_target + "/a.tpl", "older alpha");
  const struct timeval old[2] = {{kKitTime - 86400, 0}, {kKitTime - 86400, 0}};
  ASSERT_EQ(0, utimes((m_target + "/a.tpl").c_str(), old));
  const std::string mismatch =
      "error " + narrow_lib(fill_in_text(LoadResString("IDS_ERROR_DIGEST_MISMATCH"),
                                         {widen_lib(m_kit), widen_lib(m_kit + ".sha256")}));
  m_report.clear();
  const Tree before = snapshot(m_dir.sub("home"));
  for (size_t bit = 0; bit < 8 * container.size(); ++bit) {
    std::string flipped = container;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    write_file(m_kit, flipped);
    const std::string what =
        "bit " + std::to_string(bit % 8) + " of byte " + std::to_string(bit / 8);
    for (bool dryRun : {false, true}) {
      SCOPED_TRACE(what + (dryRun ? ", dry run" : ""));
      LinesView view;
      run(view, dryRun, kExitKitUnusable);
      EXPECT_EQ(std::vector<std::string>{mismatch}, view.m_lines);
    }
    EXPECT_EQ("", tree_diff(before, snapshot(m_dir.sub("home")))) << what;
    EXPECT_TRUE(list_names(m_dir.sub("tmp")).empty()) << what;
    if (HasFailure()) break;
  }
  // The published kit itself installs.
  write_file(m_kit, container);
  LinesView view;
  run(view, false, kExitInstalled);
  EXPECT_EQ("alpha", read_file(m_target + "/a.tpl"));
}

// A kit cut at any byte, with no digest beside it, is a damaged kit at open:
// also when every file is installed already, so that nothing would have
// been copied, and in a dry run.
TEST_F(FleetFlowTest, EveryCutOfAKitIsADamagedKitAtOpen) {
  const std::string container = read_file(m_kit);
  {
    LinesView view;
    run(view, false, kExitInstalled);  // every file in place: nothing left to copy
  }
  const Tree before = snapshot(m_dir.sub("home"));
  const std::string damaged = "error " + narrow_lib(LoadResString("IDS_ERROR_DAMAGEDSOURCE"));
  for (size_t n = 0; n < container.size(); ++n) {
    write_file(m_kit, container.substr(0, n));
    for (bool dryRun : {false, true}) {
      SCOPED_TRACE("cut at " + std::to_string(n) + (dryRun ? ", dry run" : ""));
      LinesView view;
      const std::string json = run(view, dryRun, kExitKitUnusable);
      EXPECT_EQ(std::vector<std::string>{damaged}, view.m_lines);
      expect_has(json, {"\"outcome\": \"kit-damaged\"", "\"code\": 13"});
    }
    EXPECT_EQ("", tree_diff(before, snapshot(m_dir.sub("home")))) << n;
    if (HasFailure()) break;
  }
  // Bytes after the end of the stream are no damage.
  write_file(m_kit, container + "appended");
  LinesView view;
  run(view, true, kExitInstalled);
}

TEST_F(FleetFlowTest, TheReportAndTheLogTellTheKitsSha256AndWhetherADigestWasChecked) {
  const std::string container = read_file(m_kit);
  Sha256 hash;
  hash.update(container.data(), container.size());
  const std::string hex = digest_hex(hash.finish());
  auto log_of = [](const std::string& json) {
    const size_t at = json.find("\"log\": \"");
    if (at == std::string::npos) return std::string("(no log)");
    return json.substr(at + 8, json.find('"', at + 8) - at - 8);
  };

  LinesView unchecked;
  std::string json = run(unchecked, false, kExitInstalled);
  expect_has(json,
             {"\"sha256\": \"" + hex + "\"", "\"digest_file\": null", "\"digest_checked\": false"});
  std::string log = log_of(json);
  expect_has(read_file(log), {"kit sha256: " + hex + "\n", "kit digest: none\n"});
  remove_tree(log);  // a second run in the same second takes the same name

  write_digest_of(container);
  LinesView checked;
  json = run(checked, false, kExitInstalled);
  expect_has(json, {"\"sha256\": \"" + hex + "\"", "\"digest_file\": \"" + m_kit + ".sha256\"",
                    "\"digest_checked\": true"});
  expect_has(read_file(log_of(json)),
             {"kit sha256: " + hex + "\n", "kit digest: matched " + m_kit + ".sha256\n"});
  // The closing line says nothing of a digest that matched.
  ASSERT_FALSE(checked.m_lines.empty());
  EXPECT_EQ(std::string::npos, checked.m_lines.back().find("sha256")) << checked.m_lines.back();
}

TEST_F(FleetFlowTest, RequireDigestRefusesAKitWithoutOneAndInstallsOneWithIt) {
  m_requireDigest = true;
  const Tree before = snapshot(m_dir.sub("home"));
  for (bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun ? "dry run" : "installation");
    LinesView view;
    const std::string json = run(view, dryRun, kExitKitUnusable);
    EXPECT_EQ(
        std::vector<std::string>{
            "error " + narrow_lib(fill_in_text(LoadResString("IDS_ERROR_DIGEST_REQUIRED"),
                                               {widen_lib(m_kit), widen_lib(m_kit + ".sha256")}))},
        view.m_lines);
    expect_has(json, {"\"outcome\": \"digest-missing\"", "\"exit_status\": 2",
                      "\"digest_checked\": false", "\"error\": {\"code\": 2,"});
    EXPECT_EQ("", tree_diff(before, snapshot(m_dir.sub("home"))));
  }
  write_digest_of(read_file(m_kit));
  LinesView view;
  const std::string json = run(view, false, kExitInstalled);
  expect_has(json,
             {"\"outcome\": \"installed\"", "\"digest_checked\": true", "\"data\": \"streamed\""});
  EXPECT_EQ("alpha", read_file(m_target + "/a.tpl"));
}

// A digest file that is there but says nothing usable is no digest to skip:
// the kit is refused as damaged, naming both files, before it is unpacked.
TEST_F(FleetFlowTest, ADigestFileThatCannotBeReadOrParsedRefusesTheKit) {
  const std::string container = read_file(m_kit);
  Sha256 hash;
  hash.update(container.data(), container.size());
  const std::string hex = digest_hex(hash.finish());
  const std::string refusal =
      "error " + narrow_lib(fill_in_text(LoadResString("IDS_ERROR_DIGEST_UNREADABLE"),
                                         {widen_lib(m_kit), widen_lib(m_kit + ".sha256")}));
  struct Case {
    std::string text;  // empty: a directory in its place
    uint32_t code;
    const char* note;
  };
  const Case cases[] = {
      {hex + "  other.efd\n", 13, "the wrong name inside"},
      {hex + "  vornx8.efd\ngarbage\n", 13, "trailing garbage"},
      {hex.substr(2) + "  vornx8.efd\n", 13, "a short digest"},
      {"", 13, "a directory"},
  };
  const Tree before = snapshot(m_dir.sub("home"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    remove_tree(m_kit + ".sha256");
    if (c.text.empty()) {
      mkdir((m_kit + ".sha256").c_str(), 0755);
    } else {
      write_file(m_kit + ".sha256", c.text);
    }
    LinesView view;
    const std::string json = run(view, false, kExitKitUnusable);
    EXPECT_EQ(std::vector<std::string>{refusal}, view.m_lines);
    expect_has(json, {"\"outcome\": \"kit-damaged\"",
                      "\"error\": {\"code\": " + std::to_string(c.code) + ","});
    EXPECT_EQ("", tree_diff(before, snapshot(m_dir.sub("home"))));
  }
  // Upper-case hex, CRLF and no final line feed are what sha256sum takes too.
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  remove_tree(m_kit + ".sha256");
  write_file(m_kit + ".sha256", upper + "  vornx8.efd\r\n");
  LinesView view;
  run(view, false, kExitInstalled);
}

// ---------------------------------------------------------------- the digest's signature

class SignedKitFlowTest : public WithGpgKeys<FleetFlowTest> {
 protected:
  void SetUp() override {
    WithGpgKeys::SetUp();
    if (HasFatalFailure()) return;
    m_digest = m_kit + ".sha256";
    m_signature = m_digest + ".asc";
    write_digest_of(read_file(m_kit));
    // One keyring of three trusted keys: the author's, an expired and a
    // revoked one; the stranger's is in none.
    m_keyring = m_dir.sub("trusted.gpg");
    write_file(m_keyring, s_keys->keyring(GpgKeys::kAuthor) + s_keys->keyring(GpgKeys::kExpired) +
                              s_keys->keyring(GpgKeys::kRevoked));
  }

  // The signature of the digest file as it is now, by `key`.
  void sign(GpgKeys::Key key, const std::string& extra = "") {
    write_file(m_signature, s_keys->sign(key, read_file(m_digest), extra));
  }

  // The key as the messages name it: fingerprint and user id.
  static std::string key_text(GpgKeys::Key key) {
    return s_keys->fingerprint(key) + " (" + GpgKeys::user_id(key) + ")";
  }

  std::string message(const char* key, const std::string& third) const {
    return "error " +
           narrow_lib(fill_in_text(LoadResString(key),
                                   {widen_lib(m_kit), widen_lib(m_signature), widen_lib(third)}));
  }

  std::string m_digest, m_signature;
};

std::string log_of(const std::string& json) {
  const size_t at = json.find("\"log\": \"");
  if (at == std::string::npos) return std::string("(no log)");
  return json.substr(at + 8, json.find('"', at + 8) - at - 8);
}

TEST_F(SignedKitFlowTest, AGoodSignatureByATrustedKeyInstallsAndTheReportAndTheLogSaySo) {
  sign(GpgKeys::kAuthor);
  const std::string signature = "\"signature\": {\"file\": \"" + m_signature +
                                "\", \"checked\": true, \"good\": true, \"fingerprint\": \"" +
                                s_keys->fingerprint(GpgKeys::kAuthor) + "\", \"user_id\": \"" +
                                GpgKeys::user_id(GpgKeys::kAuthor) + "\", \"keyrings\": [\"" +
                                m_keyring + "\"]}\n";
  LinesView dry;
  expect_has(run(dry, true, kExitWouldChange), {"\"outcome\": \"planned\"", signature});
  LinesView view;
  const std::string json = run(view, false, kExitInstalled);
  expect_has(json, {"\"outcome\": \"installed\"", "\"digest_checked\": true", signature});
  EXPECT_EQ("alpha", read_file(m_target + "/a.tpl"));
  expect_has(read_file(log_of(json)),
             {"kit digest: matched " + m_digest + "\n",
              "kit signature: good " + m_signature + ", key " + key_text(GpgKeys::kAuthor) + "\n"});
}

// Every way a signature can fail to vouch for the kit: its own message
// (the kit, the signature, the key or the reason), its own outcome, status
// 2, in a dry run too, and nothing touched. Without --require-signature:
// a signature that is there is always checked.
TEST_F(SignedKitFlowTest, EachSignatureThatDoesNotVouchIsRefusedWithItsOwnMessageAndOutcome) {
  const std::string digest = read_file(m_digest);
  const std::string places = narrow_lib(LoadResString("IDS_SIGNATURE_KEYRINGS")) + " " + m_keyring;
  struct Case {
    std::function<void()> make;
    const char* outcome;
    const char* text;
    std::string third;  // the message's %3
    uint32_t code;
    std::string after;  // more lines of the message
    const char* note;
  };
  const Case kCases[] = {
      {[&] {
         sign(GpgKeys::kAuthor);
         // One byte changed after signing: still the kit's digest (hex of
         // either case), but not what was signed.
         std::string changed = digest;
         changed[0] = static_cast<char>(toupper(changed[0] == '0' ? 'a' : changed[0]));
         if (changed == digest) changed[0] = 'A';
         write_file(m_digest, changed);
       },
       "signature-bad", "IDS_ERROR_SIGNATURE_BAD", key_text(GpgKeys::kAuthor), 577, "",
       "the digest changed after signing"},
      {[&] { write_file(m_signature, s_keys->sign(GpgKeys::kAuthor, "another file\n")); },
       "signature-bad", "IDS_ERROR_SIGNATURE_BAD", key_text(GpgKeys::kAuthor), 577, "",
       "a signature of another file"},
      {[&] { sign(GpgKeys::kStranger); }, "signature-unknown-key",
       "IDS_ERROR_SIGNATURE_UNKNOWN_KEY", s_keys->fingerprint(GpgKeys::kStranger), 577,
       "\n" + places, "a key nobody trusts"},
      {[&] { sign(GpgKeys::kExpired); }, "signature-expired", "IDS_ERROR_SIGNATURE_EXPIRED",
       key_text(GpgKeys::kExpired), 577, "", "an expired key"},
      {[&] { sign(GpgKeys::kRevoked); }, "signature-revoked", "IDS_ERROR_SIGNATURE_REVOKED",
       key_text(GpgKeys::kRevoked), 577, "", "a revoked key"},
      {[&] { write_file(m_signature, "not a signature at all\n"); }, "signature-invalid",
       "IDS_ERROR_SIGNATURE_INVALID", "", 577, "", "garbage"},
      {[&] { write_file(m_signature, ""); }, "signature-invalid", "IDS_ERROR_SIGNATURE_INVALID", "",
       577, "", "empty"},
      {[&] { sign(GpgKeys::kAuthor, "--clearsign"); }, "signature-invalid",
       "IDS_ERROR_SIGNATURE_INVALID", "", 577, "", "a signed message, not a detached signature"},
      {[&] { write_file(m_signature, std::string(kSignatureFileLimit + 1, '-')); },
       "signature-unreadable", "IDS_ERROR_SIGNATURE_UNREADABLE",
       narrow_lib(fill_in_text(LoadResString("IDS_SIGNATURE_TOO_LARGE"), {u"65536"})), 13, "",
       "huge"},
      {[&] { ASSERT_EQ(0, mkfifo(m_signature.c_str(), 0600)); }, "signature-unreadable",
       "IDS_ERROR_SIGNATURE_UNREADABLE", narrow_lib(LoadResString("IDS_SIGNATURE_NOT_REGULAR")), 13,
       "", "a FIFO, not waited for"},
      {[&] {
         write_file(m_dir.sub("good.asc"), s_keys->sign(GpgKeys::kAuthor, digest));
         ASSERT_EQ(0, symlink(m_dir.sub("good.asc").c_str(), m_signature.c_str()));
       },
       "signature-unreadable", "IDS_ERROR_SIGNATURE_UNREADABLE",
       narrow_lib(LoadResString("IDS_SIGNATURE_LINK")), 13, "", "a link, even to a good signature"},
      {[&] {
         sign(GpgKeys::kAuthor);
         remove_tree(m_digest);
       },
       "digest-missing", "IDS_ERROR_SIGNED_DIGEST_MISSING", m_digest, 2, "",
       "a signature without the digest it signs"},
  };
  const Tree before = snapshot(m_dir.sub("home"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    remove_tree(m_signature);
    write_file(m_digest, digest);
    c.make();
    for (bool dryRun : {false, true}) {
      SCOPED_TRACE(dryRun ? "dry run" : "installation");
      LinesView view;
      const std::string json = run(view, dryRun, kExitKitUnusable);
      EXPECT_EQ(std::vector<std::string>{message(c.text, c.third) + c.after}, view.m_lines);
      expect_has(json, {std::string("\"outcome\": \"") + c.outcome + "\"", "\"exit_status\": 2",
                        "\"error\": {\"code\": " + std::to_string(c.code) + ",",
                        "\"signature\": {\"file\": \"" + m_signature + "\""});
      EXPECT_EQ("", tree_diff(before, snapshot(m_dir.sub("home"))));
      EXPECT_TRUE(list_names(m_dir.sub("tmp")).empty());
    }
  }
  // What gpgv judged is reported with the key; what it never saw is not.
  remove_tree(m_signature);
  write_file(m_digest, digest);
  sign(GpgKeys::kRevoked);
  LinesView view;
  expect_has(run(view, false, kExitKitUnusable),
             {"\"checked\": true, \"good\": false, \"fingerprint\": \"" +
              s_keys->fingerprint(GpgKeys::kRevoked) + "\""});
  remove_tree(m_signature);
  ASSERT_EQ(0, mkfifo(m_signature.c_str(), 0600));
  expect_has(run(view, false, kExitKitUnusable),
             {"\"checked\": false, \"good\": false, \"fingerprint\": null, \"user_id\": null, "
              "\"keyrings\": []}"});
}

TEST_F(SignedKitFlowTest, ASignatureIsRequiredByTheOptionOrTheMachineAndNeededByNoOneElse) {
  const std::string required = message("IDS_ERROR_SIGNATURE_REQUIRED", g_trustPlaces.m_config);
  const Tree before = snapshot(m_dir.sub("home"));
  // No signature and no requirement: installed as before, unchecked.
  {
    LinesView view;
    expect_has(run(view, true, kExitWouldChange), {"\"signature\": null\n"});
  }
  m_requireSignature = true;
  for (bool dryRun : {false, true}) {
    LinesView view;
    const std::string json = run(view, dryRun, kExitKitUnusable);
    EXPECT_EQ(std::vector<std::string>{required}, view.m_lines);
    expect_has(json, {"\"outcome\": \"signature-missing\"", "\"error\": {\"code\": 2,"});
  }
  m_requireSignature = false;
  // The machine's configuration: what it says, and a requirement when it
  // cannot be understood.
  m_machineConfig = m_dir.sub("vornsetup.conf");
  struct Case {
    const char* text;
    int want;
  };
  const Case kCases[] = {
      {"RequireSignature=yes\n", kExitKitUnusable},
      {"# the fleet's kits are signed\nRequireSignature = true\n", kExitKitUnusable},
      {"RequireSignature=maybe\n", kExitKitUnusable},
      {"RequireSignature=no\n", kExitWouldChange},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    write_file(m_machineConfig, c.text);
    LinesView view;
    run(view, true, c.want);
  }
  EXPECT_EQ("", tree_diff(before, snapshot(m_dir.sub("home"))));
  // Required on both counts, and a good signature: installed.
  write_file(m_machineConfig, "RequireSignature=yes\n");
  m_requireSignature = true;
  sign(GpgKeys::kAuthor);
  LinesView view;
  expect_has(run(view, false, kExitInstalled), {"\"good\": true"});
  EXPECT_EQ("alpha", read_file(m_target + "/a.tpl"));
}

// Without --keyring: the machine's trusted keys (root's files only: another
// user's keyring there vouches for nothing), and the user's own, unless the
// user is root: whoever set root's HOME must not choose whose kits root
// installs.
TEST_F(SignedKitFlowTest, TheMachinesKeysAndTheUsersOwnAreTrustedRootTrustsTheMachinesOnly) {
  m_keyring.clear();
  const std::string machine = m_dir.sub("etc-trusted.gpg.d");
  const std::string config = m_dir.sub("config");
  const std::string own = config + "/vornsetup/trusted.gpg.d";
  for (const std::string& d : {machine, config, config + "/vornsetup", own}) {
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
  }
  write_file(machine + "/author.gpg", s_keys->keyring(GpgKeys::kAuthor));
  write_file(own + "/stranger.gpg", s_keys->keyring(GpgKeys::kStranger));
  for (const std::string& f : {machine + "/author.gpg", own + "/stranger.gpg"}) {
    chmod(f.c_str(), 0644);
  }
  const TrustPlaces saved = g_trustPlaces;
  g_trustPlaces.m_keyrings = machine.c_str();
  ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());

  // The keyring in the machine's directory is root's when root runs this
  // test, this user's otherwise.
  const bool root = geteuid() == 0;
  const std::string places = narrow_lib(LoadResString("IDS_SIGNATURE_KEYRINGS")) + " " + machine +
                             "/" + (root ? "" : ", " + own + "/");
  struct Case {
    GpgKeys::Key by;
    bool trusted;
  };
  const Case kCases[] = {{GpgKeys::kAuthor, root}, {GpgKeys::kStranger, !root}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(GpgKeys::user_id(c.by));
    sign(c.by);
    LinesView view;
    run(view, true, c.trusted ? kExitWouldChange : kExitKitUnusable);
    if (!c.trusted) {
      EXPECT_EQ(std::vector<std::string>{message("IDS_ERROR_SIGNATURE_UNKNOWN_KEY",
                                                 s_keys->fingerprint(c.by)) +
                                         "\n" + places},
                view.m_lines);
    }
  }
  g_trustPlaces = saved;
}

}  // namespace

namespace {

// An interrupted installation whose journal names paths the installer does
// not act on: the start says which journal, which directory and what to do,
// leaves journal and backup as they are, and the installation into that
// directory is refused with the same words; the report and the run's log
// say so.
TEST_F(FleetFlowTest, AJournalThatCannotBeActedOnIsNamedAndKeepsItsDirectoryAsItIs) {
  ScopedEnv state("XDG_STATE_HOME", m_dir.sub("state").c_str());
  const std::string folder = m_dir.sub("state/vornsetup");
  const std::string backup = folder + "/qxstp0/";
  ASSERT_EQ(0u, make_journal_folder(widen_lib(folder + "/")));
  ASSERT_EQ(0, mkdir(backup.c_str(), 0700));
  ASSERT_EQ(0, mkdir((backup + "files").c_str(), 0700));
  write_file(backup + "files/a.tpl", "old alpha");
  ASSERT_EQ(0, mkdir(m_target.c_str(), 0755));
  write_file(m_target + "/a.tpl", "half-installed alpha");
  const std::string journal =
      encode_header(JournalHeader{m_target + "/", "Tok3n"}) +
      encode_record({JournalRecord::kReplaced, 0, m_target + "/a.tpl"}) +
      encode_record({JournalRecord::kNewFile, 1, m_target + "/../elsewhere.tpl"});
  write_file(backup + "journal", journal);
  const std::string said = narrow_lib(
      fill_in_text(LoadResString("IDS_RECOVERY_REFUSED"),
                   {widen_lib(m_target), widen_lib(backup + "journal"), widen_lib(backup)}));

  // The dry run says the same, and that the installation would not start.
  LinesView dry;
  const std::string plan = run(dry, true, kExitFailed);
  EXPECT_NE(dry.m_lines.end(), std::find(dry.m_lines.begin(), dry.m_lines.end(), said));
  expect_has(plan, {"\"result\": \"kept\"", "\"code\": 32"});
  EXPECT_EQ(journal, read_file(backup + "journal"));

  LinesView view;
  const std::string json = run(view, false, kExitFailed);
  int times = 0;
  // The start's message also names the recovery's log on a line of its own.
  for (const std::string& line : view.m_lines) {
    times += line == "error " + said || line.rfind("error " + said + "\n", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(2, times) << "at the start, and as the reason the installation did not start";
  EXPECT_EQ(journal, read_file(backup + "journal"));
  EXPECT_EQ("old alpha", read_file(backup + "files/a.tpl"));
  EXPECT_EQ("half-installed alpha", read_file(m_target + "/a.tpl"));
  EXPECT_FALSE(path_exists(m_target + "/sub"));
  expect_has(json, {"\"result\": \"kept\"", "\"backup\": \"" + backup + "\"", "\"code\": 32"});
  const size_t logAt = json.find("\"log\": \"");
  ASSERT_NE(std::string::npos, logAt) << json;
  const std::string log = read_file(json.substr(logAt + 8, json.find('"', logAt + 8) - logAt - 8));
  EXPECT_NE(std::string::npos, log.find("journal that cannot be acted on, left as it was: " +
                                        backup + "journal (" + m_target + ")"))
      << log;
  EXPECT_NE(std::string::npos, log.find("refused for the journal that stands in: " + backup))
      << log;
}

}  // namespace

namespace {

// The template directory, however it is spelled, is one directory from the
// start: ".." after a level that does not exist, "." and a link are
// resolved before anything is written, nothing is made outside it (no "nx"
// for "nx/.."), and the dry run, the installation, its report, its log and
// the launcher's file all name it in one spelling.
TEST_F(FleetFlowTest, EverySpellingOfTheTemplateDirectoryIsOneDirectoryInOneSpelling) {
  ScopedEnv state("XDG_STATE_HOME", m_dir.sub("state").c_str());
  ASSERT_EQ(0, symlink(m_dir.sub("home").c_str(), m_dir.sub("alias").c_str()));
  const std::string launcher = m_dir.sub("home/.Vorn/vornstart/vornstart.cfg");
  for (const std::string& spelling :
       {m_dir.sub("home/nx/../templates"), m_dir.sub("home/./nx/ny/../../templates/"),
        m_dir.sub("alias/templates"), m_dir.sub("home/templates/sub/..")}) {
    SCOPED_TRACE(spelling);
    ASSERT_EQ(0, system(("rm -rf '" + m_target + "' '" + m_dir.sub("home/.Vorn") + "'").c_str()));
    LinesView dry;
    std::string json = run(dry, true, kExitWouldChange, spelling);
    expect_has(json, {"\"template_directory\": \"" + m_target + "/\""});
    for (const std::string& line : dry.m_lines) {
      EXPECT_EQ(std::string::npos, line.find(spelling)) << line;
    }
    LinesView view;
    json = run(view, false, kExitInstalled, spelling);
    EXPECT_EQ("alpha", read_file(m_target + "/a.tpl"));
    EXPECT_FALSE(path_exists(m_dir.sub("home/nx"))) << "nothing made outside the directory";
    expect_has(json, {"\"template_directory\": \"" + m_target + "/\""});
    EXPECT_EQ("ConfigurationTemplatesLocation=" + m_target + "\n", read_file(launcher));
    const size_t logAt = json.find("\"log\": \"");
    ASSERT_NE(std::string::npos, logAt) << json;
    const std::string log =
        read_file(json.substr(logAt + 8, json.find('"', logAt + 8) - logAt - 8));
    const std::string shown = m_target + (spelling.back() == '/' ? "/" : "");
    EXPECT_NE(std::string::npos, log.find("template directory: " + shown + "\n")) << log;
    EXPECT_EQ(std::string::npos, log.find(spelling)) << log;
  }
}

}  // namespace

namespace {

// The template directory given as the installer's own state directory (or
// one inside it, or one holding it), with kit files named like its journals:
// refused before anything, in a dry run and a run alike; nothing is
// installed there and nothing of the state directory changes.
TEST_F(FleetFlowTest, TheStateDirectoryIsNoTemplateDirectory) {
  ScopedEnv state("XDG_STATE_HOME", m_dir.sub("state").c_str());
  const std::string folder = m_dir.sub("state/vornsetup");
  ASSERT_EQ(0u, make_journal_folder(widen_lib(folder + "/")));
  write_kit(m_kit, {{"en", "Forms", "Vorn", ""}},
            {{"qxstp0/journal", "VORNJRN2 not a journal", kKitTime},
             {"logs/run.log", "not a log", kKitTime}});
  for (const std::string& dir : {folder, folder + "/qxstp0", m_dir.sub("state")}) {
    for (bool dryRun : {true, false}) {
      SCOPED_TRACE(dir + (dryRun ? ", dry run" : ""));
      LinesView view;
      const std::string json = run(view, dryRun, kExitFailed, dir);
      const std::string said = narrow_lib(fill_in_text(
          LoadResString("IDS_ERROR_STATE_DIR_TEMPLATE"), {widen_lib(dir), widen_lib(folder)}));
      bool told = false;
      for (const std::string& line : view.m_lines) told = told || line == "error " + said;
      EXPECT_TRUE(told) << said;
      EXPECT_FALSE(path_exists(folder + "/qxstp0")) << json;
      EXPECT_FALSE(path_exists(folder + "/logs/run.log"));
      EXPECT_TRUE(list_names(folder, "qxstp").empty());
      expect_has(json, {"\"outcome\": \"refused\""});
    }
  }
}

}  // namespace
