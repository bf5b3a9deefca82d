// Times the recovery of an interrupted installation against the installation
// itself: a kit of COUNT small files (100 to a directory, every other one
// replacing an older file that stands) is installed once whole, timed; then
// twice more into the same starting tree by a child process that ends
// itself (as a kill would) once the run has placed every file: before the
// commit record (the recovery undoes the run) and after it (the recovery
// completes it: the journal goes, then the backup of the replaced files).
// Each time the next start's recovery is timed, and the tree checked.
//
// recovery_bench COUNT DIR (DIR must not exist; it is left for inspection)
// Prints: install_s undo_recovery_s complete_recovery_s
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/install_process_data.h"
#include "engine/installer.h"
#include "kit/install_data.h"
#include "kit/kit_writer.h"
#include "platform/file_system.h"
#include "platform/text_utils.h"
#include "rollback/recovery.h"

namespace {

const int64_t kOld = 1262304000;  // 2010: what stands is older than the kit
const int64_t kKit = 1577836800;  // 2020

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string dir_of(int i) { return "d" + std::to_string(i / 100); }
std::string name_of(int i) { return dir_of(i) + "/f" + std::to_string(i) + ".tpl"; }

// The tree a run starts from: the directories, and every other file in an
// older version.
bool make_start_tree(const std::string& root, int count) {
  if (mkdir(root.c_str(), 0755) != 0) return false;
  for (int i = 0; i < count; ++i) {
    if (i % 100 == 0 && mkdir((root + "/" + dir_of(i)).c_str(), 0755) != 0) return false;
    if (i % 2 != 0) continue;
    const std::string path = root + "/" + name_of(i);
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    fputs("old\n", f);
    fclose(f);
    const struct timespec times[2] = {{kOld, 0}, {kOld, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  return true;
}

// Whether the tree is the start tree (undone) or holds the kit (complete).
bool tree_is(const std::string& root, int count, bool installed) {
  for (int i = 0; i < count; ++i) {
    const std::string path = root + "/" + name_of(i);
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
      if (installed || i % 2 == 0) return false;
      continue;
    }
    char line[64] = "";
    if (!fgets(line, sizeof line, f)) line[0] = '\0';
    fclose(f);
    const std::string want = installed ? "template " + std::to_string(i) + "\n" : "old\n";
    if (!installed && i % 2 != 0) return false;
    if (want != line) return false;
  }
  return true;
}

// Where the child ends itself: at the first write of the journal once every
// file is placed (the commit record, or what precedes it), or at the
// journal's removal once committed.
enum Cut { kNoCut, kBeforeCommit, kAfterCommit };
Cut g_cut = kNoCut;
int g_count = 0;

class Counting : public InstallProcessData, public InstallEvents {
 public:
  void fileDone(FileOutcome, const WideString&) override { ++m_placed; }
  int m_placed = 0;
};
Counting* g_run = nullptr;

bool is_journal(const std::string& name) {
  return name.size() > 8 && name.compare(name.size() - 8, 8, "/journal") == 0;
}

void cut_there(const char* operation, const WideString* path, const WideString*, HANDLE handle) {
  const std::string op = operation;
  if (g_cut == kBeforeCommit && op == "WriteFile" && g_run->m_placed == g_count) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%ld", static_cast<long>(handle));
    const ssize_t n = readlink(link, target, sizeof target);
    if (n > 0 && is_journal(std::string(target, n))) _exit(FileSystem::kCrashExitStatus);
  }
  if (g_cut == kAfterCommit && op == "DeleteFile" && path != nullptr && is_journal(narrow_lib(*path))) {
    _exit(FileSystem::kCrashExitStatus);
  }
}

// One installation of the kit into root; 0 or the run's code.
uint32_t install(const std::string& kit, const std::string& root) {
  KitReader reader;
  reader.m_allowStream = true;
  if (reader.open(widen_lib(kit)) != 0) return 1;
  Counting data;
  g_run = &data;
  Installer installer;
  return installer.run(InstallJob{&reader, TemplateDir::absolute(widen_lib(root + "/")), {}}, data,
                       &data);
}

// The run cut at `cut` in a child, then the recovery here, timed: seconds,
// or -1 when the cut or the recovery went otherwise.
double cut_and_recover(const std::string& kit, const std::string& root, int count, Cut cut) {
  if (!make_start_tree(root, count)) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    g_cut = cut;
    g_count = count;
    FileSystem::SetOperationObserver(cut_there);
    install(kit, root);
    _exit(0);  // not cut: the bench is wrong about where the run goes
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != FileSystem::kCrashExitStatus) {
    fprintf(stderr, "recovery_bench: the run was not cut where it should be\n");
    return -1;
  }
  // What the killed run wrote reaches the disk before the clock starts, as
  // after a power cut, where nothing is left to write back.
  sync();
  const double start = now();
  const auto recovered = recover_abandoned_installations();
  const double took = now() - start;
  const bool undo = cut == kBeforeCommit;
  if ((undo && (recovered.size() != 1 || !recovered[0].undone)) || (!undo && !recovered.empty()) ||
      !tree_is(root, count, !undo)) {
    fprintf(stderr, "recovery_bench: the recovery left the tree otherwise\n");
    return -1;
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || atoi(argv[1]) <= 0) {
    fprintf(stderr, "usage: recovery_bench COUNT DIR\n");
    return 2;
  }
  ensure_process_locale();
  const int count = atoi(argv[1]);
  const std::string dir = argv[2];
  if (mkdir(dir.c_str(), 0755) != 0) {
    fprintf(stderr, "recovery_bench: %s must be a new directory\n", dir.c_str());
    return 2;
  }
  // The journals and backups of this bench only.
  setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
  std::vector<KitFile> files;
  for (int i = 0; i < count; ++i) {
    KitFile f;
    f.name = name_of(i);
    for (char& c : f.name) c = c == '/' ? '\\' : c;
    f.data = "template " + std::to_string(i) + "\n";
    f.mtime = kKit;
    files.push_back(f);
  }
  const std::string kit = dir + "/vornx8.efd";
  if (write_kit(kit, {KitDesc{"en", "Bench", "Vorn", ""}}, files).failed()) return 1;

  if (!make_start_tree(dir + "/whole", count)) return 1;
  sync();
  const double start = now();
  const uint32_t rc = install(kit, dir + "/whole");
  const double installTook = now() - start;
  if (rc != 0 || !tree_is(dir + "/whole", count, true)) {
    fprintf(stderr, "recovery_bench: the installation failed (%u)\n", rc);
    return 1;
  }
  sync();
  const double undo = cut_and_recover(kit, dir + "/undone", count, kBeforeCommit);
  sync();
  const double complete = cut_and_recover(kit, dir + "/completed", count, kAfterCommit);
  if (undo < 0 || complete < 0) return 1;
  printf("%.3f %.3f %.3f\n", installTook, undo, complete);
  return 0;
}
