// Process entry of the installation wizard: toolkit thread support, the
// environment's locale, then the application object. The exit status is 0.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <gdk/gdk.h>
#include <glib.h>

#include <clocale>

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

  trace_line("end 0");
  return 0;
}
