// The toolkit's start and the GTK 4 window's front end.
#include "gtk4/gtk4_front_end.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

#include "gtk4/gtk4_view.h"

namespace {

// Whether the toolkit connects to an X server first: no Wayland display is
// named, or X's backend is chosen.
bool x_first() {
  const char* wayland = getenv("WAYLAND_DISPLAY");
  const char* backend = getenv("GDK_BACKEND");
  return wayland == nullptr || *wayland == '\0' ||
         (backend != nullptr && strncmp(backend, "x11", 3) == 0);
}

// Starts the toolkit in its checking form on the first call and tells
// whether it could open its display; later calls give the first answer.
// Main thread only, before any other thread exists.
bool start_toolkit(const StartPlace& here) {
  static int s_state = -1;  // -1 not tried yet, else whether the display opened
  // Where the toolkit goes to X first, a server that does not answer would
  // hold its connection for ever, the signals held: it is asked first,
  // within a time.
  if (s_state < 0 && x_first() && getenv("DISPLAY") != nullptr && !x_display_answers(here)) {
    s_state = 0;
  }
  if (s_state < 0) {
    // Start-up has put the locale in force; the toolkit would otherwise set
    // it again from the environment.
    gtk_disable_setlocale();
    // The name a screen reader gives the application (and the window
    // manager its class): the wizard's, whichever program shows it.
    g_set_prgname("vornsetup");
    // Without a display start-up chooses what happens instead of the
    // toolkit ending the process.
    s_state = gtk_init_check() != FALSE ? 1 : 0;
  }
  return s_state == 1;
}

}  // namespace

std::unique_ptr<WizardView> make_gtk4_view(const std::string& title) {
  return std::unique_ptr<WizardView>(new gtk4::Gtk4WizardView(title));
}

FrontEnd gtk4_window_front_end(Gtk4ViewMaker make) {
  FrontEnd window;
  window.name = "gtk4";
  window.canRun = [](const StartPlace& here) { return !here.dryRun && start_toolkit(here); };
  window.start = [make](const StartPlace&, const std::string& title) { return make(title); };
  window.policy = kWindowPolicy;
  return window;
}
