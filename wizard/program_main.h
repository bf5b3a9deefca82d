// The body of every program of the wizard (vornsetup, vornsetup-gtk2 and the
// test wizard): the cancel signals held from the first instruction, the
// environment's locale, then the application object with the program's own
// list of front ends.
#pragma once

#include <vector>

#include "wizard/front_ends.h"

// Runs the wizard; returns the process's exit status (a front end in a
// program of its own does not return: that program takes the process over).
int wizard_program_main(int argc, char** argv, std::vector<FrontEnd> frontEnds);
