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
// sessions' start-up scripts does not: named for the toolkit's start where
// it is installed and not named yet (NO_AT_BRIDGE=1 still turns it off).
// The programs the wizard starts later (the desktop opener) get the
// variable as it was: the destructor puts it back.
class AccessibilityBridge {
 public:
  AccessibilityBridge() {
    // The bridge, and gail, the toolkit's accessible widgets it reads.
    const char* bridge = VORN_GTK2_MODULE_DIR "/libatk-bridge.so";
    const char* gail = VORN_GTK2_MODULE_DIR "/libgail.so";
    const char* modules = getenv("GTK_MODULES");
    m_had = modules != nullptr;
    m_old = m_had ? modules : "";
    if (!g_file_test(bridge, G_FILE_TEST_EXISTS) || !g_file_test(gail, G_FILE_TEST_EXISTS) ||
        m_old.find("atk-bridge") != std::string::npos) {
      return;
    }
    m_set = true;
    setenv("GTK_MODULES", (m_old.empty() ? "" : m_old + ":").append("gail:atk-bridge").c_str(), 1);
  }
  ~AccessibilityBridge() {
    if (!m_set) return;
    if (m_had) {
      setenv("GTK_MODULES", m_old.c_str(), 1);
    } else {
      unsetenv("GTK_MODULES");
    }
  }

 private:
  bool m_had = false;
  bool m_set = false;
  std::string m_old;
};

// Starts the toolkit's thread support and the toolkit in its checking form on
// the first call, and tells whether it could open its display; later calls
// give the first answer and leave the arguments alone. Main thread only,
// before any other thread exists.
bool start_toolkit(const StartPlace& here) {
  static int s_state = -1;  // -1 not tried yet, else whether the display opened
  // The toolkit's own connection would wait for a server that does not
  // answer without a limit, the signals held: it is asked first, within one.
  if (s_state < 0 && getenv("DISPLAY") != nullptr && !x_display_answers(here)) s_state = 0;
  if (s_state < 0) {
    g_thread_init(nullptr);
    gdk_threads_init();
    // Start-up has put the locale in force (and the message locale under
    // which the toolkit's own words follow the interface language); the
    // toolkit would otherwise set it again from the environment.
    gtk_disable_setlocale();
    const AccessibilityBridge bridge;
    // The checking form: without a display start-up chooses what happens
    // instead of the toolkit ending the process.
    s_state = gtk_init_check(here.argc, here.argv) != FALSE ? 1 : 0;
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
  window.canRun = [](const StartPlace& here) { return !here.dryRun && start_toolkit(here); };
  window.start = [make](const StartPlace&, const std::string& title) { return make(title); };
  window.policy = kWindowPolicy;
  return window;
}
