// The installer window: page flow, initial checks, the watching of the install
// worker and the completion. The logic runs once for every way of presenting
// it: the page states, the initial checks, showProgressPage with its polling
// loop, the cancel request and the completions (with the launcher
// configuration update) live here; whatever shows something to the user or
// waits goes through the presentation hooks below, which this class
// implements with GTK+ 2. CHeadlessInstallerDlg (headless_dlg.h) overrides
// only those hooks, for a run without a display.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "app/wizard_pages.h"
#include "app/wnd.h"
#include "engine/install_process_data.h"
#include "engine/install_thread.h"
#include "kit/install_data.h"
#include "launcher_config/config_file.h"
#include "platform/text_utils.h"

enum PageState : int32_t {
  Start = 0,
  Welcome = 1,
  SelectPath = 2,
  Progress = 3,
  SuccessFinal = 4,
  ErrorFinal = 5,
  CancelFinal = 6,  // the installation was cancelled and undone
};

// Why the initial checks stopped the wizard (kInitOk when they passed).
enum InitOutcome : int32_t {
  kInitOk = 0,
  kInitNoSource = 1,  // kit path unknown or kit not found
  kInitNoSpace = 2,   // too little free space in the temporary directory
  kInitDamaged = 3,   // the kit cannot be opened
};

// The free space the temporary directory needs, in multiples of the kit's size.
const uint32_t kSpaceReg = 3;
// Message box flags of the wizard.
const unsigned kMbErrorOk = 0x01000001u;
const unsigned kMbQuestionYesNo = 0x02000002u;
const unsigned kMbPlainOk = 1u;

// Which description document Finish opens: the document of the first
// description in `language` when it names one, else that of the first "en"
// description (possibly empty), else empty. Languages compare without case.
WideString choose_description_document(
    const std::vector<KitDescription, nuke::Allocator<KitDescription> >& descriptions,
    const WideString& language);

// Removes address prefixes and line breaks from a proposed template directory:
// "http://", "https://" or "ftp://" anywhere empties it, the first "file://"
// is dropped, then every line feed and carriage return.
WideString clean_template_dir(const WideString& dir);

// Free bytes in the temporary directory as the facade counts them, but not
// capped at 32 bits. 0 when it could be determined (statistics that cannot be
// read count as 0 free bytes), else the facade's failure.
uint32_t free_temp_space(uint64_t* freeBytes);

// The free-space test in 64 bits, so that three times a large kit cannot wrap.
bool has_enough_space(uint64_t kitSize, uint64_t freeBytes);

// Initialises the toolkit in its checking form on the first call and tells
// whether it could open its display; later calls give the first answer and
// leave the arguments alone. Main thread only.
bool init_toolkit(int* argc, char*** argv);

// Runs the desktop opener on `path` (one literal argument, never a shell), its
// error output discarded, and waits for it. False when it could not be started.
bool open_with_desktop(const WideString& path);

class CInstallerDlg : public CWnd, public ProgressUpdater {
 public:
  CInstallerDlg(int argc, char** argv, bool silent, const std::string& title,
                const WideString& langCode, bool useCwd);
  ~CInstallerDlg() override;
  CInstallerDlg(const CInstallerDlg&) = delete;
  CInstallerDlg& operator=(const CInstallerDlg&) = delete;

  WideString getTitle() const override;
  InitOutcome initOutcome() const { return m_initOutcome; }
  PageState pageState() const { return m_pageState; }

  // Runs the whole wizard; returns when it is over and the worker has ended.
  void DoModal();

  bool OnInitDialog();
  WideString getEfdFullPath();

  void setCurPage(WizardDialogPage* page);
  void titles(WideString& product, WideString& vendor);
  void showWelcomePage();
  void showSelectPathPage();

  void showProgressPage();
  void abortInstall();
  // Asks the running installation to stop after its current file and undo
  // itself; its report then ends the polling loop with the cancel page.
  void requestCancel();
  // The worker thread's body: one installation run; false, so it runs once.
  // A cancel requested before the run began is reported at once, with
  // nothing touched.
  bool updateProgress() override;

  void showSuccessFinalPage();
  void showErrorFinalPage();
  void showCancelFinalPage();
  void setFinishButtons();
  void finalize();
  void processCancel();
  bool processKeyPress(GdkEventKey* event);

  static int on_buttonPrev_clicked(GtkWidget* widget, gpointer dlg);
  static int on_buttonNext_clicked(GtkWidget* widget, gpointer dlg);
  static int button_clicked_handler(GtkWidget* widget, gpointer dlg);
  static gboolean gtk_window_key_press_callback(GtkWidget* widget, GdkEventKey* event,
                                                gpointer dlg);
  static gboolean on_window_delete(GtkWidget* widget, GdkEvent* event, gpointer dlg);
  static void on_window_destroy(GtkWidget* widget, gpointer dlg);
  static gboolean on_progress_tick(gpointer dlg);

 protected:
  // ---- Presentation hooks: where texts go and how the wizard waits. ----
  // Whether this presentation can run at all (the window needs its display).
  virtual bool canPresent() const { return m_toolkitReady; }
  // A message box (flags and result as messageBox).
  virtual int showMessage(const WideString& text, unsigned flags);
  virtual void showMainWindow();
  // The page state is set already when these run.
  virtual void presentWelcomePage();
  // The progress page appears with Back and Next insensitive; the shared
  // state is initialised and the worker not started yet.
  virtual void presentProgressPage();
  // One reading of the shared state during the installation.
  virtual void presentProgress(int32_t progress, const WideString& message);
  // Waits a little for events (user input, redraws); returns within about 50 ms.
  virtual void waitForProgress();
  // The polling loop is over (every way out of it).
  virtual void progressEnded();
  virtual void presentSuccessFinalPage();
  virtual void presentErrorFinalPage();
  virtual void presentCancelFinalPage();
  // Runs until the window is gone.
  virtual void runMainLoop();

  void initMainWindow();
  // Completions, shared by every presentation.
  void completeWithError(const WideString& message);
  void completeWithSuccess();
  void recordTemplateDir();

  const char* pageName(WizardDialogPage* page) const;
  void traceButtons() const;

  bool m_listFromBase;
  bool m_baseConfigExists;
  bool m_silent;
  InstallProcessData m_processData;
  WideStringList m_tmpltsList;
  WideString m_templateDir;
  WideString m_efdPath;
  KitReader m_installData;
  WideString m_langCode;
  PageState m_pageState;
  MessagePage* m_welcomePage;
  DirSelectPage* m_dirSelectPage;
  WizardDialogPage* m_curPage;
  ProgressPage* m_progressPage;
  SuccessFinalPage* m_successPage;
  MessagePage* m_errorPage;
  MessagePage* m_cancelPage;
  bool m_useCwd;
  GdkPixbuf* m_backImage;
  GtkWidget* m_backButton;
  GtkWidget* m_nextButton;
  GtkWidget* m_cancelButton;
  bool m_confirmCancel;
  int m_argc;
  char** m_argv;
  int m_width;
  int m_height;
  std::string m_title;
  GtkWidget* m_window;
  GtkWidget* m_fixed;
  GdkPixbuf* m_icon;
  InstallThread m_installThread;

  bool m_toolkitReady;      // the toolkit could open its display
  InitOutcome m_initOutcome;  // set by OnInitDialog
  guint m_progressTimer;    // timeout source alive while the polling loop runs
  int32_t m_shownProgress;  // last progress value presented, -1 before the first
};
