// The GTK+ 2 view of the wizard: a fixed-size window with the pages
// (gtk2/gtk_pages.h), Back, Next and Cancel, message boxes and the folder
// chooser, the progress bar kept alive by a tick while the installation runs.
// A thin adapter: it shows what the flow asks and passes on clicks and keys;
// every decision is the flow's (wizard/wizard_flow.h). Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "gtk2/gtk_pages.h"
#include "wizard/wizard_view.h"

class GtkWizardView : public WizardView {
 public:
  explicit GtkWizardView(const std::string& title);
  ~GtkWizardView() override;
  GtkWizardView(const GtkWizardView&) = delete;
  GtkWizardView& operator=(const GtkWizardView&) = delete;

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
  // The current page has been drawn for the first time (its texts fitted).
  virtual void pageDrawn() {}
  virtual void buttonsChanged() {}
  virtual void progressShown(int32_t /*progress*/) {}
  virtual void messageShown(const std::string& /*text*/, unsigned /*flags*/) {}
  virtual void messageAnswered(int /*result*/) {}

  // A message box with the window's title (flags and result as messageBox).
  int message(const WideString& text, unsigned flags);
  void initMainWindow();
  void setCurPage(WizardDialogPage* page);
  // Finish in place of Next, Cancel off; `back`: Back to the directory page
  // stays (a failed or cancelled run).
  void setFinishButtons(bool back);
  void setNextLabel(const std::string& label);
  // Gives the three buttons one font and the width their widest label needs,
  // and places them at the right of the window (see the source).
  void layoutButtonRow();
  // Size hints and size of the window from m_width x m_height.
  void applyWindowSize();

  static int on_back_clicked(GtkWidget* widget, gpointer view);
  static int on_next_clicked(GtkWidget* widget, gpointer view);
  static int on_cancel_clicked(GtkWidget* widget, gpointer view);
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer view);
  static gboolean on_window_delete(GtkWidget* widget, GdkEvent* event, gpointer view);
  static void on_window_destroy(GtkWidget* widget, gpointer view);
  static void on_window_realize(GtkWidget* widget, gpointer view);
  static void on_text_overflow(GtkWidget* label, int overflow, void* view);
  // A message page whose text may make the window grow.
  MessagePage* newMessagePage(const WideString& text);
  static gboolean on_progress_tick(gpointer view);
  static gboolean on_signal_tick(gpointer view);
  // Passes a cancel signal that arrived on to the flow, once.
  void takeSignal();
  static gboolean on_next_pressed(GtkWidget* widget, GdkEventButton* event, gpointer view);
  static gboolean on_fixed_expose(GtkWidget* widget, GdkEventExpose* event, gpointer view);

  WizardInput* m_input;
  std::string m_title;
  int m_width;
  int m_height;
  GtkWidget* m_window;
  GtkWidget* m_fixed;
  GdkPixbuf* m_icon;
  GdkPixbuf* m_backImage;
  GtkWidget* m_backButton;
  GtkWidget* m_nextButton;
  GtkWidget* m_cancelButton;
  MessagePage* m_welcomePage;
  DirSelectPage* m_dirSelectPage;
  ProgressPage* m_progressPage;
  SuccessFinalPage* m_successPage;
  MessagePage* m_errorPage;
  MessagePage* m_cancelPage;
  WizardDialogPage* m_curPage;
  GtkWidget* m_separator;
  int m_extraHeight;        // pixels the pages' texts made the window grow by
  bool m_navigation;        // Back and Next are the user's (not silent mode)
  guint m_progressTimer;    // timeout source alive while the installation runs
  int32_t m_shownProgress;  // last progress value shown, -1 before the first
  WideString m_shownFile;   // last file line shown
  guint m_signalTimer;      // takes up the terminating signals, for the view's life
  bool m_signalTaken;       // one was passed on to the flow
  bool m_pageReady;         // the current page has been drawn: Next is taken
  guint32 m_nextPressTime;  // the pointer's press on Next that the click comes from, 0 for none
  guint32 m_lastNextTime;   // when the last Next was taken (0: never)
};
