// The choice among a program's front ends, and what the terminal's and the
// window program's front ends say about running here.
#include "wizard/front_ends.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host.h"
#include "tests/support/fake_x_server.h"
#include "tests/support/temp_dir.h"
#include "wizard/terminal_view.h"

namespace {

// A front end whose answers the test sets and whose calls it records.
FrontEnd fake(const std::string& name, bool canRun, bool starts, std::vector<std::string>* calls) {
  FrontEnd frontEnd;
  frontEnd.name = name;
  // The name is captured by copy but `calls` as a pointer, so the vector must outlive the front
  // end and all its copies.
  frontEnd.canRun = [=](const StartPlace&) {
    calls->push_back("can " + name);
    return canRun;
  };
  frontEnd.start = [=](const StartPlace&, const std::string& title) {
    calls->push_back("start " + name + " " + title);
    // Any view that is not null will do for a successful start; null plays the exec that failed.
    return starts ? std::unique_ptr<WizardView>(new TerminalView()) : nullptr;
  };
  // Set for the name "window" alone, so that a test can tell whose policy the chosen front end
  // carries.
  frontEnd.policy.offersRetry = name == "window";
  return frontEnd;
}

TEST(StartFrontEnd, TheFirstThatCanRunAndStartsIsChosenInTheListsOrder) {
  struct Case {
    const char* note;
    bool windowCan, windowStarts, terminalCan;
    const char* chosen;  // null: none
    // The whole log in order: what is missing from it counts too, such as the terminal never being
    // asked once the window has started.
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"the window first", true, true, true, "window", {"can window", "start window T"}},
      {"the window cannot run here: the terminal",
       false,
       true,
       true,
       "terminal",
       {"can window", "can terminal", "start terminal T"}},
      {"the window could not start (its program's exec failed): the terminal",
       true,
       false,
       true,
       "terminal",
       {"can window", "start window T", "can terminal", "start terminal T"}},
      {"nothing can run here", false, true, false, nullptr, {"can window", "can terminal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::vector<std::string> calls;
    const std::vector<FrontEnd> list = {fake("window", c.windowCan, c.windowStarts, &calls),
                                        fake("terminal", c.terminalCan, true, &calls)};
    // Starts out non-null, so the case where nothing can run proves that start_front_end clears
    // it. Afterwards it points into `list`, which therefore has to outlive it.
    const FrontEnd* chosen = &list[0];
    std::unique_ptr<WizardView> view = start_front_end(list, StartPlace(), "T", &chosen);
    EXPECT_EQ(c.calls, calls);
    if (c.chosen == nullptr) {
      EXPECT_EQ(nullptr, view);
      EXPECT_EQ(nullptr, chosen);
    } else {
      EXPECT_NE(nullptr, view);
      // ASSERT, because the next lines dereference the pointer.
      ASSERT_NE(nullptr, chosen);
      EXPECT_EQ(c.chosen, chosen->name);
      EXPECT_EQ(std::string(c.chosen) == "window", chosen->policy.offersRetry);
    }
  }
}

TEST(PreferFrontEnd, TheChosenWindowGoesFirstTheRestKeepTheirOrder) {
  std::vector<std::string> calls;
  const std::vector<FrontEnd> list = {fake("gtk2", true, true, &calls),
                                      fake("gtk4", true, true, &calls),
                                      fake("terminal", true, true, &calls)};
  struct Case {
    const char* wanted;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"gtk4", {"gtk4", "gtk2", "terminal"}},
      {"gtk2", {"gtk2", "gtk4", "terminal"}},
      {"", {"gtk2", "gtk4", "terminal"}},
      {"terminal", {"gtk2", "gtk4", "terminal"}},  // not a window: no choice
      {"qt", {"gtk2", "gtk4", "terminal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    std::vector<std::string> names;
    // The list is passed by value, so each case starts from the original order. For "gtk4" the
    // partition moves that entry to the front and keeps gtk2 before terminal; for "terminal" the
    // predicate matches nothing, as is_window refuses it.
    for (const FrontEnd& frontEnd : prefer_front_end(list, c.wanted))
      names.push_back(frontEnd.name);
    EXPECT_EQ(c.order, names);
  }
  EXPECT_TRUE(calls.empty()) << "ordering asks nothing of the front ends";
}

TEST(WindowFallsBack, OnlyWhereTheChosenWindowCannotRunAndAnotherCan) {
  struct Case {
    const char* note;
    const char* wanted;
    bool firstCan, secondCan;  // the chosen (else the first) window, the other
    bool falls;
    // An empty wish comes back as the name of the list's first window; any other wish comes back
    // unchanged.
    const char* wantedAfter;
    const char* used;
  };
  const Case cases[] = {
      {"the first window runs", "", true, true, false, "gtk2", ""},
      {"a Wayland session without X: the default gives way", "", false, true, true, "gtk2", "gtk4"},
      {"the chosen one gives way", "gtk4", false, true, true, "gtk4", "gtk2"},
      {"neither can: the terminal's business, no line", "", false, false, false, "gtk2", ""},
      {"a window this program does not have", "gtk3", false, true, false, "gtk3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::vector<std::string> calls;
    std::string wanted = c.wanted;
    // The list as prefer_front_end leaves it: the chosen one first.
    std::vector<FrontEnd> list = {
        fake("gtk2", wanted == "gtk4" ? c.secondCan : c.firstCan, true, &calls),
        fake("gtk4", wanted == "gtk4" ? c.firstCan : c.secondCan, true, &calls),
        fake("terminal", true, true, &calls)};
    // window_falls_back walks the list in order and stops at the first other window that can run,
    // so the wanted one has to come first. With "gtk4" wanted, the list becomes gtk4, gtk2,
    // terminal: gtk4 is asked and cannot run, gtk2 can, and "gtk2" goes to `used`.
    list = prefer_front_end(list, wanted);
    std::string used;
    // The terminal in the list can always run but is skipped as no window, so the case where
    // neither window can run is false. For "gtk3" the answer is false before any front end is
    // asked.
    EXPECT_EQ(c.falls, window_falls_back(list, StartPlace(), &wanted, &used));
    EXPECT_EQ(c.wantedAfter, wanted);
    EXPECT_EQ(c.used, used);
  }
}

TEST(TerminalFrontEnd, RunsOnlyWhereNobodyNeedBeThere) {
  const FrontEnd terminal = terminal_front_end();
  for (bool silent : {false, true}) {
    for (bool dryRun : {false, true}) {
      StartPlace here;
      here.silent = silent;
      here.dryRun = dryRun;
      EXPECT_EQ(silent || dryRun, terminal.canRun(here)) << silent << dryRun;
    }
  }
  // The terminal's policy: the exit status tells how the run ended.
  EXPECT_FALSE(terminal.policy.watchedRunExitsZero || terminal.policy.pauseAfterSuccess ||
               terminal.policy.offersRetry || terminal.policy.closesOnSignal);
}

// An environment variable set (or removed, for null) for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : m_name(name) {
    const char* old = getenv(name);
    // Kept apart from the value, since a variable that was set but empty must come back as empty,
    // not be removed.
    m_had = old != nullptr;
    // Copied into a string, because the pointer from getenv may not survive the setenv or unsetenv
    // below.
    if (m_had) m_old = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedVariable() {
    if (m_had) {
      setenv(m_name.c_str(), m_old.c_str(), 1);
    } else {
      unsetenv(m_name.c_str());
    }
  }

 private:
  std::string m_name;
  bool m_had;
  std::string m_old;
};

// The window program's front end looks beside the running executable (this
// test's), never on the search path.
TEST(WindowProgramFrontEnd, RunsWhereADisplayIsNamedAndItsProgramLiesBesideThisOne) {
  const std::string self = executable_path();
  ASSERT_FALSE(self.empty());
  // The +1 keeps the slash, so the name can be appended directly: "/a/b/test" gives "/a/b/".
  const std::string dir = self.substr(0, self.rfind('/') + 1);
  // The process id keeps test runs at the same time from touching each other's file beside the
  // executable.
  const std::string name = "front-end-probe-" + std::to_string(getpid());
  const std::string program = dir + name;
  // The same name on the search path only: not beside this program.
  TempDir elsewhere;
  const std::string onPath = elsewhere.path() + "/" + name;
  write_file(onPath, "#!/bin/sh\n");
  // Made executable, so that its place is the only reason it can be refused.
  ASSERT_EQ(0, chmod(onPath.c_str(), 0755));
  // A copy, as the setenv that follows may invalidate what getenv returned.
  const std::string oldPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (elsewhere.path() + ":" + oldPath).c_str(), 1);

  enum Beside { kNothing, kExecutable, kNotExecutable, kDirectory };
  // A display whose server answers, and one nobody serves.
  FakeXServer server(FakeXServer::kAnswers);
  FakeXServer nobody(FakeXServer::kAbsent);
  ASSERT_FALSE(server.display().empty() || nobody.display().empty());
  const char* shown = server.display().c_str();
  struct Case {
    const char* note;
    const char* display;
    Beside beside;
    bool dryRun;
    bool canRun;
    // True only with a display that answers: canRun asks the display first and returns before
    // looking for the program when there is none.
    bool missing;  // where the program was looked for is told
  };
  const Case cases[] = {
      {"a display and the program", shown, kExecutable, false, true, false},
      {"no display", nullptr, kExecutable, false, false, false},
      {"an empty DISPLAY", "", kExecutable, false, false, false},
      {"a display nobody serves", nobody.display().c_str(), kExecutable, false, false, false},
      {"the program is missing (only on the search path)", shown, kNothing, false, false, true},
      {"the program may not be run", shown, kNotExecutable, false, false, true},
      {"a directory of that name", shown, kDirectory, false, false, true},
      {"no display to show a missing program on", nullptr, kNothing, false, false, false},
      {"a dry run never opens a window", shown, kExecutable, true, false, false},
  };
  // One front end serves all the cases, because canRun looks at the environment and the directory
  // anew on each call. Only the X server's answer is remembered, and only for the last display
  // asked: going from `nobody` back to `shown` probes again, so the server has to stay up
  // throughout.
  const FrontEnd window = window_program_front_end("gtk2", name);
  EXPECT_EQ("gtk2", window.name);
  EXPECT_TRUE(window.policy.watchedRunExitsZero);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    if (c.beside == kExecutable || c.beside == kNotExecutable) {
      write_file(program, "#!/bin/sh\n");
      // The mode is set explicitly, so the umask has no say in it; 0644 leaves a file that is
      // there but may not be run.
      ASSERT_EQ(0, chmod(program.c_str(), c.beside == kExecutable ? 0755 : 0644));
    } else if (c.beside == kDirectory) {
      ASSERT_EQ(0, mkdir(program.c_str(), 0755));
    }
    ScopedVariable display("DISPLAY", c.display);
    ScopedVariable wayland("WAYLAND_DISPLAY", nullptr);
    // Fresh for each case, since canRun fills missingProgram only while it is empty and would
    // otherwise keep an earlier path.
    WindowTrouble trouble;
    StartPlace here;
    // Nobody being there does not stop a window: its canRun looks at dryRun and never at silent.
    here.silent = true;
    here.dryRun = c.dryRun;
    here.trouble = &trouble;
    EXPECT_EQ(c.canRun, window.canRun(here));
    // The full path beside this executable is expected, not the bare name that was passed in.
    EXPECT_EQ(c.missing ? program : "", trouble.missingProgram);
    // A display that nobody serves is absent, not silent: it refuses the window but leaves no
    // trouble behind. Only a server that lets the wait run out is named here.
    EXPECT_EQ("", trouble.silentDisplay);
    EXPECT_FALSE(trouble.cancelled);
    // The entry may be a file, a directory or nothing, so both calls are made and the one that
    // does not fit simply fails. The next case needs the place empty: mkdir would fail on a
    // leftover, and kNothing would find a program.
    unlink(program.c_str());
    rmdir(program.c_str());
  }
  setenv("PATH", oldPath.c_str(), 1);
}

// A toolkit that speaks Wayland runs where only a Wayland display is named;
// one that speaks X only does not.
TEST(WindowProgramFrontEnd, AWaylandDisplayServesOnlyAToolkitThatSpeaksWayland) {
  const std::string self = executable_path();
  ASSERT_FALSE(self.empty());
  const std::string name = "front-end-wayland-probe-" + std::to_string(getpid());
  const std::string program = self.substr(0, self.rfind('/') + 1) + name;
  // The program is there and executable in all the cases, so the displays alone decide the answer.
  write_file(program, "#!/bin/sh\n");
  ASSERT_EQ(0, chmod(program.c_str(), 0755));
  FakeXServer server(FakeXServer::kAnswers);
  ASSERT_FALSE(server.display().empty());
  struct Case {
    const char* note;
    const char* display;
    const char* wayland;
    bool speaksWayland;
    bool canRun;
  };
  const Case cases[] = {
      {"Wayland alone, a Wayland toolkit", nullptr, "wayland-0", true, true},
      {"Wayland alone, an X toolkit", nullptr, "wayland-0", false, false},
      {"X alone, a Wayland toolkit (it speaks X too)", server.display().c_str(), nullptr, true,
       true},
      {"an empty WAYLAND_DISPLAY", nullptr, "", true, false},
      {"neither", nullptr, nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // Both variables are set or removed in every case, so the session the test runs in cannot
    // change the result.
    ScopedVariable display("DISPLAY", c.display);
    ScopedVariable wayland("WAYLAND_DISPLAY", c.wayland);
    // Built for each case, because whether the toolkit speaks Wayland is fixed in canRun when the
    // front end is made.
    const FrontEnd window = window_program_front_end("gtk4", name, c.speaksWayland);
    // With Wayland alone, a Wayland toolkit passes without any X probe, while an X toolkit goes on
    // to DISPLAY, finds none and is refused. An empty WAYLAND_DISPLAY counts as unset and ends the
    // same way. StartPlace() has a null trouble, so this also runs canRun with nobody asking why.
    EXPECT_EQ(c.canRun, window.canRun(StartPlace()));
  }
  // Removed once after the loop; the loop has only EXPECT checks, so a failed case still gets
  // here.
  unlink(program.c_str());
}

}  // namespace
