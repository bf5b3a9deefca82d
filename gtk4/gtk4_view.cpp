// The GTK 4 window. Invariants:
//   1. Every call here is made on the main thread; the flow's worker never
//      reaches the view.
//   2. While the installation runs the window stays: the close request is
//      refused whenever the flow says the view may not close (its polling
//      loop updates these widgets).
//   3. The progress tick lives exactly from showInstalling() to
//      installingOver() (or the view's end), so the main loop's iterations
//      return while the worker works, and not otherwise.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "gtk4/gtk4_view.h"

#include "gtk4/gtk4_message_box.h"
#include "platform/console.h"
#include "resources/resources.h"
#include "window_text/window_labels.h"

namespace gtk4 {

namespace {

const guint kProgressTickMs = 50;
const guint kSignalTickMs = 100;

GtkWidget* wizard_button(const std::string& label, GtkSizeGroup* group) {
  GtkWidget* button = gtk_button_new_with_mnemonic(label.c_str());
  name_control(button, label);
  gtk_widget_set_size_request(button, kButtonWidth, kButtonHeight);
  gtk_size_group_add_widget(group, button);
  return button;
}

}  // namespace

// ---------------------------------------------------------------- lifetime

Gtk4WizardView::Gtk4WizardView(const std::string& title)
    : m_input(nullptr),
      m_title(title),
      m_window(nullptr),
      m_stack(nullptr),
      m_separator(nullptr),
      m_backButton(nullptr),
      m_nextButton(nullptr),
      m_cancelButton(nullptr),
      m_backImage(nullptr),
      m_welcomePage(nullptr),
      m_dirSelectPage(nullptr),
      m_progressPage(nullptr),
      m_successPage(nullptr),
      m_errorPage(nullptr),
      m_cancelPage(nullptr),
      m_curPage(nullptr),
      m_clock(nullptr),
      m_navigation(true),
      m_progressTimer(0),
      m_shownProgress(-1),
      m_signalTimer(0),
      m_signalTaken(false),
      m_pageReady(true),
      m_nextPresses(0) {
  // SIGINT, SIGTERM and SIGHUP cancel and undo a running installation, as
  // in the other views; start-up has put their handling in place
  // (platform/console.h), and a tick of the main loop takes them up.
  m_signalTimer = g_timeout_add(kSignalTickMs, on_signal_tick, this);
}

Gtk4WizardView::~Gtk4WizardView() {
  if (m_progressTimer != 0) g_source_remove(m_progressTimer);
  if (m_signalTimer != 0) g_source_remove(m_signalTimer);
  // Its "destroy" lets go of the clock.
  if (m_window != nullptr) gtk_window_destroy(GTK_WINDOW(m_window));  // takes the pages along
  delete m_welcomePage;
  delete m_dirSelectPage;
  delete m_progressPage;
  delete m_successPage;
  delete m_errorPage;
  delete m_cancelPage;
  if (m_backImage != nullptr) g_object_unref(m_backImage);
}

gboolean Gtk4WizardView::on_signal_tick(gpointer data) {
  static_cast<Gtk4WizardView*>(data)->takeSignal();
  return TRUE;
}

void Gtk4WizardView::takeSignal() {
  wait_for_cancel_signal(0);
  if (!cancel_signal_arrived() || m_signalTaken) return;
  m_signalTaken = true;
  if (m_input != nullptr) m_input->interrupt();
  dismiss_dialog();  // a question or a message does not wait for an answer
}

// ---------------------------------------------------------------- messages

int Gtk4WizardView::message(const WideString& text, unsigned flags) {
  messageShown(ui_text(text), flags);
  const int result =
      messageBox(m_title, text, flags, m_window != nullptr ? GTK_WINDOW(m_window) : nullptr);
  messageAnswered(result);
  return result;
}

void Gtk4WizardView::showError(const WideString& text) { message(text, kMbErrorOk); }

void Gtk4WizardView::showNotice(const WideString& text) { message(text, kMbPlainOk); }

bool Gtk4WizardView::askYesNo(const WideString& text) {
  return message(text, kMbQuestionYesNo) == kMbResultYes;
}

// ---------------------------------------------------------------- window

void Gtk4WizardView::open() {
  m_window = gtk_window_new();
  GtkWindow* window = GTK_WINDOW(m_window);
  add_page_styles(gtk_widget_get_display(m_window));
  gtk_window_set_title(window, m_title.c_str());
  // The window takes the size its pages ask for, and no other.
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_modal(window, TRUE);
  g_signal_connect(m_window, "close-request", G_CALLBACK(on_close_request), this);
  g_signal_connect(m_window, "destroy", G_CALLBACK(on_window_destroy), this);
  g_signal_connect(m_window, "map", G_CALLBACK(on_window_map), this);
  GtkEventController* keys = gtk_event_controller_key_new();
  // Before the focused control: Escape is the window's, wherever the focus is.
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(on_key_pressed), this);
  gtk_widget_add_controller(m_window, keys);
  add_mnemonic_keys(window);

  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(backImage));
  m_backImage = GDK_PAINTABLE(gdk_texture_new_for_pixbuf(pixbuf));
  g_object_unref(pixbuf);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // A plain box, one page visible: a stack would size its pages for a
  // given height, where a long text asks for more width than it needs.
  m_stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(m_stack, kWindowWidth, kPageHeight);
  gtk_box_append(GTK_BOX(column), m_stack);

  m_separator = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_widget_set_margin_start(m_separator, 10);
  gtk_widget_set_margin_end(m_separator, 10);
  // The theme's buttons stand 34 pixels high: with these margins the window
  // is 360 high at a scale of 1 while the texts fit.
  gtk_widget_set_margin_top(m_separator, 5);
  gtk_widget_set_margin_bottom(m_separator, 5);
  gtk_box_append(GTK_BOX(column), m_separator);

  // Back and Next side by side, Cancel 20 pixels right of Next and 10 from
  // the window's edge; one size for the three, the widest label's.
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_halign(row, GTK_ALIGN_END);
  gtk_widget_set_margin_end(row, 10);
  gtk_widget_set_margin_start(row, 10);
  gtk_widget_set_margin_bottom(row, 10);
  GtkSizeGroup* sizes = gtk_size_group_new(GTK_SIZE_GROUP_BOTH);
  const WizardLabels& labels = wizard_labels();
  m_backButton = wizard_button(labels.back, sizes);
  m_nextButton = wizard_button(labels.next, sizes);
  m_cancelButton = wizard_button(labels.cancel, sizes);
  g_object_unref(sizes);
  gtk_box_append(GTK_BOX(row), m_backButton);
  gtk_box_append(GTK_BOX(row), m_nextButton);
  // The gap is a widget of its own: a margin would count in the size group.
  GtkWidget* gap = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_size_request(gap, 20, -1);
  gtk_box_append(GTK_BOX(row), gap);
  gtk_box_append(GTK_BOX(row), m_cancelButton);
  gtk_box_append(GTK_BOX(column), row);
  gtk_window_set_child(window, column);
  gtk_window_set_default_widget(window, m_nextButton);

  g_signal_connect(m_backButton, "clicked", G_CALLBACK(on_back_clicked), this);
  g_signal_connect(m_nextButton, "clicked", G_CALLBACK(on_next_clicked), this);
  g_signal_connect(m_cancelButton, "clicked", G_CALLBACK(on_cancel_clicked), this);
  // The pointer's presses on Next, before the button takes them: the second
  // press of a double click is told apart there.
  GtkGesture* presses = gtk_gesture_click_new();
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(presses), GTK_PHASE_CAPTURE);
  g_signal_connect(presses, "pressed", G_CALLBACK(on_next_pressed), this);
  gtk_widget_add_controller(m_nextButton, GTK_EVENT_CONTROLLER(presses));

  gtk_window_present(window);
  windowShown();
}

void Gtk4WizardView::on_window_map(GtkWidget* widget, gpointer data) {
  Gtk4WizardView* view = static_cast<Gtk4WizardView*>(data);
  if (view->m_clock != nullptr) return;
  view->m_clock = gtk_widget_get_frame_clock(widget);
  if (view->m_clock != nullptr) {
    // Held: the window lets go of its clock before its "destroy".
    g_object_ref(view->m_clock);
    g_signal_connect(view->m_clock, "after-paint", G_CALLBACK(on_after_paint), view);
  }
}

void Gtk4WizardView::on_after_paint(GdkFrameClock*, gpointer data) {
  Gtk4WizardView* view = static_cast<Gtk4WizardView*>(data);
  if (view->m_pageReady || view->m_curPage == nullptr || view->m_window == nullptr) return;
  // Texts sized anew in the fonts they are drawn in: laid out again first.
  if (view->m_curPage->fitTexts()) return;
  // A page whose texts ask for more room than the window has is drawn once
  // more when the window has grown (a round trip to the display server):
  // only then is it what the user sees.
  GtkWidget* content = gtk_window_get_child(GTK_WINDOW(view->m_window));
  int minWidth = 0;
  int minHeight = 0;
  int natural = 0;
  gtk_widget_measure(content, GTK_ORIENTATION_HORIZONTAL, -1, &minWidth, &natural, nullptr,
                     nullptr);
  gtk_widget_measure(content, GTK_ORIENTATION_VERTICAL, gtk_widget_get_width(content), &minHeight,
                     &natural, nullptr, nullptr);
  if (gtk_widget_get_width(content) < minWidth || gtk_widget_get_height(content) < minHeight) {
    return;
  }
  {
    view->m_pageReady = true;
    view->pageDrawn();
  }
}

void Gtk4WizardView::on_window_destroy(GtkWidget*, gpointer data) {
  Gtk4WizardView* view = static_cast<Gtk4WizardView*>(data);
  if (view->m_clock != nullptr) {
    g_signal_handlers_disconnect_by_data(view->m_clock, view);
    g_object_unref(view->m_clock);
  }
  view->m_clock = nullptr;
  view->m_window = nullptr;
}

gboolean Gtk4WizardView::on_close_request(GtkWindow*, gpointer data) {
  // Refused while installing: the window stays. Otherwise it goes.
  Gtk4WizardView* view = static_cast<Gtk4WizardView*>(data);
  return view->m_input != nullptr && !view->m_input->mayClose() ? TRUE : FALSE;
}

void Gtk4WizardView::runUntilClosed() {
  while (m_window != nullptr) g_main_context_iteration(nullptr, TRUE);
}

void Gtk4WizardView::close() {
  if (m_window != nullptr) gtk_window_destroy(GTK_WINDOW(m_window));
  // Gone from the screen now, not at the next turn of a main loop: the
  // desktop opener may run right after.
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr) gdk_display_flush(display);
}

void Gtk4WizardView::setCurPage(WizardPage* page) {
  m_curPage = page;
  // A page takes no Next until it has been drawn: a Next meant for the page
  // before would go on past one the user has not seen.
  m_pageReady = false;
  for (GtkWidget* child = gtk_widget_get_first_child(m_stack); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    gtk_widget_set_visible(child, page != nullptr && child == page->m_root);
  }
  if (page != nullptr) {
    if (gtk_widget_get_parent(page->m_root) == nullptr)
      gtk_box_append(GTK_BOX(m_stack), page->m_root);
    gtk_widget_set_visible(page->m_root, TRUE);
    pageShown();
  }
}

// ---------------------------------------------------------------- buttons and keys

void Gtk4WizardView::on_back_clicked(GtkButton*, gpointer data) {
  Gtk4WizardView* view = static_cast<Gtk4WizardView*>(data);
  if (view->m_input != nullptr) view->m_input->back();
}

void Gtk4WizardView::on_next_pressed(GtkGestureClick*, int presses, double, double, gpointer data) {
  static_cast<Gtk4WizardView*>(data)->m_nextPresses = presses;
}

void Gtk4WizardView::on_next_clicked(GtkButton*, gpointer data) {
  Gtk4WizardView* view = static_cast<Gtk4WizardView*>(data);
  // The second click of a double click is no Next for the page the first
  // one brought: the user has not seen it. A page that is not drawn yet
  // takes no Next either. Keys (no press of the pointer) are always taken.
  const bool secondOfDouble = view->m_nextPresses >= 2;
  view->m_nextPresses = 0;
  if (view->m_input == nullptr || !view->m_pageReady || secondOfDouble) return;
  view->m_input->next();
}

void Gtk4WizardView::on_cancel_clicked(GtkButton*, gpointer data) {
  Gtk4WizardView* view = static_cast<Gtk4WizardView*>(data);
  if (view->m_input != nullptr) view->m_input->cancel();
}

gboolean Gtk4WizardView::on_key_pressed(GtkEventControllerKey*, guint keyval, guint,
                                        GdkModifierType, gpointer data) {
  if (keyval != GDK_KEY_Escape) return FALSE;
  on_cancel_clicked(nullptr, data);
  return TRUE;
}

// ---------------------------------------------------------------- pages

MessagePage* Gtk4WizardView::newMessagePage(const WideString& text) {
  return new MessagePage(m_backImage, text);
}

void Gtk4WizardView::showWelcome(const WideString& text, bool navigation) {
  m_navigation = navigation;
  if (m_welcomePage == nullptr) m_welcomePage = newMessagePage(text);
  if (!navigation) {
    gtk_widget_set_visible(m_backButton, FALSE);
    gtk_widget_set_visible(m_nextButton, FALSE);
  } else {
    gtk_widget_set_sensitive(m_backButton, FALSE);
  }
  setCurPage(m_welcomePage);
  if (navigation) gtk_widget_grab_focus(m_nextButton);  // Enter or Space go on
}

void Gtk4WizardView::showDirectoryChoice(const WideString& proposed) {
  if (m_dirSelectPage == nullptr) m_dirSelectPage = new DirSelectPage(m_backImage);
  m_dirSelectPage->setPath(proposed);
  // Back from a final page: the buttons of a page to navigate again.
  setNextLabel(wizard_labels().next);
  gtk_widget_set_visible(m_backButton, TRUE);
  gtk_widget_set_sensitive(m_backButton, TRUE);
  gtk_widget_set_sensitive(m_nextButton, TRUE);
  gtk_widget_set_sensitive(m_cancelButton, TRUE);
  setCurPage(m_dirSelectPage);
  // The user types or accepts the proposal: the text is in the entry, all
  // of it selected, and Enter there is Next.
  m_dirSelectPage->focusEntry();
  buttonsChanged();
}

WideString Gtk4WizardView::chosenDirectory() {
  return m_dirSelectPage != nullptr ? m_dirSelectPage->getPath() : WideString();
}

// ---------------------------------------------------------------- installation

gboolean Gtk4WizardView::on_progress_tick(gpointer) {
  // Only there to make the main loop's iteration return; nothing to do.
  return TRUE;
}

void Gtk4WizardView::showInstalling() {
  m_shownProgress = -1;
  if (m_progressPage == nullptr) m_progressPage = new ProgressPage();
  gtk_widget_set_sensitive(m_backButton, FALSE);
  gtk_widget_set_sensitive(m_nextButton, FALSE);
  setCurPage(m_progressPage);
  // An iteration of the main loop waits for an event, and nothing
  // guarantees one after the worker's last report: this source makes every
  // iteration return within a tick.
  if (m_progressTimer == 0)
    m_progressTimer = g_timeout_add(kProgressTickMs, on_progress_tick, this);
  // A signal that waited, pending, while the pages and boxes before were up
  // is taken up now, before the worker starts (as on the terminal): the run
  // then ends before it touches anything.
  takeSignal();
}

void Gtk4WizardView::showProgress(int32_t progress, const WideString& message) {
  // Only a new value is shown: setting a widget queues a redraw even for
  // an unchanged one, which would keep the main thread busy.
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

void Gtk4WizardView::waitForInput() {
  g_main_context_iteration(nullptr, TRUE);
  // After each turn of the loop, not only at the tick: a short installation
  // could otherwise end before a signal that came meanwhile is seen.
  takeSignal();
}

void Gtk4WizardView::installingOver() {
  if (m_progressTimer != 0) {
    g_source_remove(m_progressTimer);
    m_progressTimer = 0;
  }
}

// ---------------------------------------------------------------- completion

void Gtk4WizardView::setNextLabel(const std::string& label) {
  gtk_button_set_label(GTK_BUTTON(m_nextButton), label.c_str());
  gtk_button_set_use_underline(GTK_BUTTON(m_nextButton), TRUE);
  name_control(m_nextButton, label);
}

void Gtk4WizardView::setFinishButtons(bool back) {
  gtk_widget_set_sensitive(m_nextButton, TRUE);
  gtk_widget_set_sensitive(m_cancelButton, FALSE);
  // Back to the directory page, for another try, where the user may go on.
  if (back && m_navigation) {
    gtk_widget_set_visible(m_backButton, TRUE);
    gtk_widget_set_sensitive(m_backButton, TRUE);
  } else {
    gtk_widget_set_visible(m_backButton, FALSE);
  }
  gtk_widget_set_visible(m_nextButton, TRUE);
  setNextLabel(wizard_labels().finish);
  gtk_window_set_default_widget(GTK_WINDOW(m_window), m_nextButton);
  buttonsChanged();
}

void Gtk4WizardView::showOutcome(Outcome outcome, const WideString& given,
                                 const WideString& templateDir) {
  WizardPage* page = nullptr;
  switch (outcome) {
    case Outcome::kInstalled: {
      const WideString text = success_page_text(given, templateDir);
      if (m_successPage == nullptr) m_successPage = new SuccessFinalPage(m_backImage, text);
      page = m_successPage;
      break;
    }
    // A try after Back ends on the same page again, with its own cause.
    // Each part of a failure or a cancel (what happened, the reason, what
    // to try, the log) stands apart from the next.
    case Outcome::kFailed:
      if (m_errorPage == nullptr) m_errorPage = newMessagePage(spaced_lines(given));
      m_errorPage->setMessage(spaced_lines(given));
      page = m_errorPage;
      break;
    case Outcome::kCancelled:
      if (m_cancelPage == nullptr) m_cancelPage = newMessagePage(spaced_lines(given));
      m_cancelPage->setMessage(spaced_lines(given));
      page = m_cancelPage;
      break;
  }
  setFinishButtons(outcome != Outcome::kInstalled);
  setCurPage(page);
  gtk_widget_grab_focus(m_nextButton);
}

bool Gtk4WizardView::wantsDescription() {
  return m_successPage != nullptr && m_curPage == m_successPage &&
         m_successPage->isShowReadmeChecked();
}

}  // namespace gtk4
