// vornsetup, the program users run: the wizard and the engine without any
// toolkit. Its windows are programs of their own beside it (vornsetup-gtk2,
// the default, and vornsetup-gtk4, chosen with --toolkit or
// VORNSETUP_TOOLKIT), which take the process over where a display is named;
// without one, or in a build without a window, the terminal runs an
// unattended installation.
#include "wizard/program_main.h"

int main(int argc, char** argv) {
  std::vector<FrontEnd> frontEnds;
#ifdef VORN_WITH_GTK2
  frontEnds.push_back(window_program_front_end("gtk2", "vornsetup-gtk2"));
#endif
#ifdef VORN_WITH_GTK4
  // GTK 4 speaks Wayland itself: it runs where only a Wayland display is.
  frontEnds.push_back(window_program_front_end("gtk4", "vornsetup-gtk4", true));
#endif
  frontEnds.push_back(terminal_front_end());
  return wizard_program_main(argc, argv, std::move(frontEnds));
}
