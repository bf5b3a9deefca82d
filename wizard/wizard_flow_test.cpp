// The wizard flow without a display: its pure decisions (document choice,
// template directory clean-up, the space test, the exit status) and, with a
// recording view, every page sequence, failure and cancel of a run.
#include "wizard/wizard_flow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/installer.h"
#include "kit/kit_writer.h"
#include "launcher_config/config_locations.h"
#include "resources/resources.h"
#include "rollback/recovery.h"
#include "rollback/rollback.h"
#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

// The allocator is part of the vector's type, so a plain std::vector<KitDescription> would be a
// different type from the one passed to choose_description_document below.
typedef std::vector<KitDescription, nuke::Allocator<KitDescription> > Descriptions;

// Product and vendor are fixed fillers: the table compares the chosen document, so language and
// document are what a row varies.
KitDescription desc(const char* language, const char* document) {
  KitDescription d;
  d.m_language = widen_lib(language);
  d.m_product = u"P";
  d.m_vendor = u"V";
  d.m_document = widen_lib(document);
  return d;
}

// The rows pin a search in two steps. The first description in the user's language is taken; if
// there is none, or its document is empty, the first English one is taken as it is. In the sixth
// row the first "de" entry is empty, so "en.htm" is wanted and "de2.htm" is passed over, although
// it is in the user's language and has a document.
TEST(ChooseDescriptionDocument, Table) {
  struct Case {
    Descriptions descriptions;
    const char* language;
    const char* want;
    // Becomes the scoped trace, so that a failing row is named by what it tests and not by its
    // index.
    const char* note;
  };
  const Case cases[] = {
      {{desc("en", "\\docs\\readme.htm")}, "en", "\\docs\\readme.htm", "own language"},
      {{desc("de", ""), desc("en", "en.htm")}, "de", "en.htm", "empty own document: English"},
      {{desc("ru", "ru.htm")}, "de", "", "no own and no English description"},
      {{desc("EN", "upper.htm")}, "en", "upper.htm", "language compared without case"},
      {{desc("de", "de1.htm"), desc("de", "de2.htm")}, "de", "de1.htm", "first one wins"},
      {{desc("de", ""), desc("de", "de2.htm"), desc("en", "en.htm")},
       "de",
       "en.htm",
       "only the first own description counts"},
      {{desc("en", ""), desc("en", "second.htm")}, "de", "", "first English, even if empty"},
      {{}, "en", "", "no descriptions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(narrow_lib(choose_description_document(c.descriptions, widen_lib(c.language))),
              c.want);
  }
}

TEST(ProposedTemplateDir, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"/home/u/t/", "/home/u/t/"},
      {"http://host/t", ""},
      {"/x/https://y", ""},
      {"ftp://h/t", ""},
      {"file:///home/u/t", "/home/u/t"},
      {"file:///a/file://b", "/a/file://b"},
      {"/home/u/\nt\r/", "/home/u/t/"},
      {"\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // No row wants "/cwd" in its result, not even those with an empty input: an empty proposal has
    // to stay empty and not turn into the current directory.
    EXPECT_EQ(narrow_lib(TemplateDir::proposed(widen_lib(c.in), u"/cwd").shown()), c.want);
  }
}

// The space wanted is three times the size, and exactly that much is enough: 100000000 needs
// 300000000, and one less fails. For the third check, 3 * 1431655766 is 4294967298, which is 2
// once cut to 32 bits, so a 32-bit product would let 4000000000 pass.
TEST(HasEnoughSpace, SixtyFourBits) {
  EXPECT_TRUE(has_enough_space(100000000u, 300000000u));
  EXPECT_FALSE(has_enough_space(100000000u, 299999999u));
  // Three times this size wraps in 32 bits to a tiny number.
  EXPECT_FALSE(has_enough_space(1431655766u, 4000000000u));
  EXPECT_TRUE(has_enough_space(0, 0));
}

// A start that failed decides the status whatever the page is. After a good start the last page
// decides, and 0 is wanted for SuccessFinal alone; a run that stopped on a page such as Welcome or
// Progress counts as a failure, so a script that checks the status doesn't take it for an
// installation.
TEST(UnattendedExitStatus, Table) {
  struct Case {
    InitOutcome outcome;
    PageState state;
    int want;
    const char* note;
  };
  const Case cases[] = {
      {kInitOk, SuccessFinal, 0, "installed"},
      {kInitOk, ErrorFinal, 1, "failed and undone"},
      {kInitOk, CancelFinal, 4, "cancelled and undone"},
      {kInitNoSource, Start, 2, "kit missing"},
      {kInitDamaged, Start, 2, "kit damaged"},
      {kInitNoSpace, Start, 3, "too little temporary space"},
      {kInitOk, Progress, 1, "ended without a final page: never reported as installed"},
      {kInitOk, Welcome, 1, "never got to install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // The start's outcome and the last page are set by the row; everything else in the result
    // keeps its default, so the verdict is tested on these two.
    RunResult result;
    result.m_init = c.outcome;
    result.m_page = c.state;
    EXPECT_EQ(verdict_of(result).m_exitStatus, c.want);
  }
}

// ---------------------------------------------------------------- the flow with a recording view

std::string text(const char* key) { return narrow_lib(LoadResString(key)); }

// A view that records what the flow shows, one line per event, and plays the
// user: a script of inputs while the wizard waits for the user, answers to
// its questions, and one input the moment the installation starts.
class RecordingView : public WizardView {
 public:
  // The script and the answers are copies that belong to the view, so one scenario can't use up
  // the inputs of another. The answers are taken from the front, one for each question.
  RecordingView(bool window, std::vector<std::string> script, std::deque<bool> answers,
                std::string atInstalling, bool wantsDescription)
      : m_window(window),
        m_script(script),
        m_answers(answers),
        m_atInstalling(atInstalling),
        m_wantsDescription(wantsDescription) {}

  // The pointer is borrowed and has to be set before the first scripted input. In these tests the
  // flow is destroyed before the view, and from then on just the view's records are read.
  void setInput(WizardInput* input) override { m_input = input; }
  // What the front end of such a view would choose.
  ViewPolicy policy() const { return m_window ? kWindowPolicy : ViewPolicy(); }
  // Texts are recorded by their first line, the resource text; what follows
  // (the place and the reason, the counts, the log) is kept in m_details.
  void showError(const WideString& t) override {
    // Recorded before the interrupt is sent, so that whatever the flow shows in reply to the
    // signal comes after the box in the events.
    note("error " + first_line(t));
    interruptOnce();
  }
  void showNotice(const WideString& t) override {
    // Unlike an error, a notice is recorded whole. The recovery's notices carry the name of their
    // log in a later line, and with_log_named looks for it in the event itself.
    note("notice " + narrow_lib(t));
    interruptOnce();
  }
  bool askYesNo(const WideString& t) override {
    note("ask " + narrow_lib(t));
    // The front is read before it is popped. A question beyond the listed answers gets a no, so a
    // question a scenario didn't expect shows up in the events but doesn't confirm anything.
    const bool yes = !m_answers.empty() && m_answers.front();
    if (!m_answers.empty()) m_answers.pop_front();
    return yes;
  }
  void open() override { note("open"); }
  void showWelcome(const WideString&, bool navigation) override {
    note(navigation ? "welcome" : "welcome without navigation");
  }
  void showDirectoryChoice(const WideString& proposed) override {
    // The proposal counts as the user's choice until a "type " step replaces it, as the text in an
    // edit field would. A "next" straight after this page therefore takes the proposed directory.
    m_chosen = proposed;
    note("choice " + narrow_lib(proposed));
  }
  WideString chosenDirectory() override { return m_chosen; }
  void showInstalling() override {
    // Whether the window may be closed is asked at the moment the page appears. No scenario wants
    // "installing, closable", so a flow that allowed closing here would fail the comparison of
    // events.
    note(m_input->mayClose() ? "installing, closable" : "installing");
    // The input is played inside the flow's own call, so a cancel or a signal arrives at the same
    // point of each run and doesn't depend on how fast the worker is.
    act(m_atInstalling);
  }
  void showProgress(int32_t progress, const WideString& t) override {
    // Readings depend on timing, so they aren't recorded as events. A step backwards is, and since
    // no test wants that event, it fails whichever test compares the events.
    if (progress < m_lastProgress) note("progress went back");
    m_lastProgress = progress;
    if (m_onProgress) m_onProgress(progress, narrow_lib(t));
  }
  // Returns at once: the inputs come from runUntilClosed and from showInstalling, and there is no
  // window whose events could be waited for.
  void waitForInput() override {}
  void installingOver() override { note("over"); }
  void showOutcome(Outcome outcome, const WideString& t, const WideString&) override {
    const char* kind = outcome == Outcome::kInstalled ? "installed"
                       : outcome == Outcome::kFailed  ? "failed"
                                                      : "cancelled";
    // The launcher file is looked at while the outcome is being shown, so "(recorded)" proves that
    // the directory was written before success was announced. An unset m_recorded is tested first,
    // because calling an empty std::function throws.
    note(std::string("outcome ") + kind + " " + first_line(t) +
         (m_recorded && m_recorded() ? " (recorded)" : ""));
  }
  bool wantsDescription() override { return m_wantsDescription; }
  // Stands in for a window's event loop. Steps left over after close are skipped, so a script can
  // end in an extra "next" to show that a closed wizard does nothing more. A script that runs out
  // first simply returns, and then there is no "close" among the events.
  void runUntilClosed() override {
    for (const std::string& step : m_script) {
      if (m_closed) break;
      act(step);
    }
  }
  void close() override {
    m_closed = true;
    note("close");
  }

  // Compared as a whole and in order, so an event too many fails a test just as a missing one
  // does.
  std::vector<std::string> m_events;
  // Kept apart from the events because paths, reasons and counts differ between runs; the tests
  // that care about them search here.
  std::vector<std::string> m_details;
  // Whether the launcher file records the template directory now.
  std::function<bool()> m_recorded;
  // A signal taken while the first box is up, as a window's tick takes it.
  bool m_interruptAtMessage = false;
  // Each reading of the progress, as shown.
  std::function<void(int32_t, const std::string&)> m_onProgress;

 private:
  void note(const std::string& event) { m_events.push_back(event); }
  // For "A\nB\nC" this returns "A" and adds "B\nC" to m_details. Without a line break nothing is
  // added, and substr with npos as its length returns the whole text.
  std::string first_line(const WideString& text) {
    const std::string all = narrow_lib(text);
    const size_t end = all.find('\n');
    if (end != std::string::npos) m_details.push_back(all.substr(end + 1));
    return all.substr(0, end);
  }
  void interruptOnce() {
    if (!m_interruptAtMessage) return;
    // Cleared before the signal is sent, so a second box shown in reply can't send another one.
    m_interruptAtMessage = false;
    m_input->interrupt();
  }
  // Turns one word of the script into the call a button would make. A step that matches nothing is
  // ignored, and this is what lets an empty m_atInstalling mean no input at that moment.
  void act(const std::string& step) {
    if (step == "next") {
      m_input->next();
    } else if (step == "back") {
      m_input->back();
    } else if (step == "cancel") {
      m_input->cancel();
    } else if (step == "interrupt") {
      m_input->interrupt();
    } else if (step.rfind("type ", 0) == 0) {
      // Five is the length of "type " with its space. What follows may be empty, as in the step
      // "type ", which stands for a cleared field.
      m_chosen = widen_lib(step.substr(5));
    }
  }

  bool m_window;
  std::vector<std::string> m_script;
  std::deque<bool> m_answers;
  std::string m_atInstalling;
  bool m_wantsDescription;
  WizardInput* m_input = nullptr;
  WideString m_chosen;
  // Kept for the view's whole life and not reset between installations: where one run installs
  // twice, the second one's first reading is compared with the first one's last.
  int32_t m_lastProgress = 0;
  bool m_closed = false;
};

// Takes the place of a real pause: the length is noted and the run goes on at once, so the tests
// don't wait and can still compare how long the flow would have paused.
std::vector<int> g_pauses;
void record_pause(int ms) { g_pauses.push_back(ms); }

// How the kit is laid out before the run: kMissing has no file at the path, kUnknownPath passes an
// empty path, kDamaged is a file of plain text, and kDocumentOutside is a well-formed kit whose
// description is named by a path that starts with "../".
enum class Kit { kGood, kMissing, kUnknownPath, kDamaged, kDocumentOutside };
// kUnderAFile puts a plain file where the proposed directory's parent belongs, which makes the
// installation fail after the wizard has started normally.
enum class Target { kProposed, kUnderAFile };

// One run and all that has to be true after it. The rows are initialised by position, so a field
// added or moved here has to be added or moved in each row.
struct Scenario {
  const char* note;
  Kit kit;
  Target target;
  bool window;
  bool silent;
  std::vector<std::string> script;
  std::deque<bool> answers;
  std::string atInstalling;
  bool wantsDescription;
  // Events with "$X" for the English text of resource key X and "$T" for the
  // proposed template directory.
  std::vector<std::string> want;
  // The page the flow was on when it ended, which can be one in the middle: a confirmed cancel on
  // the welcome page leaves Welcome here.
  PageState state;
  // In the rows with a window this is 0 even after a missing kit, a failure or a confirmed cancel,
  // and 4 after a signal. Without a window it follows the table of UnattendedExitStatus.
  int exit;
  bool installed;  // the kit's files are in the target afterwards
  bool opened;     // the opener was started on the description
  // Empty where no pause is wanted: in the runs without a window, and in those that don't reach
  // success.
  std::vector<int> pauses;
};

class WizardFlowTest : public ::testing::Test {
 protected:
  // Gives each test a home, a temporary directory and a program directory of its own, so that a
  // run finds no settings of the real user and leaves nothing in the real home.
  void SetUp() override {
    // The wanted events are built from the resource texts, and the language is fixed so that the
    // tests don't depend on the machine's locale.
    set_resource_lang(kLangEn);
    mkdir(m_dir.sub("home").c_str(), 0755);
    mkdir(m_dir.sub("tmp").c_str(), 0755);
    mkdir(m_dir.sub("bin").c_str(), 0755);
    write_file(m_dir.sub("bin/xdg-open"),
               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + m_dir.sub("opened") + "\"\n");
    // Without the execute permission the search through PATH would pass over this script and could
    // start the real opener.
    chmod(m_dir.sub("bin/xdg-open").c_str(), 0755);
    m_home.emplace("HOME", m_dir.sub("home").c_str());
    m_tmp.emplace("TMPDIR", m_dir.sub("tmp").c_str());
    const char* path = getenv("PATH");
    m_path.emplace("PATH", (m_dir.sub("bin") + ":" + (path != nullptr ? path : "")).c_str());
    g_pauses.clear();
  }

  // "$T" is tested before the resource keys, so a key that begins with T can't be written in an
  // event. The text put in goes straight to the output and isn't searched again, so a '$' in a
  // path or a resource text does no harm.
  std::string expand(const std::string& event, const std::string& proposed) {
    std::string out;
    for (size_t i = 0; i < event.size(); ++i) {
      if (event[i] == '$' && i + 1 < event.size() && event[i + 1] == 'T') {
        out += proposed;
        ++i;
      } else if (event[i] == '$') {
        size_t end = i + 1;
        while (end < event.size() && (isupper(event[end]) || event[end] == '_')) ++end;
        // The key is the longest run of capitals and underscores after the '$'. In "ask
        // $IDS_ACCEPT_CANCEL" the '$' is at 4 and end becomes 22, which gives a key of 22 - 4 - 1
        // = 17 characters; the space before "(recorded)" ends a key in the same way.
        out += text(event.substr(i + 1, end - i - 1).c_str());
        // One short of the end, because the loop's own step moves on to the character after the
        // key.
        i = end - 1;
      } else {
        out += event[i];
      }
    }
    return out;
  }

  // Runs a flow over `view` on the kit at `kit` in a window's way; its last page.
  PageState runInWindow(RecordingView& view, const std::string& kit) {
    // The silent setting and the template directory keep their defaults, so the directory comes
    // from the view's page.
    FlowSettings settings;
    settings.policy = view.policy();
    settings.kitPath = widen_lib(kit);
    settings.pause = record_pause;
    WizardFlow flow(view, settings);
    flow.run();
    // Read while the flow still exists; the view belongs to the caller and can be examined
    // afterwards.
    return flow.pageState();
  }

  TempDir m_dir;
  // Optional because their values need the directories that SetUp makes. They are declared after
  // m_dir and so destroyed before it, while the paths they hold still exist.
  std::optional<ScopedEnv> m_home, m_tmp, m_path;
};

TEST_F(WizardFlowTest, Scenarios) {
  const std::vector<std::string> kInstalled = {"installing", "over",
                                               "outcome installed $IDS_SUCCESS_FINISH (recorded)"};
  // Takes the first list by value and appends to that copy, so kInstalled can be used in many rows
  // unchanged.
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Several scripts go on past the point where the wizard should have ended, to show that the
  // surplus steps have no effect. The row with a line break in the directory matters because the
  // launcher file holds one "key=value" per line: the text after the break would become an entry
  // of its own there.
  const Scenario scenarios[] = {
      {"kit missing: the window never opens",
       Kit::kMissing,
       Target::kProposed,
       true,
       false,
       {},
       {},
       "",
       true,
       {"error $IDS_ERROR_NOSOURCE"},
       Start,
       0,
       false,
       false,
       {}},
      {"kit missing without a window",
       Kit::kMissing,
       Target::kProposed,
       false,
       true,
       {},
       {},
       "",
       false,
       {"error $IDS_ERROR_NOSOURCE"},
       Start,
       2,
       false,
       false,
       {}},
      {"kit directory unknown",
       Kit::kUnknownPath,
       Target::kProposed,
       false,
       true,
       {},
       {},
       "",
       false,
       {"error $IDS_ERROR_NOSOURCE"},
       Start,
       2,
       false,
       false,
       {}},
      {"kit damaged",
       Kit::kDamaged,
       Target::kProposed,
       false,
       true,
       {},
       {},
       "",
       false,
       {"error $IDS_ERROR_DAMAGEDSOURCE"},
       Start,
       2,
       false,
       false,
       {}},
      {"window: next, next, finish with the description",
       Kit::kGood,
       Target::kProposed,
       true,
       false,
       {"next", "next", "next"},
       {},
       "",
       true,
       join({"open", "welcome", "choice $T"}, join(kInstalled, {"close"})),
       SuccessFinal,
       0,
       true,
       true,
       {1000}},
      {"window: the description unticked opens nothing",
       Kit::kGood,
       Target::kProposed,
       true,
       false,
       {"next", "next", "next"},
       {},
       "",
       false,
       join({"open", "welcome", "choice $T"}, join(kInstalled, {"close"})),
       SuccessFinal,
       0,
       true,
       false,
       {1000}},
      {"window: back to the welcome page and on again",
       Kit::kGood,
       Target::kProposed,
       true,
       false,
       {"next", "back", "next", "next"},
       {},
       "",
       false,
       join({"open", "welcome", "choice $T", "welcome", "choice $T"}, kInstalled),
       SuccessFinal,
       0,
       true,
       false,
       {1000}},
      {"window: an empty directory is refused, the page stays",
       Kit::kGood,
       Target::kProposed,
       true,
       false,
       {"next", "type ", "next", "cancel"},
       {true},
       "",
       false,
       {"open", "welcome", "choice $T", "notice $IDS_SETUP_EMPTYTARGET", "ask $IDS_ACCEPT_CANCEL",
        "close"},
       SelectPath,
       0,
       false,
       false,
       {}},
      {"window: a directory with a line break is refused, the page stays",
       Kit::kGood,
       Target::kProposed,
       true,
       false,
       {"next", "type /srv/t\nConfigurationTemplatesLocation=/elsewhere", "next", "cancel"},
       {true},
       "",
       false,
       {"open", "welcome", "choice $T", "notice $IDS_SETUP_EMPTYTARGET", "ask $IDS_ACCEPT_CANCEL",
        "close"},
       SelectPath,
       0,
       false,
       false,
       {}},
      {"window: cancel answered no, then yes",
       Kit::kGood,
       Target::kProposed,
       true,
       false,
       {"cancel", "cancel", "next"},
       {false, true},
       "",
       false,
       {"open", "welcome", "ask $IDS_ACCEPT_CANCEL", "ask $IDS_ACCEPT_CANCEL", "close"},
       Welcome,
       0,
       false,
       false,
       {}},
      {"window: a signal outside the installation ends the wizard as a cancel",
       Kit::kGood,
       Target::kProposed,
       true,
       false,
       {"interrupt", "next", "next"},
       {},
       "",
       false,
       {"open", "welcome", "close"},
       Welcome,
       4,
       false,
       false,
       {}},
      {"window: a signal during the installation undoes it without a question and ends the "
       "wizard",
       Kit::kGood,
       Target::kProposed,
       true,
       false,
       {"next", "next", "next"},
       {},
       "interrupt",
       false,
       {"open", "welcome", "choice $T", "installing", "over",
        "outcome cancelled $IDS_CANCEL_FINISH", "close"},
       CancelFinal,
       4,
       false,
       false,
       {}},
      {"window: cancel during the installation",
       Kit::kGood,
       Target::kProposed,
       true,
       false,
       {"next", "next", "next"},
       {true},
       "cancel",
       true,
       {"open", "welcome", "choice $T", "installing", "ask $IDS_ACCEPT_CANCEL", "over",
        "outcome cancelled $IDS_CANCEL_FINISH", "close"},
       CancelFinal,
       0,
       false,
       false,
       {}},
      {"window: cancel during the installation answered no",
       Kit::kGood,
       Target::kProposed,
       true,
       false,
       {"next", "next"},
       {false},
       "cancel",
       false,
       {"open", "welcome", "choice $T", "installing", "ask $IDS_ACCEPT_CANCEL", "over",
        "outcome installed $IDS_SUCCESS_FINISH (recorded)"},
       SuccessFinal,
       0,
       true,
       false,
       {1000}},
      {"window: cancel on the success page closes without the description",
       Kit::kGood,
       Target::kProposed,
       true,
       false,
       {"next", "next", "cancel", "next"},
       {true},
       "",
       true,
       join({"open", "welcome", "choice $T"},
            join(kInstalled, {"ask $IDS_ACCEPT_CANCEL", "close"})),
       SuccessFinal,
       0,
       true,
       false,
       {1000}},
      {"window: a failed installation, Finish opens nothing",
       Kit::kGood,
       Target::kUnderAFile,
       true,
       false,
       {"next", "next", "next"},
       {},
       "",
       true,
       {"open", "welcome", "choice $T", "installing", "over", "error $IDS_INSTALL_ERROR",
        "outcome failed $IDS_ERROR_FINISH", "close"},
       ErrorFinal,
       0,
       false,
       false,
       {}},
      {"window: a description outside the directory is never opened",
       Kit::kDocumentOutside,
       Target::kProposed,
       true,
       false,
       {"next", "next", "next"},
       {},
       "",
       true,
       join({"open", "welcome", "choice $T"}, join(kInstalled, {"close"})),
       SuccessFinal,
       0,
       true,
       false,
       {1000}},
      {"window, silent: installs at once, no Finish",
       Kit::kGood,
       Target::kProposed,
       true,
       true,
       {},
       {},
       "",
       true,
       join({"open", "welcome without navigation"}, kInstalled),
       SuccessFinal,
       0,
       true,
       false,
       {1000}},
      {"terminal: installs, no pause",
       Kit::kGood,
       Target::kProposed,
       false,
       true,
       {},
       {},
       "",
       false,
       join({"open", "welcome without navigation"}, kInstalled),
       SuccessFinal,
       0,
       true,
       false,
       {}},
      {"terminal: a signal as the installation starts",
       Kit::kGood,
       Target::kProposed,
       false,
       true,
       {},
       {},
       "interrupt",
       false,
       {"open", "welcome without navigation", "installing", "over",
        "outcome cancelled $IDS_CANCEL_FINISH"},
       CancelFinal,
       4,
       false,
       false,
       {}},
      {"terminal: a failed installation",
       Kit::kGood,
       Target::kUnderAFile,
       false,
       true,
       {},
       {},
       "",
       false,
       {"open", "welcome without navigation", "installing", "over", "error $IDS_INSTALL_ERROR",
        "outcome failed $IDS_ERROR_FINISH"},
       ErrorFinal,
       1,
       false,
       false,
       {}},
  };
  for (const Scenario& c : scenarios) {
    SCOPED_TRACE(c.note);
    // The home is made anew for each row. An installed kit or a launcher file from the row before
    // would otherwise make a later check of "installed" or "untouched" meaningless.
    remove_tree(m_dir.sub("home"));
    mkdir(m_dir.sub("home").c_str(), 0755);
    remove_tree(m_dir.sub("opened"));
    remove_tree(m_dir.sub("outside.htm"));
    g_pauses.clear();

    const std::string kit = m_dir.sub("vornx8.efd");
    // Removed first and written again below just for the rows that need it, so for kMissing there
    // really is no file at this path.
    remove_tree(kit);
    // Written with a backslash on purpose: the opener is expected to get the path with
    // "docs/readme.htm", so the separator has to be converted on the way.
    std::string document = "docs\\readme.htm";
    if (c.kit == Kit::kDocumentOutside) {
      document = "../outside.htm";
      write_file(m_dir.sub("outside.htm"), "not the kit's");
    }
    if (c.kit == Kit::kDamaged) write_file(kit, "not a kit at all");
    if (c.kit == Kit::kGood || c.kit == Kit::kDocumentOutside) {
      write_kit(kit, {{"en", "Product", "Vendor", document}},
                {{"docs/readme.htm", "<html>", 1262304000}, {"a.txt", "alpha", 1262304000}});
    }
    // Worked out as the flow is expected to propose it, and after HOME points into the test's
    // directory. It ends in a slash, so file names can be appended directly.
    const std::string proposed = narrow_lib(qx_app_data_dir(false)) + "tmplts/";
    // "tmplts/" has seven characters and the slash before it is the eighth, so cutting 8 turns
    // "/h/x/tmplts/" into "/h/x". The directories above that, here "/h", are made for real, and
    // "/h/x" itself becomes the file in the way.
    if (c.target == Target::kUnderAFile) {
      // The proposed directory's parent is a file: nothing can be made there.
      const std::string parent = proposed.substr(0, proposed.size() - 8);
      ASSERT_EQ(system(("mkdir -p '" + parent.substr(0, parent.rfind('/')) + "'").c_str()), 0);
      write_file(parent, "a file where a directory should be");
    }

    RecordingView view(c.window, c.script, c.answers, c.atInstalling, c.wantsDescription);
    const std::string config = narrow_lib(get_local_config_file_path());
    // Without the final slash, since the launcher file names the directory that way.
    const std::string recordedDir = proposed.substr(0, proposed.size() - 1);
    // Asks for the file's existence first, because before the first installation there is none to
    // read. The strings are captured by reference and live as long as the view, to the end of this
    // pass.
    view.m_recorded = [&] {
      return path_exists(config) && read_file(config).find(recordedDir) != std::string::npos;
    };
    FlowSettings settings;
    settings.silent = c.silent;
    // An empty path stands for a kit directory that couldn't be found out, as opposed to a path
    // where no kit lies.
    settings.kitPath = c.kit == Kit::kUnknownPath ? WideString() : widen_lib(kit);
    settings.pause = record_pause;
    settings.policy = view.policy();
    {
      // The inner block ends the flow's life before the disk is examined, so the checks below also
      // cover what its destructor clears away. Page and status have to be read inside it.
      WizardFlow flow(view, settings);
      flow.run();
      EXPECT_EQ(flow.pageState(), c.state);
      EXPECT_EQ(flow.exitStatus(), c.exit);
    }
    std::vector<std::string> want;
    for (const std::string& e : c.want) want.push_back(expand(e, proposed));
    EXPECT_EQ(view.m_events, want);
    EXPECT_EQ(path_exists(proposed + "a.txt"), c.installed);
    EXPECT_EQ(path_exists(m_dir.sub("opened")), c.opened);
    if (c.opened) {
      // The exact comparison shows both that the opener was started once and that it got the full
      // path inside the template directory.
      EXPECT_EQ(read_file(m_dir.sub("opened")), proposed + "docs/readme.htm\n");
    }
    // The home was new, so a launcher file that exists after a failure or a cancel can have been
    // written by this run alone.
    if (c.state != SuccessFinal) {
      EXPECT_FALSE(path_exists(config)) << "launcher file untouched";
    }
    EXPECT_EQ(g_pauses, c.pauses);
    // Checked after each row, so a failed, cancelled or refused run has to clear up its temporary
    // files just like a successful one.
    EXPECT_TRUE(list_names(m_dir.sub("tmp")).empty()) << "the unpacked kit and backups are gone";
  }
}

// The worker is held at each file until the view has shown a reading that
// names it; readings that name a file go "File i of n: path".
std::mutex g_shownMutex;
// Signalled after each name added to g_shown, to wake a worker that is waiting for it.
std::condition_variable g_shownChanged;
std::vector<std::string> g_shown;  // the names the view has shown
// Runs as the installer's hook before each file. The list is searched before the first wait, so a
// name shown earlier releases the worker at once and no wake-up can be missed. There is no time
// limit, so the hook needs a view whose m_onProgress adds to g_shown.
void hold_until_shown(const WideString& path) {
  std::unique_lock<std::mutex> lock(g_shownMutex);
  const std::string name = narrow_lib(path);
  g_shownChanged.wait(
      lock, [&] { return std::find(g_shown.begin(), g_shown.end(), name) != g_shown.end(); });
}

// At every moment of a run, the count, the name and the bar describe the
// same file: file i of n is shown with the i-th name and 100 * (i - 1) / n
// per cent, for each file of the kit (held until it is shown), though the
// files done are counted a batch at a time.
TEST_F(WizardFlowTest, TheCountTheNameAndTheBarDescribeTheSameFile) {
  const std::string kit = m_dir.sub("vornx8.efd");
  std::vector<KitFile> files;
  // Seven doesn't divide 100, and the bar's wanted values are 0, 14, 28, 42, 57, 71 and 85. They
  // are all different, so a bar that belongs to the file before or after is noticed.
  const size_t kFiles = 7;
  for (size_t i = 0; i < kFiles; ++i) {
    files.push_back({"f" + std::to_string(i) + ".txt", "file " + std::to_string(i), 1262304000});
  }
  write_kit(kit, {{"en", "Product", "Vendor", "f0.txt"}}, files);
  RecordingView view(true, {"next", "next", "next"}, {}, "", false);
  std::vector<std::string> faults;
  std::vector<bool> seen(kFiles, false);
  const std::string count = text("IDS_PROGRESS_COUNT");
  view.m_onProgress = [&](int32_t progress, const std::string& shown) {
    // The text is cut at its placeholders, so the check follows the wording of the resource. With
    // "File %1 of %2" one is 5 and two is 11, which leaves "File " in front and " of " (11 - 5 - 2
    // = 4 characters) in between.
    const size_t one = count.find("%1");
    const size_t two = count.find("%2");
    const std::string head = count.substr(0, one);
    const std::string of = count.substr(one + 2, two - one - 2);
    if (shown.rfind(head, 0) != 0) return;  // the preparing and the finishing texts
    size_t digits = 0;
    // stoul stops at the first character that isn't a digit and reports how many it used. For
    // "File 3 of 7: /t/f2.txt" it reads 3 with one digit; the total then starts at 5 + 1 + 4 = 10,
    // where 7 is read up to the colon.
    const size_t number = std::stoul(shown.substr(head.size()), &digits);
    const size_t total = std::stoul(shown.substr(head.size() + digits + of.size()));
    const std::string path = shown.substr(shown.find(": ") + 2);
    const std::string name = path.substr(path.rfind('/') + 1);
    // For "File 3 of 7" the name has to be that of files[2], "f2.txt", and the bar 100 * 2 / 7 =
    // 28. The range of the number is tested before it is used as an index, and the order of these
    // conditions has to stay that way.
    if (total != kFiles || number < 1 || number > kFiles || name != files[number - 1].name ||
        progress != static_cast<int32_t>(100 * (number - 1) / kFiles)) {
      const std::string fault = std::to_string(progress) + "% " + shown;
      // The same reading can be shown many times while the worker is held, so repeats in a row are
      // kept once.
      if (faults.empty() || faults.back() != fault) faults.push_back(fault);
    } else {
      seen[number - 1] = true;
    }
    // Shown, right or wrong: the worker goes on.
    {
      // Locked just while the name is added, and released before the notification so that the
      // woken worker can take the mutex straight away. The whole path is stored, because
      // hold_until_shown compares whole paths.
      std::lock_guard<std::mutex> lock(g_shownMutex);
      g_shown.push_back(path);
    }
    g_shownChanged.notify_all();
  };
  // Cleared before the run, while no worker exists, so it needs no lock. A path left from an
  // earlier run could release the worker too soon.
  g_shown.clear();
  // The hook is static and so shared by all installers. It is taken out again after the run, or
  // later tests would wait for names that their views don't add.
  Installer::s_beforeFile = hold_until_shown;
  // An EXPECT and not an ASSERT: a failed ASSERT would leave the test here, with the hook still in
  // place.
  EXPECT_EQ(runInWindow(view, kit), SuccessFinal);
  Installer::s_beforeFile = nullptr;
  EXPECT_EQ(faults, std::vector<std::string>());
  // An empty list of faults would also come from a run that showed no counts at all. This proves
  // that each of the seven files was shown at least once with the right name and percentage.
  EXPECT_EQ(seen, std::vector<bool>(kFiles, true));
}

// A failed installation in a window: the error page says what to try and
// Back leads to the directory page, where another directory installs; a
// terminal (silent) run has neither the hint nor the way back.
TEST_F(WizardFlowTest, BackAfterAFailureInstallsIntoAnotherDirectory) {
  const std::string kit = m_dir.sub("vornx8.efd");
  write_kit(kit, {{"en", "Product", "Vendor", "a.txt"}}, {{"a.txt", "alpha", 1262304000}});
  // A plain file, so a template directory "t" below it can't be made, and the error's reason can
  // be foretold: "Not a directory".
  const std::string blocked = m_dir.sub("blocked");
  write_file(blocked, "a file where a directory should be");
  const std::string other = m_dir.sub("other");
  struct Case {
    bool window;
    std::vector<std::string> script;
    std::vector<std::string> want;
    PageState state;
    bool installed;
    const char* note;
  } cases[] = {
      {true,
       {"next", "type " + blocked + "/t", "next", "back", "type " + other, "next", "next"},
       {"open", "welcome", "choice $T", "installing", "over", "error $IDS_INSTALL_ERROR",
        "outcome failed $IDS_ERROR_FINISH", "choice " + blocked + "/t", "installing", "over",
        "outcome installed $IDS_SUCCESS_FINISH", "close"},
       SuccessFinal,
       true,
       "window: Back, another directory, success"},
      {true,
       {"next", "type " + blocked + "/t", "next", "next"},
       {"open", "welcome", "choice $T", "installing", "over", "error $IDS_INSTALL_ERROR",
        "outcome failed $IDS_ERROR_FINISH", "close"},
       ErrorFinal,
       false,
       "window: Finish"},
  };
  const std::string proposed = narrow_lib(qx_app_data_dir(false)) + "tmplts/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // Removed before each case, so that a.txt found there afterwards was installed by this case.
    remove_tree(other);
    RecordingView view(c.window, c.script, {}, "", false);
    EXPECT_EQ(runInWindow(view, kit), c.state);
    std::vector<std::string> want;
    for (const std::string& e : c.want) want.push_back(expand(e, proposed));
    EXPECT_EQ(view.m_events, want);
    EXPECT_EQ(path_exists(other + "/a.txt"), c.installed);
    // The box's line, then the error page's: the place and its reason, what
    // to try, the log.
    ASSERT_GE(view.m_details.size(), 2u);
    // The first detail is what followed the first line of the error box, the second what followed
    // that of the outcome page. The box has the place and its reason and nothing more.
    EXPECT_EQ(view.m_details[0], blocked + ": Not a directory");
    const std::string& details = view.m_details[1];
    // Found at 0 means that the page's details begin with this line; the text on what to try has
    // to come somewhere after it.
    EXPECT_EQ(details.find(blocked + ": Not a directory\n"), 0u) << details;
    EXPECT_NE(details.find(text("IDS_ERROR_TRY")), std::string::npos) << details;
  }
  // Silent: no hint to go back, and Back does nothing.
  RecordingView view(false, {"back", "next"}, {}, "", false);
  FlowSettings settings;
  settings.policy = view.policy();
  settings.silent = true;
  settings.kitPath = widen_lib(kit);
  // Given through the settings, since a silent run has no page on which the blocked directory
  // could be typed.
  settings.templateDir = widen_lib(blocked + "/t");
  {
    WizardFlow flow(view, settings);
    flow.run();
    EXPECT_EQ(flow.pageState(), ErrorFinal);
    // Called on the flow itself and not left to the view's script, so the button's action is
    // tested on the error page for certain.
    flow.back();
    EXPECT_EQ(flow.pageState(), ErrorFinal);
  }
  for (const std::string& d : view.m_details) {
    EXPECT_EQ(d.find(text("IDS_ERROR_TRY")), std::string::npos) << d;
  }
  // What to try without a Back: with the command line.
  ASSERT_FALSE(view.m_details.empty());
  EXPECT_NE(view.m_details.back().find(text("IDS_ERROR_TRY_TERMINAL")), std::string::npos)
      << view.m_details.back();
}

// What a process killed half way through an installation into `tmpl` leaves:
// a journal and a new version of a.txt in place.
// The events with the line that names the recovery's log, which must be a
// recovery's log, put as "\n[recovery log]".
std::vector<std::string> with_log_named(std::vector<std::string> events) {
  // The resource line is filled in with a control character where the path goes, and is then cut
  // there. Whatever the wording, this gives the text before and after the path: "Log: \x01." would
  // be cut into "\nLog: " and ".".
  const std::string line = narrow_lib(fill_in_text(LoadResString("IDS_RECOVERY_LOG"), {u"\x01"}));
  const std::string before = "\n" + line.substr(0, line.find('\x01'));
  const std::string after = line.substr(line.find('\x01') + 1);
  for (std::string& event : events) {
    const size_t at = event.find(before);
    // The size is tested before the subtraction below, which is unsigned and would wrap to a huge
    // length for an event that is too short.
    if (at == std::string::npos || event.size() < at + before.size() + after.size()) continue;
    const std::string path =
        event.substr(at + before.size(), event.size() - at - before.size() - after.size());
    // The file named has to exist with a recovery log's first words. If it doesn't, the event
    // stays as it is and the comparison with kLogged fails, so a wrong path isn't hidden by the
    // replacement.
    if (read_file(path).rfind("vornsetup recovery, ", 0) != 0) continue;
    event = event.substr(0, at) + "\n[recovery log]";
  }
  return events;
}
// What with_log_named puts in place of the line, so wanted notices append this and needn't know
// the log's file name.
const char kLogged[] = "\n[recovery log]";

// Goes through the steps of a real installation up to the new file being in place, and then lets
// the object go without commit or rollback. It returns void because the ASSERT macros need that;
// one that fails leaves just this helper, and the calling test goes on.
void leave_half_done_installation(const std::string& tmpl) {
  Rollback dead;
  ASSERT_EQ(0u, dead.start(TemplateDir::absolute(widen_lib(tmpl + "/"))));
  HANDLE out = kInvalidHandle;
  ASSERT_EQ(0u, dead.createNewVersion(0, widen_lib(tmpl + "/a.txt"), &out));
  uint32_t written = 0;
  // 14 is the length of "half-installed" without its terminating null, so reading the file back
  // gives exactly this text.
  ASSERT_EQ(0u, FileSystem::WriteFile(out, "half-installed", 14, &written, nullptr));
  ASSERT_EQ(0u, dead.finishNewVersion(0, widen_lib(tmpl + "/a.txt"), out));
  // The recovery has no more than the disk to work from, as this object's memory is gone by then,
  // so the journal is flushed before the old file is replaced.
  ASSERT_EQ(0u, dead.flush());
  Rollback::Placed placed;
  ASSERT_EQ(0u, dead.placeNewVersion(0, widen_lib(tmpl + "/a.txt"), EpochToFileTime(2000000000L),
                                     &placed));
  // Destroyed without stop or rollback: what a killed process leaves.
}

// An installation that died half way is undone before anything else, before
// the kit is even looked for (here there is none), and the user is told: a
// notice first, then the run goes on as it would have. A dry run leaves it.
TEST_F(WizardFlowTest, AHalfDoneInstallationIsUndoneFirstAndTheUserIsTold) {
  // With this variable out of the way the state folder is ".local/state" in HOME, which the
  // fixture has moved into the test's directory. A value from the real environment would lead the
  // journal and the logs elsewhere.
  ScopedEnv state("XDG_STATE_HOME", nullptr);
  const std::string tmpl = m_dir.sub("templates");
  mkdir(tmpl.c_str(), 0755);
  write_file(tmpl + "/a.txt", "old a");
  // Taken before the first half-done installation, so it is the state that each recovery has to
  // bring back.
  const Tree before = snapshot(tmpl);
  const std::string undone =
      narrow_lib(fill_in_text(LoadResString("IDS_RECOVERY_UNDONE"), {widen_lib(tmpl)}));
  struct Case {
    bool window;
    bool dryRun;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {true, false, {"notice " + undone + kLogged, "error " + text("IDS_ERROR_NOSOURCE")}},
      {false, false, {"notice " + undone + kLogged, "error " + text("IDS_ERROR_NOSOURCE")}},
      {false, true, {"error " + text("IDS_ERROR_NOSOURCE")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window ? "window" : "terminal") + (c.dryRun ? ", dry run" : ""));
    // Made anew for each case, because the recovery in the case before has used up the journal.
    leave_half_done_installation(tmpl);
    RecordingView view(c.window, {}, {}, "", false);
    FlowSettings settings;
    settings.policy = view.policy();
    settings.silent = !c.window;
    settings.dryRun = c.dryRun;
    settings.kitPath = widen_lib(m_dir.sub("missing/vornx8.efd"));
    {
      WizardFlow flow(view, settings);
      flow.run();
    }
    EXPECT_EQ(c.want, with_log_named(view.m_events));
    if (c.dryRun) {
      // After a dry run the new version is still in place and the journal still there: the
      // recovery called here finds one installation and undoes it. This call is also what makes
      // the comparison with the earlier tree hold in this case, so it has to come before it.
      EXPECT_EQ("half-installed", read_file(tmpl + "/a.txt")) << "the dry run touched it";
      EXPECT_EQ(1u, recover_abandoned_installations().size());
    }
    EXPECT_EQ("", tree_diff(before, snapshot(tmpl)));
  }
}

// The start's recovery writes a log of its own beside the runs' logs: which
// journal, which directory, what it did, the outcome; the report names it.
TEST_F(WizardFlowTest, TheRecoveryWritesALogOfItsOwnThatTheReportNames) {
  ScopedEnv state("XDG_STATE_HOME", nullptr);
  const std::string tmpl = m_dir.sub("templates");
  mkdir(tmpl.c_str(), 0755);
  write_file(tmpl + "/a.txt", "old a");
  leave_half_done_installation(tmpl);
  const std::string report = m_dir.sub("report.json");
  RecordingView view(false, {}, {}, "", false);
  FlowSettings settings;
  settings.policy = view.policy();
  settings.silent = true;
  settings.kitPath = widen_lib(m_dir.sub("missing/vornx8.efd"));
  settings.report = widen_lib(report);
  {
    WizardFlow flow(view, settings);
    flow.run();
  }
  EXPECT_EQ("old a", read_file(tmpl + "/a.txt"));
  const std::string logs = m_dir.sub("home/.local/state/vornsetup/logs");
  const std::vector<std::string> names = list_names(logs, "recovery-");
  // An ASSERT, since names[0] is read next. Exactly one log is wanted for one start.
  ASSERT_EQ(1u, names.size());
  const std::string path = logs + "/" + names[0];
  const std::string json = read_file(report);
  EXPECT_NE(std::string::npos, json.find("\"recovery_log\": \"" + path + "\"")) << json;
  const std::string log = read_file(path);
  EXPECT_EQ(0u, log.rfind("vornsetup recovery, ", 0)) << log;
  // The leading "\n" ties each text to the start of a line. The journal's line is given up to a
  // path prefix, so it has no "\n" at its end. One kept version and no removed file are wanted
  // because a.txt existed before: the old one is put back, and no new name has to go. The
  // std::string around the last two gives the list a single element type.
  for (const std::string& line :
       {"\njournal: " + m_dir.sub("home/.local/state/vornsetup/qxstp"),
        "\ntemplate directory: " + tmpl + "\n",
        std::string("\nundone: 0 installed files removed, 1 kept versions put back\n"),
        std::string("\noutcome: undone 1, completed 0, kept 0, left as they were 0\n")}) {
    EXPECT_NE(std::string::npos, log.find(line)) << line << " in\n" << log;
  }
  // Here the log's path is known, so the event is compared with the real path in it and
  // with_log_named isn't needed.
  EXPECT_EQ(
      (std::vector<std::string>{
          "notice " +
              narrow_lib(fill_in_text(LoadResString("IDS_RECOVERY_UNDONE"), {widen_lib(tmpl)})) +
              "\n" + narrow_lib(fill_in_text(LoadResString("IDS_RECOVERY_LOG"), {widen_lib(path)})),
          "error " + text("IDS_ERROR_NOSOURCE")}),
      view.m_events);
}

// A signal taken while the box about an undone installation is up (a
// window's tick takes it there) cancels the run: nothing more is looked at
// or waited for, the wizard does not appear and nothing is installed, with
// -S or without, and the status and the report say cancelled.
TEST_F(WizardFlowTest, ASignalWhileTheRecoveryBoxIsUpIsTheCancel) {
  ScopedEnv state("XDG_STATE_HOME", nullptr);
  const std::string tmpl = m_dir.sub("templates");
  mkdir(tmpl.c_str(), 0755);
  write_file(tmpl + "/a.txt", "old a");
  const Tree before = snapshot(tmpl);
  const std::string kit = m_dir.sub("vornx8.efd");
  // A complete kit, unlike in the tests before: if the signal were lost, the run could go through
  // and b.txt would appear in the proposed directory.
  write_kit(kit, {{"en", "Product", "Vendor", "b.txt"}}, {{"b.txt", "beta", 1262304000}});
  const std::string proposed = narrow_lib(qx_app_data_dir(false)) + "tmplts/";
  const std::string undone =
      narrow_lib(fill_in_text(LoadResString("IDS_RECOVERY_UNDONE"), {widen_lib(tmpl)}));
  const std::string report = m_dir.sub("report.json");
  for (bool window : {true, false}) {
    for (bool silent : {true, false}) {
      if (!window && !silent) continue;  // a terminal runs only with -S
      SCOPED_TRACE(std::string(window ? "window" : "terminal") + (silent ? ", -S" : ""));
      leave_half_done_installation(tmpl);
      // The script would lead from the welcome page to a finished installation, so the wanted
      // events, which have a "close" but no "open", show that the wizard didn't appear.
      RecordingView view(window, {"next", "next", "next"}, {}, "", false);
      view.m_interruptAtMessage = true;
      FlowSettings settings;
      settings.policy = view.policy();
      settings.silent = silent;
      settings.kitPath = widen_lib(kit);
      settings.report = widen_lib(report);
      {
        WizardFlow flow(view, settings);
        flow.run();
        EXPECT_EQ(kExitCancelled, flow.exitStatus());
      }
      EXPECT_EQ((std::vector<std::string>{"notice " + undone + kLogged, "close"}),
                with_log_named(view.m_events));
      EXPECT_FALSE(path_exists(proposed + "b.txt")) << "installed after the signal";
      // The signal cancels the run and not the recovery, which had finished by the time its box
      // was shown; the old a.txt has to be back.
      EXPECT_EQ("", tree_diff(before, snapshot(tmpl))) << "the recovery itself still ran";
      const std::string json = read_file(report);
      EXPECT_NE(json.find("\"outcome\": \"cancelled\""), std::string::npos) << json;
      // The report has to keep the two results apart: the run was cancelled, while the earlier
      // installation was undone.
      EXPECT_NE(json.find("\"result\": \"undone\""), std::string::npos) << json;
    }
  }
}

// A half-done installation whose recorded path someone else wrote after the
// crash: undone all the same, and the user is told which entry was left as
// it was. A journal folder others can write to is not acted on at all, and
// the user is told that too.
TEST_F(WizardFlowTest, TheRecoveryNamesWhatItLeftAndWhatItDidNotTrust) {
  ScopedEnv state("XDG_STATE_HOME", nullptr);
  const std::string tmpl = m_dir.sub("templates");
  mkdir(tmpl.c_str(), 0755);
  {
    Rollback dead;
    ASSERT_EQ(0u, dead.start(TemplateDir::absolute(widen_lib(tmpl + "/"))));
    // The file is planned and the journal flushed, but no new version is made or placed. The
    // journal thus names a path at which this installation had not yet put anything.
    dead.planFile(0, widen_lib(tmpl + "/b.txt"));
    ASSERT_EQ(0u, dead.flush());
  }
  // Written after the journal's owner is gone, so it isn't the installation's own file, and a
  // recovery that removed it would destroy someone else's data.
  write_file(tmpl + "/b.txt", "written after the crash");
  const std::string folder = m_dir.sub("home/.local/state/vornsetup");
  struct Case {
    bool writableFolder;
    std::vector<std::string> want;
  };
  // The order of the cases matters: the journal is made once, the first case must leave it alone,
  // and the second then undoes it. The other way round there would be nothing left to report in
  // the folder that others can write to.
  const Case cases[] = {
      {true,
       {"notice " + narrow_lib(fill_in_text(LoadResString("IDS_RECOVERY_UNTRUSTED"),
                                            {widen_lib(folder + "/")})),
        "error " + text("IDS_ERROR_NOSOURCE")}},
      {false,
       {"notice " +
            narrow_lib(fill_in_text(LoadResString("IDS_RECOVERY_UNDONE"), {widen_lib(tmpl)})) +
            kLogged,
        "notice " +
            narrow_lib(fill_in_text(LoadResString("IDS_UNDO_LEFT"), {widen_lib(tmpl + "/b.txt")})),
        "error " + text("IDS_ERROR_NOSOURCE")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writableFolder ? "a folder others can write to" : "the user's own folder");
    // 0770 lets the group write to the folder, which is enough for the journal not to be acted on;
    // 0700 gives it back to the user alone.
    ASSERT_EQ(0, chmod(folder.c_str(), c.writableFolder ? 0770 : 0700));
    RecordingView view(false, {}, {}, "", false);
    FlowSettings settings;
    settings.policy = view.policy();
    settings.silent = true;
    settings.kitPath = widen_lib(m_dir.sub("missing/vornx8.efd"));
    {
      WizardFlow flow(view, settings);
      flow.run();
    }
    EXPECT_EQ(c.want, with_log_named(view.m_events));
    // Holds in both cases: in the first nothing is acted on, in the second the entry is left and
    // named in a notice of its own.
    EXPECT_EQ("written after the crash", read_file(tmpl + "/b.txt"));
  }
}

// An installation killed after its commit, before its launcher file was
// written: the next start records the directory (in the window and without
// one), says so, and the run goes on as it would have.
TEST_F(WizardFlowTest, ACommittedButUnrecordedInstallationIsRecordedFirstAndTheUserIsTold) {
  ScopedEnv state("XDG_STATE_HOME", nullptr);
  const std::string tmpl = m_dir.sub("templates");
  const std::string launcher = m_dir.sub("home/.Vorn/vornstart/vornstart.cfg");
  mkdir(tmpl.c_str(), 0755);
  // mkdir makes one level at a time, so the outer folder has to come first; the launcher file is
  // written into the inner one below.
  mkdir(m_dir.sub("home/.Vorn").c_str(), 0755);
  mkdir(m_dir.sub("home/.Vorn/vornstart").c_str(), 0755);
  const std::string recorded = narrow_lib(
      fill_in_text(LoadResString("IDS_RECOVERY_RECORDED"), {widen_lib(tmpl), widen_lib(launcher)}));
  for (bool window : {true, false}) {
    SCOPED_TRACE(window ? "window" : "terminal");
    // Written again in each pass, as the recovery of the pass before has added its line to it.
    write_file(launcher, "Other=1\nConfigurationTemplatesLocation=/old\n");
    {
      Rollback dead;
      ASSERT_EQ(0u, dead.start(TemplateDir::absolute(widen_lib(tmpl + "/"))));
      write_file(tmpl + "/a.txt", "installed");  // what the run had installed
      // The launcher file's path is handed to the commit, which lets a later start find out where
      // the directory still has to be recorded. From here on the installation counts as done, so
      // the recovery completes it and doesn't undo it.
      ASSERT_EQ(0u, dead.commit({widen_lib(launcher)}));
      // Destroyed before finishCommitted: what a process killed right then leaves.
    }
    RecordingView view(window, {}, {}, "", false);
    FlowSettings settings;
    settings.policy = view.policy();
    settings.silent = !window;
    settings.kitPath = widen_lib(m_dir.sub("missing/vornx8.efd"));
    {
      WizardFlow flow(view, settings);
      flow.run();
    }
    EXPECT_EQ((std::vector<std::string>{"notice " + recorded + kLogged,
                                        "error " + text("IDS_ERROR_NOSOURCE")}),
              with_log_named(view.m_events));
    // The new line stands directly before the old one with the same key, and the other lines keep
    // their text and order, so the user's earlier entries aren't lost.
    EXPECT_EQ("Other=1\nConfigurationTemplatesLocation=" + tmpl +
                  "\nConfigurationTemplatesLocation=/old\n",
              read_file(launcher));
    // A committed installation keeps its files; an undo here would have taken a.txt away.
    EXPECT_EQ("installed", read_file(tmpl + "/a.txt"));
    EXPECT_TRUE(recover_abandoned_installations().empty()) << "the journal is gone";
  }
}

}  // namespace
