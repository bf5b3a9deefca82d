// The terminal's and the window program's front ends, and the choice among a
// program's list.
#include "wizard/front_ends.h"

#include <algorithm>
#include <cstdlib>

#include "platform/display_probe.h"
#include "platform/program_exec.h"
#include "wizard/terminal_view.h"

namespace {

bool variable_set(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0';
}

bool is_window(const FrontEnd& frontEnd) { return frontEnd.name != "terminal"; }

}  // namespace

bool x_display_answers(const StartPlace& here) {
  const char* display = getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  // Main thread only, before any other thread exists.
  static std::string s_display;
  static DisplayAnswer s_answer = DisplayAnswer::kAbsent;
  static bool s_asked = false;
  if (!s_asked || s_display != display) {
    s_display = display;
    s_answer = probe_x_display(display, kDisplayWaitMs);
    s_asked = true;
  }
  if (here.trouble != nullptr && s_answer == DisplayAnswer::kSilent) {
    here.trouble->silentDisplay = display;
  }
  if (here.trouble != nullptr && s_answer == DisplayAnswer::kCancelled) {
    here.trouble->cancelled = true;
  }
  return s_answer == DisplayAnswer::kAnswers || s_answer == DisplayAnswer::kUnknownForm;
}

FrontEnd terminal_front_end() {
  FrontEnd terminal;
  terminal.name = "terminal";
  terminal.canRun = [](const StartPlace& here) { return here.silent || here.dryRun; };
  terminal.start = [](const StartPlace&, const std::string&) {
    return std::unique_ptr<WizardView>(new TerminalView());
  };
  return terminal;
}

FrontEnd window_program_front_end(const std::string& name, const std::string& program,
                                  bool wayland) {
  FrontEnd window;
  window.name = name;
  window.canRun = [program, wayland](const StartPlace& here) {
    if (here.dryRun) return false;
    // The server is asked before the program is started, whose toolkit
    // would wait for it without a limit, its signals held; and before the
    // program is looked for, so that a missing one is told only where a
    // display is there to show it.
    if (!(wayland && variable_set("WAYLAND_DISPLAY")) && !x_display_answers(here)) return false;
    if (!program_beside_self(program).empty()) return true;
    if (here.trouble != nullptr && here.trouble->missingProgram.empty()) {
      const std::string looked = path_beside_self(program);
      here.trouble->missingProgram = looked.empty() ? program : looked;
    }
    return false;
  };
  window.start = [program](const StartPlace& here, const std::string&) {
    // The program itself chooses its view and policy; it comes back here
    // only when the exec failed, and the next front end is tried.
    replace_process(program_beside_self(program), here.originalArgv);
    return std::unique_ptr<WizardView>();
  };
  window.policy = kWindowPolicy;
  return window;
}

std::unique_ptr<WizardView> start_front_end(const std::vector<FrontEnd>& list,
                                            const StartPlace& here, const std::string& title,
                                            const FrontEnd** chosen) {
  *chosen = nullptr;
  for (const FrontEnd& frontEnd : list) {
    if (!frontEnd.canRun(here)) continue;
    std::unique_ptr<WizardView> view = frontEnd.start(here, title);
    if (!view) continue;
    *chosen = &frontEnd;
    return view;
  }
  return std::unique_ptr<WizardView>();
}

bool is_toolkit_name(const std::string& name) { return name == "gtk2" || name == "gtk4"; }

std::vector<FrontEnd> prefer_front_end(std::vector<FrontEnd> list, const std::string& wanted) {
  std::stable_partition(list.begin(), list.end(), [&wanted](const FrontEnd& frontEnd) {
    return is_window(frontEnd) && frontEnd.name == wanted;
  });
  return list;
}

bool window_falls_back(const std::vector<FrontEnd>& list, const StartPlace& here,
                       std::string* wanted, std::string* used) {
  // A window the list does not have is not this program's to choose: the
  // program that chose it (vornsetup) has said so already.
  if (!wanted->empty() &&
      std::none_of(list.begin(), list.end(),
                   [wanted](const FrontEnd& frontEnd) { return frontEnd.name == *wanted; })) {
    return false;
  }
  for (const FrontEnd& frontEnd : list) {
    if (!is_window(frontEnd)) continue;
    if (wanted->empty()) *wanted = frontEnd.name;
    if (frontEnd.name == *wanted) {
      if (frontEnd.canRun(here)) return false;
    } else if (frontEnd.canRun(here)) {
      *used = frontEnd.name;
      return true;
    }
  }
  return false;
}
