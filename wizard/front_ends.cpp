// The terminal's and the window program's front ends, and the choice among a
// program's list.
#include "wizard/front_ends.h"

#include <cstdlib>

#include "platform/program_exec.h"
#include "wizard/terminal_view.h"

namespace {

bool display_named() {
  const char* display = getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

}  // namespace

FrontEnd terminal_front_end() {
  FrontEnd terminal;
  terminal.name = "terminal";
  terminal.canRun = [](const StartPlace& here) { return here.silent || here.dryRun; };
  terminal.start = [](const StartPlace&, const std::string&) {
    return std::unique_ptr<WizardView>(new TerminalView());
  };
  return terminal;
}

FrontEnd window_program_front_end(const std::string& name, const std::string& program) {
  FrontEnd window;
  window.name = name;
  window.canRun = [program](const StartPlace& here) {
    return !here.dryRun && display_named() && !program_beside_self(program).empty();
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
