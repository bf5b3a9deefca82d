// A line-per-event record of what the wizard shows, for the end-to-end tests.
// Active only when VORNSETUP_TRACE names a file; otherwise every call is a
// cheap no-op. Main thread only.
#pragma once

#include <string>

// True when VORNSETUP_TRACE is set (looked up once).
bool trace_enabled();
// Appends `line` and a line feed to the trace file and flushes at once.
void trace_line(const std::string& line);
