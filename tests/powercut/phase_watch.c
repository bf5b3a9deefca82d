// Runs in the guest beside the installer and prints a line on the console at
// each point of the run the host may want to cut the power at:
//   PC-PHASE journal    the run's journal file was made (nothing changed yet)
//   PC-PHASE placing    the first entry took its path in the watched directory
//   PC-PHASE committed  the first launcher file is being written: the commit
//                       record is on disk, the end's own sync still to come
//   PC-PHASE finished   the journal was removed (the run is committed)
// phase_watch STATE_DIR LAUNCHER_DIR PLACE_DIR [NAME]: STATE_DIR is the
// installer's own folder of the state directory, LAUNCHER_DIR the launcher
// file's; PLACE_DIR the directory whose first entry moved into it (only NAME,
// when given) marks the placing. It returns once
// its watches are in place and goes on watching in the background.
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

static void say(const char* what) {
  char line[64];
  int n = snprintf(line, sizeof line, "PC-PHASE %s\n", what);
  // unbuffered: the host cuts on this line
  if (write(1, line, (size_t)n) != n) return;
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const char* state = argv[1];
  const char* launcher = argv[2];
  const char* place = argv[3];
  const char* name = argc > 4 ? argv[4] : NULL;
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return 1;
  int state_wd = inotify_add_watch(fd, state, IN_CREATE | IN_ONLYDIR);
  int place_wd = inotify_add_watch(fd, place, IN_MOVED_TO | IN_ONLYDIR);
  int launcher_wd = inotify_add_watch(fd, launcher, IN_CREATE | IN_ONLYDIR);
  if (state_wd < 0 || place_wd < 0 || launcher_wd < 0) return 1;
  // the caller starts the installer once this returns: the watches stand
  pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) _exit(0);
  int journal_wd = -1, made = 0, placed = 0, committed = 0, finished = 0;
  char buf[8192] __attribute__((aligned(__alignof__(struct inotify_event))));
  while (!finished) {
    ssize_t len = read(fd, buf, sizeof buf);
    if (len <= 0) return 1;
    for (char* p = buf; p < buf + len;) {
      const struct inotify_event* ev = (const struct inotify_event*)p;
      p += sizeof *ev + ev->len;
      if (ev->wd == state_wd && (ev->mask & IN_ISDIR) && ev->len &&
          strncmp(ev->name, "qxstp", 5) == 0 && journal_wd < 0) {
        char dir[PATH_MAX], file[PATH_MAX + 16];
        snprintf(dir, sizeof dir, "%s/%s", state, ev->name);
        journal_wd = inotify_add_watch(fd, dir, IN_CREATE | IN_DELETE);
        // the journal may have been made before the watch was in place
        snprintf(file, sizeof file, "%s/journal", dir);
        struct stat st;
        if (!made && stat(file, &st) == 0) {
          made = 1;
          say("journal");
        }
      } else if (ev->wd == journal_wd && ev->len && strcmp(ev->name, "journal") == 0) {
        if ((ev->mask & IN_CREATE) && !made) {
          made = 1;
          say("journal");
        } else if (ev->mask & IN_DELETE) {
          say("finished");
          finished = 1;
        }
      } else if (ev->wd == launcher_wd && !committed) {
        committed = 1;
        say("committed");
      } else if (ev->wd == place_wd && !placed && (!name || (ev->len && strcmp(ev->name, name) == 0))) {
        placed = 1;
        say("placing");
      }
    }
  }
  return 0;
}
