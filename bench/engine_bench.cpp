// Times one installation by the engine alone, with no window: opens the kit,
// runs the installer on the install thread and stops the clock when the
// outcome is published. The clock is read on the worker itself, inside the
// publishing call, so no polling thread competes with the worker for a core
// and nothing after the publishing counts (the engine takes no pause there).
// Prints: open_s install_s peak_rss_kib state
//
// engine_bench --journal COUNT DIR: the rollback journal alone, per file, for
// COUNT files of which half replace a file standing in DIR and half are new:
// the records journalled ahead, the new versions' temporary names (empty
// files) with their identities, the descriptor walks, the backup moves and
// the renames into place, the commit and the removal of journal and backup;
// once with the syncs, once without.
// Prints: journal_us_per_file_synced journal_us_per_file_unsynced
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/install_process_data.h"
#include "engine/install_thread.h"
#include "engine/installer.h"
#include "kit/install_data.h"
#include "kit/kit_digest.h"
#include "platform/file_system.h"
#include "platform/text_utils.h"
#include "rollback/rollback.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Notes the moment the run publishes its outcome: success (0, 100) or any
// error code.
class TimedProcessData : public InstallProcessData, public InstallEvents {
 public:
  void fileDone(FileOutcome, const WideString&) override {}
  void stateChanged(uint32_t state, const WideString&, int32_t progress) override {
    if ((state != 0 || progress >= 100) && m_end == 0) {
      m_end = now();
      m_state = state;
    }
  }
  double m_end = 0;
  uint32_t m_state = 0;
};

class BenchRun : public WorkerPass {
 public:
  BenchRun(TimedProcessData* data, const InstallJob& job) : m_data(data), m_job(job) {}
  bool runPass() override {
    Installer installer;
    installer.run(m_job, *m_data, m_data);
    return false;
  }

 private:
  TimedProcessData* m_data;
  InstallJob m_job;
};

// The peak resident size of this program's own address space (VmHWM). Not
// getrusage: its maximum survives exec, so it would report the starting
// process's size whenever that was larger.
long peak_rss_kib() {
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, status)) {
    if (strncmp(line, "VmHWM:", 6) == 0) {
      kib = strtol(line + 6, nullptr, 10);
      break;
    }
  }
  fclose(status);
  return kib;
}

// One journalled pass over `count` files in dir, 100 to a subdirectory (as a
// kit's files come, directory by directory), half of them standing already:
// the installer's steps without the kit's data. Per batch of 512: the records
// written ahead and synced, each new version made at its temporary name (the
// walk to its directory, its identity journalled), the identities synced,
// then each placed (the old version into the backup, the new one renamed in
// without replacing anything); then the commit and the removal of journal and
// backup. Seconds, or -1.
double journal_pass(const std::string& dir, int count) {
  std::vector<WideString> paths;
  for (int i = 0; i < count; ++i) {
    const std::string sub = dir + "/d" + std::to_string(i / 100);
    if (i % 100 == 0 && mkdir(sub.c_str(), 0755) != 0) return -1;
    const std::string path = sub + "/f" + std::to_string(i);
    if (i % 2 == 0) {
      FILE* f = fopen(path.c_str(), "w");
      if (!f) return -1;
      fclose(f);
    }
    paths.push_back(widen_lib(path));
  }
  const _FILETIME kitTime = EpochToFileTime(2000000000L);
  const double start = now();
  Rollback journal;
  if (journal.start(TemplateDir::absolute(widen_lib(dir + "/"))) != 0) return -1;
  const int batch = static_cast<int>(Installer::kPlanBatch);
  for (int first = 0; first < count; first += batch) {
    const int end = first + batch < count ? first + batch : count;
    for (int i = first; i < end; ++i) journal.planFile(i, paths[i]);
    if (journal.flush() != 0) return -1;
    for (int i = first; i < end; ++i) {
      HANDLE out = kInvalidHandle;
      if (journal.createNewVersion(i, paths[i], &out) != 0) return -1;
      if (journal.finishNewVersion(i, paths[i], out) != 0) return -1;
    }
    if (journal.flush() != 0) return -1;
    for (int i = first; i < end; ++i) {
      Rollback::Placed placed;
      if (journal.placeNewVersion(i, paths[i], kitTime, &placed) != 0) return -1;
    }
  }
  if (journal.stop() != 0) return -1;
  return now() - start;
}

int journal_bench(int count, const std::string& dir) {
  if (count <= 0 || mkdir(dir.c_str(), 0755) != 0) {
    fprintf(stderr, "engine_bench: --journal needs a count and a new directory\n");
    return 2;
  }
  double synced = journal_pass(dir + "", count);
  FileSystem::SkipSyncs(true);
  const std::string second = dir + "/unsynced";
  double unsynced = mkdir(second.c_str(), 0755) == 0 ? journal_pass(second, count) : -1;
  FileSystem::SkipSyncs(false);
  if (synced < 0 || unsynced < 0) {
    fprintf(stderr, "engine_bench: the journal failed\n");
    return 1;
  }
  printf("%.2f %.2f\n", synced * 1e6 / count, unsynced * 1e6 / count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--journal") == 0) {
    ensure_process_locale();
    return journal_bench(atoi(argv[2]), argv[3]);
  }
  if (argc != 3) {
    fprintf(stderr, "usage: engine_bench KIT TARGET_DIR\n");
    return 2;
  }
  ensure_process_locale();
  // The pause after the success only keeps the final text on screen; the
  // clock has stopped by then, so the bench does not wait for it.

  double t0 = now();
  // As the installer opens it: streamed where it can be, against the
  // digest beside it when there is one.
  KitReader reader;
  reader.m_allowStream = true;
  const KitDigestFile digest = read_kit_digest(widen_lib(argv[1]));
  uint32_t rc = reader.open(widen_lib(argv[1]),
                            digest.m_state == kDigestRead ? &digest.m_digests : nullptr);
  double t1 = now();
  if (rc != 0) {
    fprintf(stderr, "engine_bench: cannot open kit (%u)\n", rc);
    return 1;
  }
  TimedProcessData data;
  BenchRun run(&data, InstallJob{&reader, TemplateDir::absolute(widen_lib(argv[2])), {}});
  InstallThread thread;
  if (thread.start(&run) != 0) {
    fprintf(stderr, "engine_bench: cannot start the install thread\n");
    return 1;
  }
  thread.join();
  if (data.m_end == 0) {
    fprintf(stderr, "engine_bench: the run published no outcome\n");
    return 1;
  }
  printf("%.4f %.4f %ld %u\n", t1 - t0, data.m_end - t1, peak_rss_kib(), data.m_state);
  return data.m_state == 0 ? 0 : 1;
}
