// The scene and the wizard's sequence of the bad-input tests; see the header.
#include "tests/reliability/reliability_support.h"

#include <grp.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/install_process_data.h"
#include "engine/installer.h"
#include "kit/install_data.h"
#include "resources/resources.h"

namespace {

const bool g_utf8 = use_utf8_locale();

void set_mtime(const std::string& path, int64_t seconds) {
  struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(0, utimes(path.c_str(), times)) << path;
}

}  // namespace

static const uid_t kNobody = 65534;

static void chown_tree(const std::string& root, uid_t uid, gid_t gid) {
  if (lchown(root.c_str(), uid, gid) != 0) return;
  struct stat st;
  if (lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    for (const std::string& name : list_names(root)) chown_tree(root + "/" + name, uid, gid);
  }
}

// Permissions bind everyone but root. As root (CI), the body runs in a child
// process that has become the unprivileged user "nobody" and owns the scene;
// its expectations come back through its exit status and its output.
void as_ordinary_user(const std::string& scene, const std::function<void()>& body) {
  if (geteuid() != 0) {
    body();
    return;
  }
  // "nobody" must be able to reach the scene: every directory above it
  // searchable by others (true for /tmp, not for a TMPDIR under /root).
  for (size_t slash = scene.find('/', 1); slash != std::string::npos;
       slash = scene.find('/', slash + 1)) {
    struct stat st;
    const std::string parent = scene.substr(0, slash);
    if (stat(parent.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) {
      GTEST_SKIP() << "an unprivileged user cannot reach " << scene << " (" << parent << ")";
    }
  }
  chown_tree(scene, kNobody, kNobody);
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    body();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  chown_tree(scene, 0, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged child died";
  ASSERT_NE(2, WEXITSTATUS(status)) << "could not become an unprivileged user";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the unprivileged child's expectations failed (above)";
}

const char* seen_name(Seen seen) {
  switch (seen) {
    case Seen::kDamagedKit:
      return "damaged kit box";
    case Seen::kInstallError:
      return "installation error box";
    case Seen::kSuccess:
      return "success page";
  }
  return "?";
}

bool private_mounts_available() {
  static int state = -1;
  if (state < 0) {
    state = 0;
    if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      state = 1;
    }
  }
  return state == 1;
}

bool mount_tmpfs(const std::string& dir, uint64_t bytes, bool readOnly) {
  if (!private_mounts_available()) return false;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  unsigned long flags = MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
  return mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

bool remount(const std::string& dir, bool readOnly) {
  unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
  return mount("tmpfs", dir.c_str(), "tmpfs", flags, nullptr) == 0;
}

void unmount(const std::string& dir) { umount2(dir.c_str(), MNT_DETACH); }

bool private_tmp_begin(const std::string& keep) {
  if (!private_mounts_available()) return false;
  const bool inside = keep.compare(0, 5, "/tmp/") == 0;
  int fd = inside ? open(keep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  if (inside && fd < 0) return false;
  bool ok = mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=1777") == 0;
  if (ok && inside) {
    // The old directory, reached through the descriptor opened before it was
    // covered, is bound to the same path in the new /tmp.
    const std::string from = "/proc/self/fd/" + std::to_string(fd);
    ok = mkdir(keep.c_str(), 0700) == 0 &&
         mount(from.c_str(), keep.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    if (!ok) umount2("/tmp", MNT_DETACH);
  }
  if (fd >= 0) close(fd);
  return ok;
}

void private_tmp_end(const std::string& keep) {
  if (keep.compare(0, 5, "/tmp/") == 0) umount2(keep.c_str(), MNT_DETACH);
  umount2("/tmp", MNT_DETACH);
}

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  m_oldCur = old.rlim_cur;
  m_oldMax = old.rlim_max;
  m_oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {static_cast<rlim_t>(bytes), old.rlim_max};
  setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  struct rlimit old = {static_cast<rlim_t>(m_oldCur), static_cast<rlim_t>(m_oldMax)};
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, m_oldHandler);
}

std::vector<KitFile> scene_files() {
  std::vector<KitFile> files(3);
  files[0].name = "a.txt";
  files[0].data = "alpha, the new version";
  files[1].name = "docs\\readme.htm";
  files[1].data = "<html>read me</html>\n";
  files[2].name = "sub/deep/c.txt";
  files[2].data = std::string(3000, 'c');
  for (KitFile& f : files) f.mtime = kKitTime;
  return files;
}

std::vector<KitDesc> scene_descriptions() {
  return {KitDesc{"en", "Product", "Vendor", "docs\\readme.htm"},
          KitDesc{"de", "Produkt", "Hersteller", "docs/readme.htm"}};
}

void Scene::SetUp() {
  m_tmp = m_dir.sub("tmp");
  m_home = m_dir.sub("home");
  m_root = m_dir.sub("t");
  m_outside = m_dir.sub("outside");
  m_kitPath = m_dir.sub("vornx8.efd");
  ASSERT_EQ(0, mkdir(m_tmp.c_str(), 0755));
  ASSERT_EQ(0, mkdir(m_home.c_str(), 0755));
  ASSERT_EQ(0, mkdir(m_outside.c_str(), 0755));
  write_file(m_outside + "/escape.txt", "this file must stay as it is");
  set_mtime(m_outside + "/escape.txt", kOldTime);
  ASSERT_EQ(0, mkdir(m_root.c_str(), 0755));
  fillTemplateDir(m_root);
  m_tmpEnv.emplace("TMPDIR", m_tmp.c_str());
  m_homeEnv.emplace("HOME", m_home.c_str());
  // Journals and backups go below HOME, never to the state directory of
  // whoever runs the tests.
  m_stateEnv.emplace("XDG_STATE_HOME", nullptr);
}

void Scene::TearDown() {
  m_stateEnv.reset();
  m_homeEnv.reset();
  m_tmpEnv.reset();
}

void Scene::fillTemplateDir(const std::string& dir) {
  write_file(dir + "/a.txt", "alpha, the old version");
  set_mtime(dir + "/a.txt", kOldTime);
  write_file(dir + "/keep.txt", "unrelated");
  set_mtime(dir + "/keep.txt", kOldTime);
  ASSERT_EQ(0, mkdir((dir + "/docs").c_str(), 0755));
}

std::string Scene::text(const char* key) const { return narrow_lib(LoadResString(key)); }

Outcome Scene::attempt(const std::string& container, const std::string& templateDir) {
  write_container(m_kitPath, container);
  Outcome outcome;
  KitReader reader;
  outcome.openCode = reader.open(widen_lib(m_kitPath));
  if (outcome.openCode != 0) {
    outcome.seen = Seen::kDamagedKit;
    traceOutcome(outcome);
    return outcome;
  }
  outcome.files = reader.m_files.size();
  InstallProcessData data;
  if (m_betweenOpenAndInstall) m_betweenOpenAndInstall();
  {
    Installer installer;
    installer.run(InstallJob{&reader, TemplateDir::absolute(widen_lib(templateDir)), {}}, data);
  }
  if (m_afterInstall) m_afterInstall();
  WideString message;
  data.getInstallState(outcome.code, message, outcome.progress);
  outcome.message = narrow_lib(message);
  outcome.seen = outcome.code == 0 ? Seen::kSuccess : Seen::kInstallError;
  traceOutcome(outcome);
  return outcome;
}

// With VORN_RELIABILITY_TRACE set, each attempt prints what it ended in: the
// figures of the table in docs/reliability.md come from such a run.
void Scene::traceOutcome(const Outcome& o) const {
  if (!getenv("VORN_RELIABILITY_TRACE")) return;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  fprintf(stderr, "outcome %s.%s: %s, open %u, published %u at %d\n",
          test ? test->test_suite_name() : "?", test ? test->name() : "?", seen_name(o.seen),
          o.openCode, o.code, o.progress);
}

Outcome Scene::attemptFiles(const std::vector<KitFile>& files, const std::string& templateDir) {
  return attempt(deflate_raw(build_unpacked_kit(scene_descriptions(), files)), templateDir);
}

void Scene::expectTmpEmpty(const std::string& what) {
  EXPECT_EQ(std::vector<std::string>(), list_names(m_tmp)) << what;
}

// The folder of our own in the state directory may stay, empty: no journal,
// backup or lock file outlives a run.
Tree Scene::sceneWithoutStateFolder(const std::string& what) {
  const std::string folder = m_home + "/.local/state/vornsetup";
  EXPECT_EQ(std::vector<std::string>(), list_names(folder)) << what << ": left in " << folder;
  return sceneTree();
}

Tree Scene::sceneTree() const {
  Tree tree = snapshot(m_dir.path());
  for (const char* ours : {"home/.local", "home/.local/state", "home/.local/state/vornsetup"}) {
    auto it = tree.find(ours);
    if (it != tree.end() && it->second.kind == 'd') tree.erase(it);
  }
  tree.erase("vornx8.efd");  // the kit under test changes from case to case
  return tree;
}

void Scene::expectUnchanged(const Tree& before, const std::string& what) {
  Tree after = sceneWithoutStateFolder(what);
  Tree want = before;
  want.erase("vornx8.efd");
  EXPECT_EQ("", tree_diff(want, after)) << what;
  expectTmpEmpty(what);
}

void Scene::expectInstalled(const Tree& before, const std::vector<KitFile>& files,
                            const std::string& templateDir, const std::string& what) {
  std::string dir = templateDir;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string rel = dir.compare(0, m_dir.path().size() + 1, m_dir.path() + "/") == 0
                        ? dir.substr(m_dir.path().size() + 1)
                        : dir;
  Tree want = before;
  want.erase("vornx8.efd");
  // A template directory that did not exist is created with its parents.
  for (size_t slash = rel.find('/'); ; slash = rel.find('/', slash + 1)) {
    const std::string parent = rel.substr(0, slash);
    if (!want.count(parent)) want[parent] = TreeEntry{'d', "", 0, 0};
    if (slash == std::string::npos) break;
  }
  for (const KitFile& f : files) {
    std::string name = f.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    while (!name.empty() && name[0] == '/') name.erase(0, 1);
    // The directories on the way, then the file (mode 0660 less the umask).
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      const std::string parent = rel + "/" + name.substr(0, slash);
      if (!want.count(parent)) want[parent] = TreeEntry{'d', "", 0, 0};
    }
    // A new file gets mode 0660 less the umask; a replaced one keeps the
    // permission bits of the version it replaces.
    const std::string path = rel + "/" + name;
    mode_t mask = umask(0);
    umask(mask);
    auto old = before.find(path);
    const unsigned mode = old != before.end() && old->second.kind == 'f'
                              ? old->second.mode & 01777
                              : 0660u & ~static_cast<unsigned>(mask);
    want[path] = TreeEntry{'f', f.data, f.mtime, mode};
  }
  Tree after = sceneWithoutStateFolder(what);
  // New directories take whatever mode mkdir gives them.
  for (auto& entry : want) {
    if (entry.second.kind == 'd' && entry.second.mode == 0) {
      auto got = after.find(entry.first);
      if (got != after.end()) entry.second.mode = got->second.mode;
    }
  }
  EXPECT_EQ("", tree_diff(want, after)) << what;
  expectTmpEmpty(what);
}
