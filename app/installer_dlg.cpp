// The installer window. Invariants between the window thread and the worker:
//   1. Only this (the main) thread calls the toolkit; the worker runs
//      updateProgress() and touches m_processData and m_installData only.
//   2. Once the worker has started, the main thread reads nothing of
//      m_installData but its descriptions, which the worker never changes.
//   3. The worker is joined before DoModal returns and again in the destructor,
//      so m_processData and m_installData outlive it on every path (after a
//      failure it may still be rolling back while the error page is shown).
//   4. While the polling loop runs (m_pageState == Progress) the window is not
//      destroyed: the window manager's close request is refused, and Cancel
//      only requests a cancel, which the engine answers with its own report.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "app/installer_dlg.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/message_box.h"
#include "app/test_trace.h"
#include "engine/installer.h"
#include "launcher_config/config_locations.h"
#include "launcher_config/starter.h"
#include "platform/file_finder.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "resources/resources.h"

extern char** environ;

namespace {

const char kKitFileName[] = "/vornx8.efd";
const guint kProgressTickMs = 50;

bool ends_in_separator(const WideString& text) {
  return !text.empty() && (text.back() == u'/' || text.back() == u'\\');
}

bool contains(const WideString& text, const char16_t* piece) {
  return text.find(piece) != WideString::npos;
}

void remove_all(WideString& text, char16_t unit) {
  WideString kept;
  for (char16_t c : text) {
    if (c != unit) kept.push_back(c);
  }
  text.swap(kept);
}

// The target of /proc/self/exe, however long: readlink() cuts silently, so the
// buffer grows until the text fits with room to spare.
std::string read_exe_link() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    if (buffer.size() >= (1u << 20)) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

std::string current_dir() {
  std::vector<char> buffer(256);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

std::string visibility(GtkWidget* widget) {
  std::string s;
  s += gtk_widget_get_visible(widget) ? 'V' : 'H';
  s += gtk_widget_get_sensitive(widget) ? 'S' : 'I';
  return s;
}

}  // namespace

WideString choose_description_document(
    const std::vector<KitDescription, nuke::Allocator<KitDescription> >& descriptions,
    const WideString& language) {
  for (const KitDescription& d : descriptions) {
    if (compare_nocase(d.m_language, language) == 0) {
      if (!d.m_document.empty()) return d.m_document;
      break;
    }
  }
  for (const KitDescription& d : descriptions) {
    if (compare_nocase(d.m_language, u"en") == 0) return d.m_document;
  }
  return WideString();
}

WideString clean_template_dir(const WideString& dir) {
  WideString result = dir;
  if (contains(result, u"http://")) result.clear();
  if (contains(result, u"https://")) result.clear();
  if (contains(result, u"ftp://")) result.clear();
  const size_t file = result.find(u"file://");
  if (file != WideString::npos) result.erase(file, 7);
  remove_all(result, u'\n');
  remove_all(result, u'\r');
  return result;
}

uint32_t free_temp_space(uint64_t* freeBytes) {
  uint32_t free32 = 0;
  const uint32_t rc = FileSystem::GetFreeSpaceTmpDir(&free32);
  if (rc != 0) return rc;
  *freeBytes = free32;
  // The facade's 32-bit count stops at its largest value; beyond it the real
  // figure decides whether a kit above 1 431 655 765 bytes fits.
  if (free32 == 0xFFFFFFFFu) {
    WideString dir;
    struct statvfs volume;
    if (FileSystem::GetTempPath(dir) == 0 && statvfs(narrow_lib(dir).c_str(), &volume) == 0) {
      uint64_t bytes = 0;
      if (__builtin_mul_overflow(static_cast<uint64_t>(volume.f_frsize),
                                 static_cast<uint64_t>(volume.f_bfree), &bytes)) {
        bytes = UINT64_MAX;
      }
      if (bytes > *freeBytes) *freeBytes = bytes;
    }
  }
  return 0;
}

bool has_enough_space(uint64_t kitSize, uint64_t freeBytes) {
  return freeBytes >= static_cast<uint64_t>(kSpaceReg) * kitSize;
}

bool init_toolkit(int* argc, char*** argv) {
  static int s_state = -1;  // -1 not tried yet, else whether the display opened
  if (s_state < 0) s_state = gtk_init_check(argc, argv) != FALSE ? 1 : 0;
  return s_state == 1;
}

bool open_with_desktop(const WideString& path) {
  std::string target = narrow_lib(path);
  if (target.empty()) return false;
  // A relative path that starts with "-" would read as an option of the
  // opener; "./" keeps it the same file and makes it plainly a path.
  if (target[0] != '/') target = "./" + target;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = "xdg-open";
  char* argv[] = {program, &target[0], nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// ---------------------------------------------------------------- lifetime

CInstallerDlg::CInstallerDlg(int argc, char** argv, bool silent, const std::string& title,
                             const WideString& langCode, bool useCwd)
    : m_listFromBase(false),
      m_baseConfigExists(false),
      m_silent(false),
      m_langCode(langCode),
      m_pageState(Start),
      m_welcomePage(nullptr),
      m_dirSelectPage(nullptr),
      m_curPage(nullptr),
      m_progressPage(nullptr),
      m_successPage(nullptr),
      m_errorPage(nullptr),
      m_cancelPage(nullptr),
      m_useCwd(useCwd),
      m_backImage(nullptr),
      m_backButton(nullptr),
      m_nextButton(nullptr),
      m_cancelButton(nullptr),
      m_confirmCancel(true),
      m_argc(argc),
      m_argv(argv),
      m_width(500),
      m_height(360),
      m_title(title),
      m_window(nullptr),
      m_fixed(nullptr),
      m_icon(nullptr),
      m_toolkitReady(false),
      m_initOutcome(kInitOk),
      m_progressTimer(0),
      m_shownProgress(-1) {
  // The checking form: without a display start-up chooses what happens
  // instead of the toolkit ending the process.
  m_toolkitReady = init_toolkit(&m_argc, &m_argv);
  m_listFromBase = false;
  m_baseConfigExists = false;
  m_silent = silent;
  m_processData.setInstallState(0, LoadResString("IDS_PREPARECOPY"), 0);
}

CInstallerDlg::~CInstallerDlg() {
  m_installThread.join();
  if (m_progressTimer != 0) g_source_remove(m_progressTimer);
  if (m_window != nullptr) gtk_widget_destroy(m_window);  // takes the pages' widgets along
  delete m_welcomePage;
  delete m_dirSelectPage;
  delete m_progressPage;
  delete m_successPage;
  delete m_errorPage;
  delete m_cancelPage;
  if (m_backImage != nullptr) g_object_unref(m_backImage);
  if (m_icon != nullptr) g_object_unref(m_icon);
}

WideString CInstallerDlg::getTitle() const { return widen_lib(m_title); }

void CInstallerDlg::DoModal() {
  // The window without its display cannot show anything; start-up picks the
  // presentation without a window instead, which shares everything below.
  if (!canPresent()) return;
  if (!OnInitDialog()) return;
  showMainWindow();
  showWelcomePage();
  if (m_silent) {
    showProgressPage();
  } else {
    runMainLoop();
  }
  m_installThread.join();
}

void CInstallerDlg::runMainLoop() { gtk_main(); }

// ---------------------------------------------------------------- window

void CInstallerDlg::showMainWindow() {
  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  initMainWindow();
  gtk_window_set_title(GTK_WINDOW(m_window), m_title.c_str());

  GtkWidget* separator = gtk_hseparator_new();
  gtk_widget_set_size_request(separator, m_width - 20, 5);
  gtk_fixed_put(GTK_FIXED(m_fixed), separator, 10, 310);

  m_backButton = gtk_button_new_with_label(narrow_lib(LoadResString("IDS_WIZARD_BACK")).c_str());
  gtk_widget_set_size_request(m_backButton, 80, 30);
  gtk_fixed_put(GTK_FIXED(m_fixed), m_backButton, 230, 320);

  m_nextButton = gtk_button_new_with_label(narrow_lib(LoadResString("IDS_WIZARD_NEXT")).c_str());
  gtk_widget_set_size_request(m_nextButton, 80, 30);
  gtk_fixed_put(GTK_FIXED(m_fixed), m_nextButton, 310, 320);
  gtk_widget_set_can_default(m_nextButton, TRUE);
  gtk_widget_grab_default(m_nextButton);

  m_cancelButton =
      gtk_button_new_with_label(narrow_lib(LoadResString("IDS_WIZARD_CANCEL")).c_str());
  gtk_widget_set_size_request(m_cancelButton, 80, 30);
  gtk_fixed_put(GTK_FIXED(m_fixed), m_cancelButton, 410, 320);

  g_signal_connect(m_backButton, "clicked", G_CALLBACK(on_buttonPrev_clicked), this);
  g_signal_connect(m_nextButton, "clicked", G_CALLBACK(on_buttonNext_clicked), this);
  g_signal_connect(m_cancelButton, "clicked", G_CALLBACK(button_clicked_handler), this);

  gtk_widget_show_all(m_fixed);
  m_backImage = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(backImage));
  gtk_widget_show(m_window);
  trace_line("title " + m_title);
}

void CInstallerDlg::initMainWindow() {
  GtkWindow* window = GTK_WINDOW(m_window);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  GdkGeometry hints = {};
  hints.min_width = hints.max_width = hints.base_width = m_width;
  hints.min_height = hints.max_height = hints.base_height = m_height;
  hints.win_gravity = GDK_GRAVITY_NORTH_WEST;
  gtk_window_set_geometry_hints(
      window, m_window, &hints,
      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE | GDK_HINT_BASE_SIZE |
                                  GDK_HINT_WIN_GRAVITY));
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  m_icon = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(iconImage));
  gtk_window_set_icon(window, m_icon);
  m_fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(m_window), m_fixed);
  g_signal_connect(m_window, "destroy", G_CALLBACK(on_window_destroy), this);
  g_signal_connect(m_window, "delete-event", G_CALLBACK(on_window_delete), this);
  g_signal_connect(m_window, "key_press_event", G_CALLBACK(gtk_window_key_press_callback), this);
}

void CInstallerDlg::on_window_destroy(GtkWidget*, gpointer data) {
  CInstallerDlg* dlg = static_cast<CInstallerDlg*>(data);
  dlg->m_window = nullptr;
  // In silent mode the window outlives the run and no main loop is running.
  if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean CInstallerDlg::on_window_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // While the installation runs the window (and the widgets the polling loop
  // updates) must stay: the close request is refused. Elsewhere it goes on to
  // the default, which destroys the window.
  return static_cast<CInstallerDlg*>(data)->m_pageState == Progress ? TRUE : FALSE;
}

const char* CInstallerDlg::pageName(WizardDialogPage* page) const {
  if (page == nullptr) return "None";
  if (page == m_welcomePage) return "Welcome";
  if (page == m_dirSelectPage) return "SelectPath";
  if (page == m_progressPage) return "Progress";
  if (page == m_successPage) return "SuccessFinal";
  if (page == m_errorPage) return "ErrorFinal";
  if (page == m_cancelPage) return "CancelFinal";
  return "Unknown";
}

void CInstallerDlg::traceButtons() const {
  if (!trace_enabled() || m_window == nullptr) return;
  const gchar* label = gtk_button_get_label(GTK_BUTTON(m_nextButton));
  trace_line("buttons back=" + visibility(m_backButton) + " next=" + visibility(m_nextButton) +
             ":" + (label != nullptr ? label : "") + " cancel=" + visibility(m_cancelButton));
}

void CInstallerDlg::setCurPage(WizardDialogPage* page) {
  if (m_curPage != nullptr) {
    for (GtkWidget* widget : m_curPage->m_widgets) gtk_widget_hide(widget);
  }
  m_curPage = page;
  if (page != nullptr) {
    for (GtkWidget* widget : page->m_widgets) gtk_widget_show(widget);
    page->onShow();
  }
  if (trace_enabled() && page != nullptr) {
    GtkWidget* label = nullptr;
    if (page == m_dirSelectPage) {
      label = m_dirSelectPage->m_promptLabel;
    } else if (page == m_progressPage) {
      label = m_progressPage->m_label;
    } else {
      label = static_cast<MessagePage*>(page)->m_label;
    }
    trace_line(std::string("page ") + pageName(page) + " " + gtk_label_get_text(GTK_LABEL(label)));
    if (page == m_dirSelectPage) {
      trace_line("entry " + std::string(gtk_entry_get_text(GTK_ENTRY(m_dirSelectPage->m_pathEntry))));
    }
    traceButtons();
  }
}

void CInstallerDlg::titles(WideString& product, WideString& vendor) {
  product.clear();
  vendor.clear();
  for (const KitDescription& d : m_installData.m_descriptions) {
    if (compare_nocase(d.m_language, m_langCode) == 0) {
      product = d.m_product;
      vendor = d.m_vendor;
      return;
    }
  }
}

void CInstallerDlg::showWelcomePage() {
  m_pageState = Welcome;
  presentWelcomePage();
}

void CInstallerDlg::presentWelcomePage() {
  WideString product;
  WideString vendor;
  titles(product, vendor);
  if (product.empty()) product = LoadResString("IDS_DEFPRODUCT");
  if (vendor.empty()) vendor = LoadResString("IDS_DEFPROVIDER");
  if (m_welcomePage == nullptr) {
    const WideString text =
        LoadResString("IDS_WELCOME_TITLE") + u" " + product + u" (" + vendor + u").";
    m_welcomePage = new MessagePage(m_fixed, m_backImage, text);
  }
  if (m_silent) {
    gtk_widget_hide(m_backButton);
    gtk_widget_hide(m_nextButton);
  } else {
    gtk_widget_set_sensitive(m_backButton, FALSE);
  }
  setCurPage(m_welcomePage);
}

void CInstallerDlg::showSelectPathPage() {
  m_pageState = SelectPath;
  if (m_dirSelectPage == nullptr) m_dirSelectPage = new DirSelectPage(m_fixed, m_backImage);
  m_dirSelectPage->setPath(m_templateDir);
  gtk_widget_set_sensitive(m_backButton, TRUE);
  gtk_widget_set_sensitive(m_nextButton, TRUE);
  setCurPage(m_dirSelectPage);
}

// ---------------------------------------------------------------- buttons and keys

int CInstallerDlg::on_buttonPrev_clicked(GtkWidget*, gpointer data) {
  CInstallerDlg* dlg = static_cast<CInstallerDlg*>(data);
  if (dlg->m_pageState == SelectPath) dlg->showWelcomePage();
  return 0;
}

int CInstallerDlg::on_buttonNext_clicked(GtkWidget*, gpointer data) {
  CInstallerDlg* dlg = static_cast<CInstallerDlg*>(data);
  switch (dlg->m_pageState) {
    case Welcome:
      dlg->showSelectPathPage();
      break;
    case SelectPath: {
      WideString path = dlg->m_dirSelectPage->getPath();
      replace_all(path, kBadPathSeparator, kPathSeparator);
      if (path.empty()) {
        dlg->showMessage(LoadResString("IDS_SETUP_EMPTYTARGET"), kMbPlainOk);
        break;
      }
      dlg->m_templateDir = path;
      dlg->showProgressPage();
      break;
    }
    case SuccessFinal:
    case ErrorFinal:
    case CancelFinal:
      dlg->finalize();
      break;
    default:
      break;
  }
  return 0;
}

int CInstallerDlg::button_clicked_handler(GtkWidget*, gpointer data) {
  CInstallerDlg* dlg = static_cast<CInstallerDlg*>(data);
  if (dlg->m_pageState == Progress) {
    dlg->abortInstall();
  } else {
    dlg->processCancel();
  }
  return 0;
}

bool CInstallerDlg::processKeyPress(GdkEventKey* event) {
  if (event->keyval != 0xFF1B) return false;  // GDK_Escape
  button_clicked_handler(m_cancelButton, this);
  return true;
}

gboolean CInstallerDlg::gtk_window_key_press_callback(GtkWidget*, GdkEventKey* event,
                                                      gpointer data) {
  if (data == nullptr) return FALSE;
  return static_cast<CInstallerDlg*>(data)->processKeyPress(event) ? TRUE : FALSE;
}

void CInstallerDlg::processCancel() {
  if (m_confirmCancel &&
      showMessage(LoadResString("IDS_ACCEPT_CANCEL"), kMbQuestionYesNo) != kMbResultYes) {
    return;
  }
  if (m_window != nullptr) gtk_widget_destroy(m_window);
}

int CInstallerDlg::showMessage(const WideString& text, unsigned flags) {
  return messageBox(this, text, flags);
}

// ---------------------------------------------------------------- initial checks

WideString CInstallerDlg::getEfdFullPath() {
  std::string dir;
  if (m_useCwd) {
    dir = current_dir();
    if (dir.empty()) return WideString();
  } else {
    const std::string exe = read_exe_link();
    if (exe.empty()) return WideString();
    const size_t slash = exe.rfind('/');
    dir = slash == std::string::npos ? std::string() : exe.substr(0, slash);
  }
  return widen_lib(dir + kKitFileName);
}

bool CInstallerDlg::OnInitDialog() {
  const WideString efdPath = getEfdFullPath();
  {
    FileFinder finder;
    if (efdPath.empty() || !finder.reset(efdPath)) {
      m_initOutcome = kInitNoSource;
      showMessage(LoadResString("IDS_ERROR_NOSOURCE"), kMbErrorOk);
      return false;
    }
  }
  m_efdPath = efdPath;

  bool localConfigExists = false;
  {
    FileFinder finder;
    m_baseConfigExists = finder.reset(get_local_config_file_path_base());
  }
  {
    FileFinder finder;
    localConfigExists = finder.reset(get_local_config_file_path());
  }
  if (localConfigExists) {
    get_tmplts_list(m_tmpltsList, true, false);
  } else if (m_baseConfigExists) {
    get_tmplts_list(m_tmpltsList, true, true);
    if (!m_tmpltsList.empty()) m_listFromBase = true;
  }

  m_templateDir.clear();
  for (const WideString& dir : m_tmpltsList) {
    if (isWritePermitted(dir)) {
      m_templateDir = dir;
      break;
    }
  }
  if (m_templateDir.empty()) m_templateDir = qx_app_data_dir(false) + u"tmplts" + kPathSeparator;
  m_templateDir = clean_template_dir(m_templateDir);

  uint32_t kitSize = 0;
  uint64_t freeBytes = 0;
  if (FileSystem::GetFileSize(m_efdPath, &kitSize) == 0 && free_temp_space(&freeBytes) == 0 &&
      !has_enough_space(kitSize, freeBytes)) {
    m_initOutcome = kInitNoSpace;
    showMessage(LoadResString("IDS_ERROR_NOSPACE"), kMbErrorOk);
    return false;
  }

  if (m_installData.open(m_efdPath) != 0) {
    m_initOutcome = kInitDamaged;
    showMessage(LoadResString("IDS_ERROR_DAMAGEDSOURCE"), kMbErrorOk);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- installation

void CInstallerDlg::showProgressPage() {
  m_shownProgress = -1;
  m_processData.init(&m_installData, m_templateDir);
  presentProgressPage();
  m_pageState = Progress;

  if (m_installThread.start(this) != 0) {
    // Nothing would ever end the polling loop: report it as the failed
    // installation it is.
    progressEnded();
    completeWithError(LoadResString("IDS_INSTALL_ERROR"));
    return;
  }

  uint32_t error = 0;
  WideString message;
  int32_t progress = 0;
  while (error == 0 && progress < 100) {
    m_processData.getInstallState(error, message, progress);
    presentProgress(progress, message);
    waitForProgress();
  }
  progressEnded();

  if (error == kErrorCancelled) {
    showCancelFinalPage();
  } else if (error != 0) {
    completeWithError(message);
  } else {
    completeWithSuccess();
  }
}

gboolean CInstallerDlg::on_progress_tick(gpointer) {
  // Only there to make the main loop's iteration return; nothing to do.
  return TRUE;
}

void CInstallerDlg::presentProgressPage() {
  if (m_progressPage == nullptr) m_progressPage = new ProgressPage(m_fixed, m_width - 20);
  gtk_widget_set_sensitive(m_backButton, FALSE);
  gtk_widget_set_sensitive(m_nextButton, FALSE);
  setCurPage(m_progressPage);
  // An iteration of the main loop waits for an event, and nothing guarantees
  // one after the worker's last report: this source makes every iteration
  // return within a tick, so the loop sees the end without spinning.
  if (m_progressTimer == 0) m_progressTimer = g_timeout_add(kProgressTickMs, on_progress_tick, this);
}

void CInstallerDlg::presentProgress(int32_t progress, const WideString&) {
  // Setting the bar queues a redraw even for an unchanged value, and the
  // redraw makes the next iteration return at once: updating on every pass
  // would keep the main thread busy. Only a new value is shown.
  if (progress == m_shownProgress) return;
  m_shownProgress = progress;
  m_progressPage->setProgress(progress);
  trace_line("progress " + std::to_string(progress));
}

void CInstallerDlg::waitForProgress() { gtk_main_iteration(); }

void CInstallerDlg::progressEnded() {
  if (m_progressTimer != 0) {
    g_source_remove(m_progressTimer);
    m_progressTimer = 0;
  }
}

void CInstallerDlg::abortInstall() {
  if (m_confirmCancel &&
      showMessage(LoadResString("IDS_ACCEPT_CANCEL"), kMbQuestionYesNo) != kMbResultYes) {
    return;  // the installation goes on
  }
  requestCancel();
}

void CInstallerDlg::requestCancel() {
  // The engine looks at this after each file, undoes what it did and reports
  // the cancel, which ends the polling loop. The thread's stop request is
  // not used: seen before the first pass it would keep the run from starting
  // and so from reporting anything, and the loop would wait for ever;
  // updateProgress answers an early cancel itself.
  m_processData.setCancel(true);
}

bool CInstallerDlg::updateProgress() {
  if (m_processData.isCancelled()) {
    uint32_t error = 0;
    WideString message;
    int32_t progress = 0;
    m_processData.getInstallState(error, message, progress);
    m_processData.setInstallState(kErrorCancelled, LoadResString("IDS_CANCEL_FINISH"), progress);
    return false;
  }
  Installer installer;
  installer.run(&m_processData);
  return false;
}

// ---------------------------------------------------------------- completion

void CInstallerDlg::setFinishButtons() {
  gtk_widget_set_sensitive(m_nextButton, TRUE);
  gtk_widget_set_sensitive(m_cancelButton, FALSE);
  gtk_widget_hide(m_backButton);
  gtk_widget_show(m_nextButton);
  gtk_button_set_label(GTK_BUTTON(m_nextButton),
                       narrow_lib(LoadResString("IDS_WIZARD_FINISH")).c_str());
  gtk_widget_set_can_default(m_nextButton, TRUE);
  gtk_widget_grab_default(m_nextButton);
  traceButtons();
}

void CInstallerDlg::showSuccessFinalPage() {
  m_pageState = SuccessFinal;
  presentSuccessFinalPage();
}

void CInstallerDlg::presentSuccessFinalPage() {
  if (m_successPage == nullptr) {
    m_successPage = new SuccessFinalPage(m_fixed, m_backImage, LoadResString("IDS_SUCCESS_FINISH"));
  }
  setFinishButtons();
  setCurPage(m_successPage);
}

void CInstallerDlg::showErrorFinalPage() {
  m_pageState = ErrorFinal;
  presentErrorFinalPage();
}

void CInstallerDlg::presentErrorFinalPage() {
  if (m_errorPage == nullptr) {
    m_errorPage = new MessagePage(m_fixed, m_backImage, LoadResString("IDS_ERROR_FINISH"));
  }
  setFinishButtons();
  setCurPage(m_errorPage);
}

void CInstallerDlg::showCancelFinalPage() {
  m_pageState = CancelFinal;
  presentCancelFinalPage();
}

void CInstallerDlg::presentCancelFinalPage() {
  if (m_cancelPage == nullptr) {
    m_cancelPage = new MessagePage(m_fixed, m_backImage, LoadResString("IDS_CANCEL_FINISH"));
  }
  setFinishButtons();
  setCurPage(m_cancelPage);
}

void CInstallerDlg::completeWithError(const WideString& message) {
  showMessage(message, kMbErrorOk);
  showErrorFinalPage();
}

void CInstallerDlg::completeWithSuccess() {
  showSuccessFinalPage();
  recordTemplateDir();
}

void CInstallerDlg::recordTemplateDir() {
  WideString dir = m_templateDir;
  if (ends_in_separator(dir)) dir.pop_back();
  m_tmpltsList.insert(m_tmpltsList.begin(), dir);
  // A directory that could not be recorded costs the installation nothing.
  try {
    if (!m_listFromBase) set_tmplts_list(m_tmpltsList, false);
    if (m_baseConfigExists) set_tmplts_list(m_tmpltsList, true);
  } catch (...) {
  }
}

void CInstallerDlg::finalize() {
  if (m_pageState != SuccessFinal && m_pageState != ErrorFinal && m_pageState != CancelFinal) {
    return;
  }
  const WideString document =
      choose_description_document(m_installData.m_descriptions, m_langCode);
  WideString path = m_templateDir + document;
  replace_all(path, kBadPathSeparator, kPathSeparator);
  WideString name = document;
  replace_all(name, kBadPathSeparator, kPathSeparator);
  bool found = false;
  // The kit's files never land outside the template directory (the engine
  // refuses a ".." component); a document name that leads out of it names
  // none of them, and the opener must not get whatever file lies there.
  if (!document.empty() && !has_parent_component(name)) {
    FileFinder finder;
    found = finder.reset(path);
  }
  if (found && m_successPage != nullptr && m_curPage == m_successPage &&
      m_successPage->isShowReadmeChecked()) {
    open_with_desktop(path);
  }
  if (m_window != nullptr) gtk_widget_destroy(m_window);
}
