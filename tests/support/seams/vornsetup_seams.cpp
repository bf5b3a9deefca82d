// The seams of vornsetup-seams, the wizard the end-to-end tests run where
// they need a hold point: the product's own sources plus this file, which
// sets the engine's test hooks from the environment. The shipped vornsetup
// is built without it, so no variable can change what the product does.
//
//   VORNSEAM_FILE_LOG      every file the worker reaches, one path a line
//   VORNSEAM_HOLD_DIR      the worker holds at the first file below a
//                          directory of this name ...
//   VORNSEAM_HOLD_WAITING  ... after creating this file ...
//   VORNSEAM_HOLD_RELEASE  ... until this one exists.
//   VORNSEAM_PAUSE_LOG     a line "waiting" each time the worker begins
//                          to wait on the cancel question's pause (before
//                          a file, or before it makes the run final): a
//                          test knows then that the worker is held by the
//                          question, not merely slow.
//   VORNSEAM_UNDO_LOG      the removals of the undo (its DeleteFileAt and
//                          RemoveDirectoryAt; with a hold, only once it is
//                          released) logged in this file: "start OP PATH"
//                          as each comes, "done OP PATH" right before it is
//                          made ...
//   VORNSEAM_UNDO_RELEASE  ... the first of them waiting between its two
//                          lines until this file exists: the undo is then
//                          reliably running while the test acts.
//   VORNSEAM_MACHINE_CONFIG    the machine's vornsetup.conf in place of the
//                              build's (/etc/vornsetup/vornsetup.conf) ...
//   VORNSEAM_MACHINE_KEYRINGS  ... and its trusted.gpg.d: a test's own
//                              policy and keys, never the machine's.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "engine/install_process_data.h"
#include "engine/installer.h"
#include "kit/kit_signature.h"

namespace {

const char* setting(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void append_line(const char* file, const std::string& line) {
  int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

bool exists(const char* file) { return access(file, F_OK) == 0; }

// Until the test makes `file`.
void wait_for(const char* file) {
  const struct timespec pause = {0, 20 * 1000 * 1000};
  while (!exists(file)) nanosleep(&pause, nullptr);
}

void before_file(const WideString& path) {
  const std::string name = narrow_lib(path);
  if (const char* log = setting("VORNSEAM_FILE_LOG")) append_line(log, name);

  static bool s_held = false;  // worker thread only
  const char* dir = setting("VORNSEAM_HOLD_DIR");
  const char* waiting = setting("VORNSEAM_HOLD_WAITING");
  const char* release = setting("VORNSEAM_HOLD_RELEASE");
  if (s_held || !dir || !waiting || !release) return;
  if (name.find(std::string("/") + dir + "/") == std::string::npos) return;
  s_held = true;
  append_line(waiting, name);
  wait_for(release);
}

void pause_wait() {
  if (const char* log = setting("VORNSEAM_PAUSE_LOG")) append_line(log, "waiting");
}

// The undo's removals are system calls of the process: only an observer of
// the facade can hold them for a test to act meanwhile. Any thread.
void undo_removal(const char* operation, const WideString* path, const WideString*, HANDLE) {
  const char* log = setting("VORNSEAM_UNDO_LOG");
  if (!log) return;
  const std::string op = operation;
  if (op != "DeleteFileAt" && op != "RemoveDirectoryAt") return;
  const char* gate = setting("VORNSEAM_HOLD_RELEASE");
  if (gate && !exists(gate)) return;
  const std::string line = op + " " + (path ? narrow_lib(*path) : std::string());
  append_line(log, "start " + line);
  static std::atomic<bool> s_held{false};
  const char* release = setting("VORNSEAM_UNDO_RELEASE");
  if (release && !s_held.exchange(true)) wait_for(release);
  append_line(log, "done " + line);
}

// Set before main; nothing here allocates.
struct InstallSeams {
  InstallSeams() {
    Installer::s_beforeFile = before_file;
    InstallProcessData::s_onPauseWait = pause_wait;
    FileSystem::SetOperationObserver(undo_removal);
    if (const char* config = setting("VORNSEAM_MACHINE_CONFIG")) g_trustPlaces.m_config = config;
    if (const char* keyrings = setting("VORNSEAM_MACHINE_KEYRINGS")) {
      g_trustPlaces.m_keyrings = keyrings;
    }
  }
} g_installSeams;

}  // namespace
