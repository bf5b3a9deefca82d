// The launcher file's rewrite on a large file: the template directory list
// read from it and the installed directory recorded in it, as the wizard and
// the installation do, with the time and the peak resident memory of the
// process.
//   launcher_bench gen HOME [MB [KEY]]  writes HOME/.Vorn/vornstart/vornstart.cfg:
//                                  short lines, one line of 20 MB (of the key
//                                  KEY, "Blob" by default), our key in the
//                                  middle (127 MB and 1.5 M lines by default)
//   launcher_bench record HOME DIR reads the list, puts DIR in front, records it
//   Prints "seconds S peak_rss_kib K" for record. One measurement per process,
//   so that the peak is this operation's own.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher_config/config_locations.h"
#include "launcher_config/starter.h"

namespace {

// VmHWM, the peak of this program's own memory: getrusage's ru_maxrss keeps
// the peak of the process before its exec (a large parent's, say).
long peak_rss_kib() {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, status) != nullptr) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = atol(line + 6);
  }
  fclose(status);
  return kib;
}

int generate(const std::string& home, long megabytes, const std::string& key) {
  const std::string dir = home + "/.Vorn/vornstart";
  if (system(("mkdir -p '" + dir + "'").c_str()) != 0) return 1;
  FILE* out = fopen((dir + "/vornstart.cfg").c_str(), "w");
  if (out == nullptr) return 1;
  const long long target = megabytes * 1000000LL;
  const long long big = 20000000LL;
  // Lines of about 71 bytes: 1.5 M of them and the long one make 127 MB.
  const long long lines = (target - big) / 71;
  long long written = 0;
  char line[128];
  for (long long i = 0; i < lines; ++i) {
    if (i == lines / 2) {
      fputs((key + "=").c_str(), out);
      for (long long k = 0; k < big; k += 1000) {
        static const std::string kChunk(1000, 'x');
        fwrite(kChunk.data(), 1, kChunk.size(), out);
      }
      fputs("\nConfigurationTemplatesLocation=/old/templates\n", out);
    }
    int n = snprintf(line, sizeof line, "Setting%08lld=value of the setting number %08lld", i, i);
    while (n < 70) line[n++] = '.';
    line[n++] = '\n';
    fwrite(line, 1, static_cast<size_t>(n), out);
    written += n;
  }
  fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "gen") == 0) {
    return generate(argv[2], argc >= 4 ? atol(argv[3]) : 127, argc >= 5 ? argv[4] : "Blob");
  }
  if (argc < 4 || strcmp(argv[1], "record") != 0) {
    fprintf(stderr, "usage: launcher_bench gen HOME [MB [KEY]] | record HOME DIR\n");
    return 2;
  }
  setenv("HOME", argv[2], 1);
  const auto start = std::chrono::steady_clock::now();
  WideStringList list;
  get_tmplts_list(list, true, false);
  list.insert(list.begin(), widen_lib(argv[3]));
  // As the installation records it: in front of what the file records then.
  const int failed =
      static_cast<int>(write_tmplts_list(get_local_config_file_path(), list, nullptr, nullptr));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("seconds %.3f peak_rss_kib %ld entries %zu failed %d\n", seconds, peak_rss_kib(),
         list.size(), failed);
  return failed;
}
