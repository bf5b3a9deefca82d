// The toolkit's start and the window's front end.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "gtk2/gtk_front_end.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "gtk2/gtk_view.h"

namespace {

// Screen readers read the window through the AT-SPI bridge, a module the
// toolkit loads only when GTK_MODULES names it, and a desktop without X
// sessions' start-up scripts does not: named here where it is installed
// and not named yet (NO_AT_BRIDGE=1 still turns it off).
void load_accessibility_bridge() {
  const char* bridge = VORN_GTK2_MODULE_DIR "/libatk-bridge.so";
  if (!g_file_test(bridge, G_FILE_TEST_EXISTS)) return;
  const char* modules = getenv("GTK_MODULES");
  const std::string list = modules != nullptr ? modules : "";
  if (list.find("atk-bridge") != std::string::npos) return;
  const std::string wanted = list.empty() ? "gail:atk-bridge" : list + ":gail:atk-bridge";
  setenv("GTK_MODULES", wanted.c_str(), 1);
}

// Starts the toolkit's thread support and the toolkit in its checking form on
// the first call, and tells whether it could open its display; later calls
// give the first answer and leave the arguments alone. Main thread only,
// before any other thread exists.
bool start_toolkit(int* argc, char*** argv) {
  static int s_state = -1;  // -1 not tried yet, else whether the display opened
  if (s_state < 0) {
    g_thread_init(nullptr);
    gdk_threads_init();
    // Start-up has put the locale in force (and the message locale under
    // which the toolkit's own words follow the interface language); the
    // toolkit would otherwise set it again from the environment.
    gtk_disable_setlocale();
    load_accessibility_bridge();
    // The checking form: without a display start-up chooses what happens
    // instead of the toolkit ending the process.
    s_state = gtk_init_check(argc, argv) != FALSE ? 1 : 0;
  }
  return s_state == 1;
}

}  // namespace

std::unique_ptr<WizardView> make_gtk2_view(const std::string& title) {
  return std::unique_ptr<WizardView>(new GtkWizardView(title));
}

FrontEnd gtk2_window_front_end(WindowViewMaker make) {
  FrontEnd window;
  window.name = "gtk2";
  window.canRun = [](const StartPlace& here) {
    return !here.dryRun && start_toolkit(here.argc, here.argv);
  };
  window.start = [make](const StartPlace&, const std::string& title) { return make(title); };
  window.policy = kWindowPolicy;
  return window;
}
