// Process entry of the installation wizard: toolkit thread support, the
// environment's locale, then the application object. The exit status is 0
// whenever the window ran; a run without a display reports its outcome.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <gdk/gdk.h>
#include <glib.h>

#include <clocale>
#include <string>

#include "app/installer_app.h"
#include "app/test_trace.h"

int main(int argc, char** argv) {
  g_thread_init(nullptr);
  gdk_threads_init();
  // Text conversions rely on the locale being in force before the first one
  // and before the worker thread exists.
  setlocale(LC_ALL, "");

  CInstallerApp app(argc, argv);
  app.InitInstance();

  const int status = app.exitStatus();
  trace_line("end " + std::to_string(status));
  return status;
}
