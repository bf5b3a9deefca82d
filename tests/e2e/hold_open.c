/* Test double preloaded into the wizard (LD_PRELOAD) by end-to-end tests that
 * must catch it inside one step: an open of the path in VORN_HOLD_OPEN first
 * creates the file VORN_HOLD_WAITING, then waits until the file
 * VORN_HOLD_RELEASE exists, then opens as usual. Nothing else changes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Returns at once unless all three variables are set and the path equals VORN_HOLD_OPEN byte for
   byte, so another spelling of the same file is not held. */
static void hold_if_asked(const char* path) {
  const char* held = getenv("VORN_HOLD_OPEN");
  const char* waiting = getenv("VORN_HOLD_WAITING");
  const char* release = getenv("VORN_HOLD_RELEASE");
  if (!held || !waiting || !release || !path || strcmp(path, held) != 0) return;
  /* RTLD_NEXT finds the next open after this library; a plain call would come back through the
     wrapper below. */
  int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  /* Created before the wait starts, so a test that sees this file knows the opener has reached the
     hold. A failure here does not cancel the wait. */
  int fd = real_open(waiting, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  struct stat st;
  /* Polls every 20 ms with no time limit: the caller stays blocked until the release file exists. */
  struct timespec pause = {0, 20 * 1000 * 1000};
  while (stat(release, &st) != 0) nanosleep(&pause, NULL);
}

/* Forms a whole function body. Each expansion has its own static pointer, so every wrapper looks
   up its real function once. */
#define FORWARD(name, pathArg, ...)                                            \
  {                                                                            \
    hold_if_asked(pathArg);                                                    \
    typedef int (*fn)();                                                       \
    static fn real;                                                            \
    if (!real) real = (fn)dlsym(RTLD_NEXT, name);                              \
    return real(__VA_ARGS__);                                                  \
  }

static mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  FORWARD("open", path, path, flags, mode)
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  FORWARD("open64", path, path, flags, mode)
}

/* Only the path text is compared; dir plays no part in the match. */
int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  FORWARD("openat", path, dir, path, flags, mode)
}

/* glibc's fortified headers call these variants, which take no mode. */
int __open_2(const char* path, int flags) FORWARD("__open_2", path, path, flags)
int __open64_2(const char* path, int flags) FORWARD("__open64_2", path, path, flags)
