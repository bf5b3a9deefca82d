// Shared bits of the fuzz targets: a private working and temporary directory,
// and a check that the code under test leaves nothing behind in it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/text_utils.h"

struct FuzzDir {
  std::string path;
  std::string tmp;
  FuzzDir() {
    setenv("LC_ALL", "C.UTF-8", 1);
    ensure_process_locale();
    char tmpl[] = "/tmp/vornfuzz.XXXXXX";
    path = mkdtemp(tmpl);
    tmp = path + "/tmp";
    mkdir_or_die(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
  }
  static void mkdir_or_die(const std::string& p) {
    if (mkdir(p.c_str(), 0700) != 0) abort();
  }
  // The reader's temporary directory must be empty between inputs.
  void expect_only_kit_left() {
    DIR* d = opendir(tmp.c_str());
    if (!d) abort();
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") {
        fprintf(stderr, "left behind in the temporary directory: %s\n", n.c_str());
        abort();
      }
    }
    closedir(d);
  }
};

inline void write_whole(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
}
