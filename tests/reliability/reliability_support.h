// What the bad-input tests share: a scene (a private working directory with a
// kit, a template directory holding an older version of a kit file and an
// unrelated file, a directory beside it that nothing may touch, and a private
// TMPDIR and HOME), the wizard's sequence over the real kit reader, installer
// and launcher configuration without the window, and private mounts for full
// and read-only file systems. Tree snapshots come from tests/support/dir_tree.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/kit_writer.h"
#include "tests/support/dir_tree.h"
#include "tests/support/reference_inflate.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

// What the user ends up with, as the window would show it.
enum class Seen {
  kDamagedKit,    // "IDS_ERROR_DAMAGEDSOURCE" before any window: the kit did not open
  kInstallError,  // the published "IDS_INSTALL_ERROR" text in a box, then the error page
  kSuccess,       // the success page
};
const char* seen_name(Seen seen);

struct Outcome {
  Seen seen;
  uint32_t openCode = 0;       // the kit reader's open()
  uint32_t code = 0;           // the installer's final published code
  std::string message;         // and message
  int32_t progress = 0;        // and progress
  size_t files = 0;            // entries of the kit's file table
};

// Mounts of this process only: the first call moves the calling thread into a
// mount namespace of its own (so a test's mounts vanish with the process, even
// if it crashes) and says whether mounting works here at all (root with the
// right to mount, as in CI).
bool private_mounts_available();
// A tmpfs of `bytes` at dir (which must exist); read-only when asked. False
// when it cannot be had.
bool mount_tmpfs(const std::string& dir, uint64_t bytes, bool readOnly = false);
// Makes the mount at dir read-only (or writable again).
bool remount(const std::string& dir, bool readOnly);
void unmount(const std::string& dir);
// Puts an empty tmpfs over /tmp for this process, with the directory `keep`
// (which may lie in the old /tmp) still in its place; false when mounts are
// not available. The files the code under test leaves in /tmp are then all
// its own. Undone by private_tmp_end.
bool private_tmp_begin(const std::string& keep);
void private_tmp_end(const std::string& keep);

// Runs body as an ordinary user. Permissions bind everyone but root: as root
// (CI), the body runs in a child process that has become the unprivileged
// user "nobody" and owns `scene` meanwhile; the child's expectations come back
// through its exit status and its output.
void as_ordinary_user(const std::string& scene, const std::function<void()>& body);

// Caps the size of any file this process and its children write, while it
// lives (the signal for passing it is ignored, so writes fail with EFBIG).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  uint64_t m_oldCur;
  uint64_t m_oldMax;
  void (*m_oldHandler)(int);
};

// The standard kit of the scene: three files, one replacing an older version,
// one in an existing directory, one in a directory the run creates.
std::vector<KitFile> scene_files();
std::vector<KitDesc> scene_descriptions();
const int64_t kKitTime = 1262304000;  // 2010-01-01, all kit files
const int64_t kOldTime = 1104537600;  // 2005-01-01, the older installed version

class Scene : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The template directory's state before any run: t/a.txt (old version of a
  // kit file), t/keep.txt, t/docs/ (empty, existing).
  void fillTemplateDir(const std::string& dir);

  // Writes the container and runs what the wizard runs on it: open, install
  // into templateDir (given as the user would type it, "/" appended by the
  // shared state), the outcome as the user would see it. The reader is gone
  // (and its temporary file with it) when this returns.
  // m_betweenOpenAndInstall and m_afterInstall, when set, run around the
  // installer (the reader is open then).
  Outcome attempt(const std::string& container, const std::string& templateDir);
  Outcome attemptFiles(const std::vector<KitFile>& files, const std::string& templateDir);

  // Checks a failed attempt: the whole working directory is as `before`
  // (template directory, the untouched sibling, the kit), and the temporary
  // directory is empty.
  void expectUnchanged(const Tree& before, const std::string& what);
  // Checks a successful attempt: outside the template directory all is as in
  // `before`, and the template directory holds its old entries plus what the
  // files say (a later record of the same name wins).
  void expectInstalled(const Tree& before, const std::vector<KitFile>& files,
                       const std::string& templateDir, const std::string& what);
  void expectTmpEmpty(const std::string& what);
  // The scene's tree without the kit and without the (then empty) folder of
  // our own in the state directory; fails when that folder holds anything.
  Tree sceneWithoutStateFolder(const std::string& what);
  Tree sceneTree() const;

  std::string text(const char* key) const;
  void traceOutcome(const Outcome& outcome) const;

  TempDir m_dir;
  std::string m_tmp;       // TMPDIR
  std::string m_home;      // HOME
  std::string m_root;      // the template directory t
  std::string m_outside;   // a sibling directory nothing may touch
  std::string m_kitPath;   // vornx8.efd
  std::function<void()> m_betweenOpenAndInstall;
  std::function<void()> m_afterInstall;

 private:
  std::optional<ScopedEnv> m_tmpEnv;
  std::optional<ScopedEnv> m_homeEnv;
  std::optional<ScopedEnv> m_stateEnv;
};
