// The trace of the test wizard: one line per event, appended to the file
// VORNSETUP_TRACE names and flushed at once (nothing when it names none).
// The lines are listed in tracing_window.cpp; the last is "end STATUS".
#pragma once

#include <string>
#include <vector>

#include "wizard/front_ends.h"

void trace_line(const std::string& line);

// The test wizard's front ends: the tracing window in this process where the
// toolkit opens a display (in a build with the window), then the terminal.
std::vector<FrontEnd> seams_front_ends();
