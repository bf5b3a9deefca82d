// The GTK window. Invariants:
//   1. Every call here is made on the main thread; the flow's worker never
//      reaches the view.
//   2. While the installation runs the window stays: the window manager's
//      close request is refused whenever the flow says the view may not
//      close (its polling loop updates these widgets).
//   3. The progress tick lives exactly from showInstalling() to
//      installingOver() (or the view's end), so the main loop's iterations
//      return while the worker works, and not otherwise.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "gtk2/gtk_view.h"

#include <gdk/gdk.h>

#include <algorithm>

#include "gtk2/gtk_message_box.h"
#include "platform/console.h"
#include "resources/resources.h"

namespace {

const guint kProgressTickMs = 50;
const guint kSignalTickMs = 100;
// The window's size wherever the texts fit at the user's font.
const int kWindowWidth = 500;
const int kWindowHeight = 360;
// A button's frame, focus line and default border around its label, both
// sides together: across and down.
const int kButtonPadding = 14;
const int kButtonPaddingDown = 10;

// A button of the wizard's row, labelled with its mnemonic text.
GtkWidget* wizard_button(const std::string& label) {
  GtkWidget* button = gtk_button_new_with_mnemonic(label.c_str());
  gtk_widget_set_size_request(button, kButtonWidth, kButtonHeight);
  return button;
}

}  // namespace

// ---------------------------------------------------------------- lifetime

GtkWizardView::GtkWizardView(const std::string& title)
    : m_input(nullptr),
      m_title(title),
      m_width(kWindowWidth),
      m_height(kWindowHeight),
      m_window(nullptr),
      m_fixed(nullptr),
      m_icon(nullptr),
      m_backImage(nullptr),
      m_backButton(nullptr),
      m_nextButton(nullptr),
      m_cancelButton(nullptr),
      m_welcomePage(nullptr),
      m_dirSelectPage(nullptr),
      m_progressPage(nullptr),
      m_successPage(nullptr),
      m_errorPage(nullptr),
      m_cancelPage(nullptr),
      m_curPage(nullptr),
      m_separator(nullptr),
      m_extraHeight(0),
      m_navigation(true),
      m_progressTimer(0),
      m_shownProgress(-1),
      m_signalTimer(0),
      m_signalTaken(false),
      m_pageReady(true),
      m_nextPressTime(0),
      m_lastNextTime(0) {
  // SIGINT, SIGTERM and SIGHUP (the terminal the wizard was started from is
  // closed, the session ends) cancel and undo a running installation, as
  // without a display; start-up has put their handling in place
  // (platform/console.h), and a tick of the main loop takes them up.
  m_signalTimer = g_timeout_add(kSignalTickMs, on_signal_tick, this);
}

gboolean GtkWizardView::on_signal_tick(gpointer data) {
  static_cast<GtkWizardView*>(data)->takeSignal();
  return TRUE;
}

void GtkWizardView::takeSignal() {
  wait_for_cancel_signal(0);
  if (!cancel_signal_arrived() || m_signalTaken) return;
  m_signalTaken = true;
  if (m_input != nullptr) m_input->interrupt();
  dismiss_dialog();  // a question or a message does not wait for an answer
}

gboolean GtkWizardView::on_fixed_expose(GtkWidget*, GdkEventExpose*, gpointer data) {
  GtkWizardView* view = static_cast<GtkWizardView*>(data);
  if (!view->m_pageReady && view->m_curPage != nullptr) {
    view->m_pageReady = true;
    view->pageDrawn();
  }
  return FALSE;
}

GtkWizardView::~GtkWizardView() {
  if (m_progressTimer != 0) g_source_remove(m_progressTimer);
  if (m_signalTimer != 0) g_source_remove(m_signalTimer);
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

// ---------------------------------------------------------------- messages

int GtkWizardView::message(const WideString& text, unsigned flags) {
  messageShown(ui_text(text), flags);
  const int result =
      messageBox(m_title, text, flags, m_window != nullptr ? GTK_WINDOW(m_window) : nullptr);
  messageAnswered(result);
  return result;
}

void GtkWizardView::showError(const WideString& text) { message(text, kMbErrorOk); }

void GtkWizardView::showNotice(const WideString& text) { message(text, kMbPlainOk); }

bool GtkWizardView::askYesNo(const WideString& text) {
  return message(text, kMbQuestionYesNo) == kMbResultYes;
}

// ---------------------------------------------------------------- window

void GtkWizardView::open() {
  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  initMainWindow();
  gtk_window_set_title(GTK_WINDOW(m_window), m_title.c_str());

  GtkWidget* separator = gtk_hseparator_new();
  gtk_widget_set_size_request(separator, m_width - 20, 5);
  gtk_fixed_put(GTK_FIXED(m_fixed), separator, 10, 310);

  const WizardLabels& labels = wizard_labels();
  m_backButton = wizard_button(labels.back);
  gtk_fixed_put(GTK_FIXED(m_fixed), m_backButton, 230, 320);

  m_nextButton = wizard_button(labels.next);
  gtk_fixed_put(GTK_FIXED(m_fixed), m_nextButton, 310, 320);
  gtk_widget_set_can_default(m_nextButton, TRUE);
  gtk_widget_grab_default(m_nextButton);

  m_cancelButton = wizard_button(labels.cancel);
  gtk_fixed_put(GTK_FIXED(m_fixed), m_cancelButton, 410, 320);
  m_separator = separator;
  layoutButtonRow();

  g_signal_connect(m_backButton, "clicked", G_CALLBACK(on_back_clicked), this);
  g_signal_connect(m_nextButton, "clicked", G_CALLBACK(on_next_clicked), this);
  g_signal_connect(m_nextButton, "button-press-event", G_CALLBACK(on_next_pressed), this);
  g_signal_connect(m_cancelButton, "clicked", G_CALLBACK(on_cancel_clicked), this);

  gtk_widget_show_all(m_fixed);
  m_backImage = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(backImage));
  gtk_widget_show(m_window);
  windowShown();
}

void GtkWizardView::initMainWindow() {
  GtkWindow* window = GTK_WINDOW(m_window);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  applyWindowSize();
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_resizable(window, FALSE);
  // A window of a fixed size has nothing to maximise: the window manager is
  // told so, not only by the size hints, which some take as a suggestion.
  g_signal_connect(m_window, "realize", G_CALLBACK(on_window_realize), this);
  m_icon = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(iconImage));
  gtk_window_set_icon(window, m_icon);
  m_fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(m_window), m_fixed);
  g_signal_connect(m_window, "destroy", G_CALLBACK(on_window_destroy), this);
  g_signal_connect(m_window, "delete-event", G_CALLBACK(on_window_delete), this);
  g_signal_connect(m_window, "key_press_event", G_CALLBACK(on_key_press), this);
  g_signal_connect_after(m_fixed, "expose-event", G_CALLBACK(on_fixed_expose), this);
}

void GtkWizardView::applyWindowSize() {
  GdkGeometry hints = {};
  hints.min_width = hints.max_width = hints.base_width = m_width;
  hints.min_height = hints.max_height = hints.base_height = m_height;
  hints.win_gravity = GDK_GRAVITY_NORTH_WEST;
  gtk_window_set_geometry_hints(
      GTK_WINDOW(m_window), m_window, &hints,
      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE | GDK_HINT_BASE_SIZE |
                                  GDK_HINT_WIN_GRAVITY));
  gtk_window_resize(GTK_WINDOW(m_window), m_width, m_height);
}

void GtkWizardView::layoutButtonRow() {
  // Every label the row shows in turn, Finish too, so that the row keeps one
  // size: at the user's font, 80 pixels wide where they all fit, else as
  // wide as the widest needs (and a window as wide as they need).
  const WizardLabels& labels = wizard_labels();
  const std::string texts[] = {labels.back, labels.next, labels.cancel, labels.finish};
  PangoFontDescription* font =
      pango_font_description_copy(gtk_widget_get_default_style()->font_desc);
  pango_font_description_set_size(font, user_font_size());
  PangoLayout* layout = gtk_widget_create_pango_layout(m_nextButton, nullptr);
  pango_layout_set_font_description(layout, font);
  int widest = 0;
  int highest = 0;
  for (const std::string& text : texts) {
    pango_layout_set_text(layout, without_mnemonic(text).c_str(), -1);
    int w = 0;
    int h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    widest = std::max(widest, w);
    highest = std::max(highest, h);
  }
  g_object_unref(layout);
  const int width = std::max(kButtonWidth, widest + kButtonPadding);
  const int height = std::max(kButtonHeight, highest + kButtonPaddingDown);
  for (GtkWidget* button : {m_backButton, m_nextButton, m_cancelButton}) {
    gtk_widget_modify_font(gtk_bin_get_child(GTK_BIN(button)), font);
    gtk_widget_set_size_request(button, width, height);
  }
  pango_font_description_free(font);
  // Cancel 10 pixels from the right, Next 20 before it, Back beside Next.
  const int windowWidth = std::max(kWindowWidth, 3 * width + 40);
  // Below the pages, which may have made room for a text (m_extraHeight).
  const int windowHeight = kWindowHeight + (height - kButtonHeight) + m_extraHeight;
  const int rowY = 320 + m_extraHeight;
  const int cancelX = windowWidth - 10 - width;
  gtk_fixed_move(GTK_FIXED(m_fixed), m_cancelButton, cancelX, rowY);
  gtk_fixed_move(GTK_FIXED(m_fixed), m_nextButton, cancelX - 20 - width, rowY);
  gtk_fixed_move(GTK_FIXED(m_fixed), m_backButton, cancelX - 20 - 2 * width, rowY);
  gtk_fixed_move(GTK_FIXED(m_fixed), m_separator, 10, rowY - 10);
  gtk_widget_set_size_request(m_separator, windowWidth - 20, 5);
  if (windowWidth != m_width || windowHeight != m_height) {
    m_width = windowWidth;
    m_height = windowHeight;
    applyWindowSize();
  }
}

void GtkWizardView::on_text_overflow(GtkWidget* label, int overflow, void* data) {
  // The text's box and the window grow by what it lacks; the buttons move
  // down. The window keeps that size for the pages that follow.
  GtkWizardView* view = static_cast<GtkWizardView*>(data);
  GtkWidget* box = gtk_widget_get_parent(label);
  int width = 0;
  int height = 0;
  gtk_widget_get_size_request(box, &width, &height);
  gtk_widget_set_size_request(box, width, height + overflow);
  view->m_extraHeight += overflow;
  view->layoutButtonRow();
}

MessagePage* GtkWizardView::newMessagePage(const WideString& text) {
  MessagePage* page = new MessagePage(m_fixed, m_backImage, text);
  on_overflow(page->m_label, on_text_overflow, this);
  return page;
}

void GtkWizardView::on_window_realize(GtkWidget* widget, gpointer) {
  GdkWindow* window = gtk_widget_get_window(widget);
  gdk_window_set_functions(
      window, static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
  gdk_window_set_decorations(
      window, static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU |
                                           GDK_DECOR_MINIMIZE));
}

void GtkWizardView::on_window_destroy(GtkWidget*, gpointer data) {
  GtkWizardView* view = static_cast<GtkWizardView*>(data);
  view->m_window = nullptr;
  // In silent mode the window outlives the run and no main loop is running.
  if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean GtkWizardView::on_window_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // Refused: the window stays. Otherwise the default destroys it.
  GtkWizardView* view = static_cast<GtkWizardView*>(data);
  return view->m_input != nullptr && !view->m_input->mayClose() ? TRUE : FALSE;
}

void GtkWizardView::runUntilClosed() {
  if (m_window != nullptr) gtk_main();
}

void GtkWizardView::close() {
  if (m_window != nullptr) gtk_widget_destroy(m_window);
  // Gone from the screen now, not at the next turn of a main loop: the
  // desktop opener may run right after.
  gdk_flush();
}

void GtkWizardView::setCurPage(WizardDialogPage* page) {
  if (m_curPage != nullptr) {
    for (GtkWidget* widget : m_curPage->m_widgets) gtk_widget_hide(widget);
  }
  m_curPage = page;
  // A page takes no Next until it has been drawn: the second click of a
  // double click on the welcome page's Next would go on past the directory
  // page the user has not seen.
  m_pageReady = false;
  if (page != nullptr) {
    for (GtkWidget* widget : page->m_widgets) gtk_widget_show(widget);
    page->onShow();
    pageShown();
  }
}

// ---------------------------------------------------------------- buttons and keys

int GtkWizardView::on_back_clicked(GtkWidget*, gpointer data) {
  GtkWizardView* view = static_cast<GtkWizardView*>(data);
  if (view->m_input != nullptr) view->m_input->back();
  return 0;
}

gboolean GtkWizardView::on_next_pressed(GtkWidget*, GdkEventButton* event, gpointer data) {
  static_cast<GtkWizardView*>(data)->m_nextPressTime = event->time;
  return FALSE;
}

int GtkWizardView::on_next_clicked(GtkWidget*, gpointer data) {
  GtkWizardView* view = static_cast<GtkWizardView*>(data);
  // The second click of a double click is no Next for the page the first one
  // brought: the user has not seen it. A page that is not drawn yet takes no
  // Next either. Keys (no press of the pointer) are always taken.
  const guint32 pressed = view->m_nextPressTime;
  view->m_nextPressTime = 0;
  gint doubleClickMs = 250;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &doubleClickMs, nullptr);
  const bool secondOfDouble = pressed != 0 && view->m_lastNextTime != 0 &&
                              pressed - view->m_lastNextTime < static_cast<guint32>(doubleClickMs);
  if (view->m_input == nullptr || !view->m_pageReady || secondOfDouble) return 0;
  view->m_lastNextTime = gtk_get_current_event_time();
  view->m_input->next();
  return 0;
}

int GtkWizardView::on_cancel_clicked(GtkWidget*, gpointer data) {
  GtkWizardView* view = static_cast<GtkWizardView*>(data);
  if (view->m_input != nullptr) view->m_input->cancel();
  return 0;
}

gboolean GtkWizardView::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (data == nullptr || event->keyval != 0xFF1B) return FALSE;  // GDK_Escape
  on_cancel_clicked(nullptr, data);
  return TRUE;
}

// ---------------------------------------------------------------- pages

void GtkWizardView::showWelcome(const WideString& text, bool navigation) {
  m_navigation = navigation;
  if (m_welcomePage == nullptr) m_welcomePage = newMessagePage(text);
  if (!navigation) {
    gtk_widget_hide(m_backButton);
    gtk_widget_hide(m_nextButton);
  } else {
    gtk_widget_set_sensitive(m_backButton, FALSE);
  }
  setCurPage(m_welcomePage);
  if (navigation) gtk_widget_grab_focus(m_nextButton);  // Enter or Space go on
}

void GtkWizardView::showDirectoryChoice(const WideString& proposed) {
  if (m_dirSelectPage == nullptr) m_dirSelectPage = new DirSelectPage(m_fixed, m_backImage);
  m_dirSelectPage->setPath(proposed);
  // Back from a final page: the buttons of a page to navigate again.
  setNextLabel(wizard_labels().next);
  gtk_widget_show(m_backButton);
  gtk_widget_set_sensitive(m_backButton, TRUE);
  gtk_widget_set_sensitive(m_nextButton, TRUE);
  gtk_widget_set_sensitive(m_cancelButton, TRUE);
  setCurPage(m_dirSelectPage);
  // The user types or accepts the proposal: the text is in the entry, all of
  // it selected, and Enter there is Next.
  m_dirSelectPage->focusEntry();
  buttonsChanged();
}

WideString GtkWizardView::chosenDirectory() {
  return m_dirSelectPage != nullptr ? m_dirSelectPage->getPath() : WideString();
}

// ---------------------------------------------------------------- installation

gboolean GtkWizardView::on_progress_tick(gpointer) {
  // Only there to make the main loop's iteration return; nothing to do.
  return TRUE;
}

void GtkWizardView::showInstalling() {
  m_shownProgress = -1;
  if (m_progressPage == nullptr) m_progressPage = new ProgressPage(m_fixed, m_width - 20);
  gtk_widget_set_sensitive(m_backButton, FALSE);
  gtk_widget_set_sensitive(m_nextButton, FALSE);
  setCurPage(m_progressPage);
  // An iteration of the main loop waits for an event, and nothing guarantees
  // one after the worker's last report: this source makes every iteration
  // return within a tick, so the loop sees the end without spinning.
  if (m_progressTimer == 0)
    m_progressTimer = g_timeout_add(kProgressTickMs, on_progress_tick, this);
  // A signal that waited, pending, while the pages and boxes before were up
  // is taken up now, before the worker starts (as on the terminal): the run
  // then ends before it touches anything.
  takeSignal();
}

void GtkWizardView::showProgress(int32_t progress, const WideString& message) {
  // Setting a widget queues a redraw even for an unchanged value, and the
  // redraw makes the next iteration return at once: updating on every pass
  // would keep the main thread busy. Only a new value is shown.
  if (progress < 100 && message != m_shownFile) {
    m_shownFile = message;
    m_progressPage->setFile(message);
  }
  if (progress == m_shownProgress) return;
  m_shownProgress = progress;
  m_progressPage->setProgress(progress);
  if (progress >= 100) m_progressPage->setFile(WideString());
  progressShown(progress);
}

void GtkWizardView::waitForInput() {
  gtk_main_iteration();
  // After each turn of the loop, not only at the tick: a short installation
  // could otherwise end before a signal that came meanwhile is seen.
  takeSignal();
}

void GtkWizardView::installingOver() {
  if (m_progressTimer != 0) {
    g_source_remove(m_progressTimer);
    m_progressTimer = 0;
  }
}

// ---------------------------------------------------------------- completion

void GtkWizardView::setNextLabel(const std::string& label) {
  gtk_button_set_label(GTK_BUTTON(m_nextButton), label.c_str());
  gtk_button_set_use_underline(GTK_BUTTON(m_nextButton), TRUE);
  // A new label, a new child: the row's font again.
  layoutButtonRow();
}

void GtkWizardView::setFinishButtons(bool back) {
  gtk_widget_set_sensitive(m_nextButton, TRUE);
  gtk_widget_set_sensitive(m_cancelButton, FALSE);
  // Back to the directory page, for another try, where the user may go on.
  if (back && m_navigation) {
    gtk_widget_show(m_backButton);
    gtk_widget_set_sensitive(m_backButton, TRUE);
  } else {
    gtk_widget_hide(m_backButton);
  }
  gtk_widget_show(m_nextButton);
  setNextLabel(wizard_labels().finish);
  gtk_widget_set_can_default(m_nextButton, TRUE);
  gtk_widget_grab_default(m_nextButton);
  buttonsChanged();
}

void GtkWizardView::showOutcome(Outcome outcome, const WideString& given,
                                const WideString& templateDir) {
  WizardDialogPage* page = nullptr;
  WideString text = given;
  switch (outcome) {
    case Outcome::kInstalled: {
      // The success names where the templates are, right below its first line.
      text = success_page_text(text, templateDir);
      if (m_successPage == nullptr) {
        m_successPage = new SuccessFinalPage(m_fixed, m_backImage, text);
        on_overflow(m_successPage->m_label, on_text_overflow, this);
      }
      page = m_successPage;
      break;
    }
    // A try after Back ends on the same page again, with its own cause.
    // Each part of a failure or a cancel (what happened, the reason, what
    // to try, the log) stands apart from the next.
    case Outcome::kFailed:
      text = spaced_lines(text);
      if (m_errorPage == nullptr) m_errorPage = newMessagePage(text);
      m_errorPage->setMessage(text);
      page = m_errorPage;
      break;
    case Outcome::kCancelled:
      text = spaced_lines(text);
      if (m_cancelPage == nullptr) m_cancelPage = newMessagePage(text);
      m_cancelPage->setMessage(text);
      page = m_cancelPage;
      break;
  }
  setFinishButtons(outcome != Outcome::kInstalled);
  setCurPage(page);
  gtk_widget_grab_focus(m_nextButton);
}

bool GtkWizardView::wantsDescription() {
  return m_successPage != nullptr && m_curPage == m_successPage &&
         m_successPage->isShowReadmeChecked();
}
