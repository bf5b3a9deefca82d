// The trace of the test wizard: one line per event, appended to the file
// VORNSETUP_TRACE names and flushed at once (nothing when it names none).
// The lines are listed in tracing_window.cpp; the last is "end STATUS".
#pragma once

#include <string>
#include <vector>

#include "wizard/front_ends.h"

void trace_line(const std::string& line);
// A text of several lines as the trace takes it: its first line on the
// event's own line (after `head`), the rest, joined by " | ", on a second
// line of `kind`.
void trace_text(const std::string& head, const std::string& text, const char* kind);
// "texts KIND TITLE | TEXT | ...": what a window shows, once it is on screen.
void trace_texts_line(const char* kind, const char* title, const std::vector<std::string>& texts);
// "msgbox 0xFLAGS TEXT" (and its details) when a box appears; "msgbox-result
// N" when it is answered.
void trace_message(const std::string& text, unsigned flags);
void trace_message_result(int result);

// The test wizard's front ends: the tracing window in this process where the
// toolkit opens a display (in a build with the window), then the terminal.
std::vector<FrontEnd> seams_front_ends();
