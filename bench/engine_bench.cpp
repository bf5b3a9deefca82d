// Times one installation by the engine alone, with no window: opens the kit,
// runs the installer on the install thread and stops the clock when the
// outcome is published. The clock is read on the worker itself, inside the
// publishing call, so no polling thread competes with the worker for a core
// and nothing after the publishing counts (the engine takes no pause there).
// Prints: open_s install_s peak_rss_kib state
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/install_process_data.h"
#include "engine/install_thread.h"
#include "engine/installer.h"
#include "kit/install_data.h"
#include "platform/text_utils.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Notes the moment the run publishes its outcome: success (0, 100) or any
// error code.
class TimedProcessData : public InstallProcessData {
 public:
  void setInstallState(uint32_t state, const WideString& message, int32_t progress) override {
    InstallProcessData::setInstallState(state, message, progress);
    if ((state != 0 || progress >= 100) && m_end == 0) {
      m_end = now();
      m_state = state;
    }
  }
  double m_end = 0;
  uint32_t m_state = 0;
};

class BenchRun : public ProgressUpdater {
 public:
  explicit BenchRun(InstallProcessData* data) : m_data(data) {}
  bool updateProgress() override {
    Installer installer;
    installer.run(m_data);
    return false;
  }

 private:
  InstallProcessData* m_data;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: engine_bench KIT TARGET_DIR\n");
    return 2;
  }
  ensure_process_locale();
  // The pause after the success only keeps the final text on screen; the
  // clock has stopped by then, so the bench does not wait for it.

  double t0 = now();
  KitReader reader;
  uint32_t rc = reader.open(widen_lib(argv[1]));
  double t1 = now();
  if (rc != 0) {
    fprintf(stderr, "engine_bench: cannot open kit (%u)\n", rc);
    return 1;
  }
  TimedProcessData data;
  data.init(&reader, widen_lib(argv[2]));
  BenchRun run(&data);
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
