// Shared bits of the fuzz targets: a private working directory (RAM-backed
// where /dev/shm is) with its own temporary directory (TMPDIR points there),
// a UTF-8 locale or none, whole-file helpers,
// and the checks that the code under test leaves nothing behind. Every broken
// expectation aborts, which libFuzzer reports as a crash with the input saved.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "platform/text_utils.h"

#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                      \
    }                                                                               \
  } while (0)

inline void write_whole(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  FUZZ_CHECK(fclose(f) == 0);
}

// The file's bytes; `ok` false when it cannot be read.
inline std::string read_whole(const std::string& path, bool* ok = nullptr) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (ok) *ok = f != nullptr;
  if (!f) return bytes;
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
  fclose(f);
  return bytes;
}

// Names in a directory, "." and ".." left out.
inline std::set<std::string> list_dir(const std::string& path) {
  std::set<std::string> names;
  DIR* d = opendir(path.c_str());
  FUZZ_CHECK(d != nullptr);
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

class FuzzDir {
 public:
  std::string path;  // the working directory of the target
  std::string tmp;   // TMPDIR while the target runs

  // utf8: put C.UTF-8 in force; otherwise no locale at all (conversions
  // then take text as UTF-8 all the same, with their own decoder).
  explicit FuzzDir(bool utf8 = true) {
    // Before any conversion runs: the reader's decoding depends on it.
    if (utf8) {
      setenv("LC_ALL", "C.UTF-8", 1);
      FUZZ_CHECK(setlocale(LC_ALL, "C.UTF-8") != nullptr);
      ensure_process_locale();
      FUZZ_CHECK(MB_CUR_MAX > 1);
    } else {
      for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) unsetenv(name);
      ensure_process_locale();
      FUZZ_CHECK(text_is_utf8_without_locale());
    }
    // A RAM-backed directory where there is one: every input writes files,
    // and a disk would set the pace.
    const char* base = getenv("VORN_FUZZ_WORKDIR");
    if (base == nullptr || *base == '\0') base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/vornfuzz.XXXXXX";
    FUZZ_CHECK(mkdtemp(&pattern[0]) != nullptr);
    path = pattern;
    tmp = path + "/tmp";
    FUZZ_CHECK(mkdir(tmp.c_str(), 0700) == 0);
    setenv("TMPDIR", tmp.c_str(), 1);
  }

  // Runs at the normal end of a fuzzing run; after a crash the directory stays
  // for a look (it is under /tmp).
  ~FuzzDir() {
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }

  FuzzDir(const FuzzDir&) = delete;
  FuzzDir& operator=(const FuzzDir&) = delete;

  // The temporary directory must be empty between inputs.
  void expect_tmp_empty() const {
    std::set<std::string> left = list_dir(tmp);
    for (const std::string& n : left) fprintf(stderr, "left in the temporary directory: %s\n", n.c_str());
    FUZZ_CHECK(left.empty());
  }

 private:
  static int remove_entry(const char* p, const struct stat*, int, struct FTW*) {
    remove(p);
    return 0;
  }
};
