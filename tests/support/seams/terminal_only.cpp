// The test wizard's front ends in a build without the window: the terminal
// alone, so that the runs without a display keep their seams and trace.
#include "tests/support/seams/seams_trace.h"

std::vector<FrontEnd> seams_front_ends() { return {terminal_front_end()}; }
