// The GTK 4 view of the wizard: a window native on Wayland and X11 that
// scales with the screen, with the same pages (gtk4/gtk4_pages.h), buttons,
// keys, boxes and outcomes as the GTK+ 2 window, and an accessible name and
// role on every control. A thin adapter: it shows what the flow asks and
// passes on clicks and keys; every decision is the flow's
// (wizard/wizard_flow.h). Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "gtk4/gtk4_pages.h"
#include "wizard/wizard_view.h"

namespace gtk4 {

class Gtk4WizardView : public WizardView {
 public:
  explicit Gtk4WizardView(const std::string& title);
  ~Gtk4WizardView() override;
  Gtk4WizardView(const Gtk4WizardView&) = delete;
  Gtk4WizardView& operator=(const Gtk4WizardView&) = delete;

  void setInput(WizardInput* input) override { m_input = input; }
  void showError(const WideString& text) override;
  void showNotice(const WideString& text) override;
  bool askYesNo(const WideString& text) override;
  void open() override;
  void showWelcome(const WideString& text, bool navigation) override;
  void showDirectoryChoice(const WideString& proposed) override;
  WideString chosenDirectory() override;
  void showInstalling() override;
  void showProgress(int32_t progress, const WideString& message) override;
  void waitForInput() override;
  void installingOver() override;
  void showOutcome(Outcome outcome, const WideString& text, const WideString& templateDir) override;
  bool wantsDescription() override;
  void runUntilClosed() override;
  void close() override;

 protected:
  // What the window shows changed; nothing happens here. The end-to-end
  // tests' build of the wizard records each event (tests/support/seams/).
  virtual void windowShown() {}
  virtual void pageShown() {}
  // The current page has been drawn for the first time.
  virtual void pageDrawn() {}
  virtual void buttonsChanged() {}
  virtual void progressShown(int32_t /*progress*/) {}
  virtual void messageShown(const std::string& /*text*/, unsigned /*flags*/) {}
  virtual void messageAnswered(int /*result*/) {}

  int message(const WideString& text, unsigned flags);
  void setCurPage(WizardPage* page);
  // Finish in place of Next, Cancel off; `back`: Back to the directory page
  // stays (a failed or cancelled run).
  void setFinishButtons(bool back);
  void setNextLabel(const std::string& label);
  MessagePage* newMessagePage(const WideString& text);

  static void on_back_clicked(GtkButton* button, gpointer view);
  static void on_next_clicked(GtkButton* button, gpointer view);
  static void on_next_pressed(GtkGestureClick* gesture, int presses, double x, double y,
                              gpointer view);
  static void on_cancel_clicked(GtkButton* button, gpointer view);
  static gboolean on_key_pressed(GtkEventControllerKey* keys, guint keyval, guint keycode,
                                 GdkModifierType state, gpointer view);
  static gboolean on_close_request(GtkWindow* window, gpointer view);
  static void on_window_destroy(GtkWidget* widget, gpointer view);
  static void on_window_map(GtkWidget* widget, gpointer view);
  static void on_after_paint(GdkFrameClock* clock, gpointer view);
  static gboolean on_progress_tick(gpointer view);
  static gboolean on_signal_tick(gpointer view);
  // Passes a cancel signal that arrived on to the flow, once.
  void takeSignal();

  WizardInput* m_input;
  std::string m_title;
  GtkWidget* m_window;
  GtkWidget* m_stack;  // one child per page made so far, the current one visible
  GtkWidget* m_separator;
  GtkWidget* m_backButton;
  GtkWidget* m_nextButton;
  GtkWidget* m_cancelButton;
  GdkPaintable* m_backImage;
  MessagePage* m_welcomePage;
  DirSelectPage* m_dirSelectPage;
  ProgressPage* m_progressPage;
  SuccessFinalPage* m_successPage;
  MessagePage* m_errorPage;
  MessagePage* m_cancelPage;
  WizardPage* m_curPage;
  GdkFrameClock* m_clock;   // the window's, once it is mapped
  bool m_navigation;        // Back and Next are the user's (not silent mode)
  guint m_progressTimer;    // alive while the installation runs
  int32_t m_shownProgress;  // last progress value shown, -1 before the first
  WideString m_shownFile;   // last file line shown
  guint m_signalTimer;      // takes up the terminating signals, for the view's life
  bool m_signalTaken;       // one was passed on to the flow
  bool m_pageReady;         // the current page has been drawn: Next is taken
  int m_nextPresses;        // the pointer's press count of the click on Next, 0 for keys
};

}  // namespace gtk4
