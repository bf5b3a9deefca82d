// The front ends a program of the wizard can show it with, tried in order:
// each says whether it can run here, then starts, either in this process (it
// makes the view) or as a program of its own that replaces the process (the
// window's toolkit then lives only in that program). Which front ends a
// program has is its main's list; a new toolkit is one more folder and one
// more entry there. Main thread only, before any other thread exists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wizard/wizard_view.h"

// How long a window waits for the X server its DISPLAY names to answer.
const long kDisplayWaitMs = 10000;

// What kept a window from running here, for the line start-up writes where
// that matters; filled in by the windows' canRun.
struct WindowTrouble {
  // Where the program of the first window that lacks its own was looked for.
  std::string missingProgram;
  // DISPLAY, when its X server did not answer within kDisplayWaitMs.
  std::string silentDisplay;
  // A cancel signal ended the wait for the display.
  bool cancelled = false;
};

// What a front end may look at to decide whether it can run here.
struct StartPlace {
  // The process's arguments as main received them; a toolkit started in this
  // process may take its own out of them (they are then changed in place).
  int* argc = nullptr;
  char*** argv = nullptr;
  // The arguments as they were before any toolkit looked at them
  // (null-terminated): what a program started in the process's place gets.
  char* const* originalArgv = nullptr;
  bool silent = false;               // -S: nobody need be there
  bool dryRun = false;               // --dry-run: tells on the terminal, never in a window
  WindowTrouble* trouble = nullptr;  // null: nobody asks why
};

struct FrontEnd {
  // What it is called ("gtk2", "terminal"), for a choice among them.
  std::string name;
  // Whether it can run here. May start its toolkit, which then stays started.
  std::function<bool(const StartPlace& here)> canRun;
  // Its view, titled `title` (UTF-8); or, for a program of its own, the
  // process replaced by that program, and null only when that failed.
  std::function<std::unique_ptr<WizardView>(const StartPlace& here, const std::string& title)>
      start;
  // What the flow does for its view.
  ViewPolicy policy;
};

// The terminal: can run where nobody need be there (-S or --dry-run).
FrontEnd terminal_front_end();

// Whether the X server DISPLAY names answers (platform/display_probe.h),
// asked once per process and display; a silent display or a cancel signal
// during the wait goes to here.trouble. False without DISPLAY. A display
// named in a form the probe does not read is the toolkit's to try.
bool x_display_answers(const StartPlace& here);

// A window that lives in the program `program` beside the running executable
// (found through /proc/self/exe, never through PATH or the environment): can
// run where no dry run was asked for, DISPLAY names a display whose X server
// answers (or, for `wayland`, WAYLAND_DISPLAY names one), and the program is
// there and may be run (else where it was looked for goes to here.trouble). Starting it execs that
// program with the same arguments, the terminating signals held across the exec. `wayland`: the
// program's toolkit speaks Wayland too, so WAYLAND_DISPLAY names a display for it as well.
FrontEnd window_program_front_end(const std::string& name, const std::string& program,
                                  bool wayland = false);

// The windows a user may choose with --toolkit or VORNSETUP_TOOLKIT.
bool is_toolkit_name(const std::string& name);
// `list` with the window front end named `wanted` first, the rest in their
// order; unchanged when none is named so.
std::vector<FrontEnd> prefer_front_end(std::vector<FrontEnd> list, const std::string& wanted);
// Whether the window *wanted of `list` (empty: its first window, whose name
// *wanted then gets) cannot run here and another window can: that one's
// name goes to *used, for the line that says so. False for a window the
// list does not have.
bool window_falls_back(const std::vector<FrontEnd>& list, const StartPlace& here,
                       std::string* wanted, std::string* used);

// The view of the first front end in `list` that can run here and started,
// that front end in *chosen; null (and *chosen null) when none could.
std::unique_ptr<WizardView> start_front_end(const std::vector<FrontEnd>& list,
                                            const StartPlace& here, const std::string& title,
                                            const FrontEnd** chosen);
