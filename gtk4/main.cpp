// vornsetup-gtk4, the wizard's GTK 4 window: vornsetup hands the process over
// to it where it is chosen (or the GTK+ 2 window cannot run) and a display is
// named. It shows the window where the toolkit opens that display, and
// otherwise runs as vornsetup does without one (the terminal with -S, else
// the line that a display or -S is needed).
#include "gtk4/gtk4_front_end.h"
#include "wizard/program_main.h"

int main(int argc, char** argv) {
  return wizard_program_main(argc, argv, {gtk4_window_front_end(), terminal_front_end()});
}
