// Times one installation by the engine alone, with no window: opens the kit,
// runs the installer on a worker thread and stops the clock when the success
// is published (the engine's one-second pause after that is not counted).
// Prints: open_s install_s maxrss_kib state
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: engine_bench KIT TARGET_DIR\n");
    return 2;
  }
  ensure_process_locale();
  KitReader reader;
  double t0 = now();
  uint32_t rc = reader.open(widen_lib(argv[1]));
  double t1 = now();
  if (rc != 0) {
    fprintf(stderr, "engine_bench: cannot open kit (%u)\n", rc);
    return 1;
  }
  InstallProcessData data;
  data.init(&reader, widen_lib(argv[2]));
  BenchRun run(&data);
  InstallThread thread;
  if (thread.start(&run) != 0) return 1;
  uint32_t state = 0;
  int32_t progress = 0;
  WideString message;
  struct timespec tick = {0, 200000};  // 0.2 ms: the clock's resolution here
  while (state == 0 && progress < 100) {
    nanosleep(&tick, nullptr);
    data.getInstallState(state, message, progress);
  }
  double t2 = now();
  thread.join();
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("%.4f %.4f %ld %u\n", t1 - t0, t2 - t1, ru.ru_maxrss, state);
  return state == 0 ? 0 : 1;
}
