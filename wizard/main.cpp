// vornsetup, the program users run: the wizard and the engine without any
// toolkit. Its window is a program of its own beside it (vornsetup-gtk2),
// which takes the process over where a display is named; without one, or
// in a build without a window, the terminal runs an unattended installation.
#include "wizard/program_main.h"

int main(int argc, char** argv) {
  std::vector<FrontEnd> frontEnds;
#ifdef VORN_WITH_GTK2
  frontEnds.push_back(window_program_front_end("gtk2", "vornsetup-gtk2"));
#endif
  frontEnds.push_back(terminal_front_end());
  return wizard_program_main(argc, argv, std::move(frontEnds));
}
