// The window of vornsetup-seams, the wizard the end-to-end tests run: the
// product's GTK+ 2 window that also records what it shows, one line per
// event, in the file VORNSETUP_TRACE names (seams_trace.h); the program's
// last line is "end STATUS". The shipped programs are built without this
// file, so no variable makes them write anything.
//
// Trace lines: "title TITLE", "page STATE LABEL-TEXT", "entry PATH",
// "buttons back=VS next=VS:LABEL cancel=VS" (V/H visible or hidden, S/I
// sensitive or not), "progress N", "msgbox 0xFLAGS TEXT", "msgbox-result N",
// "end STATUS"; a text of several lines adds a line "details REST" after
// its page or "msgbox-detail REST" after its box, the lines of REST joined
// by " | "; "file TEXT", after each "progress", is the progress page's line below
// the bar; "fit ..." lines, "window ...", "texts main ..." and "drawn STATE"
// once a page has been drawn (see pageDrawn below); "texts box|chooser ..."
// once a box or the folder chooser is on screen, then "chooser-entry TEXT"
// with the text of the chooser's location entry at each change (what a test
// typed there has been taken); "close-request" when a
// window is asked to close (the window manager's close) and
// "close-request-done" once the wizard has dealt with it, so a test knows a
// refused close was refused, not yet to come (close_trace.h). Every line is
// flushed at once, so a test reading the file while the wizard runs sees
// each event as soon as it happened.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "gtk2/gtk_front_end.h"
#include "gtk2/gtk_view.h"
#include "tests/support/seams/close_trace.h"
#include "tests/support/seams/seams_trace.h"

namespace {

std::string visibility(GtkWidget* widget) {
  std::string s;
  s += gtk_widget_get_visible(widget) ? 'V' : 'H';
  s += gtk_widget_get_sensitive(widget) ? 'S' : 'I';
  return s;
}

// The texts of the labels below `widget` that are on screen, in tree order
// (internal children too).
void collect_texts(GtkWidget* widget, std::vector<std::string>* texts) {
  if (!gtk_widget_get_mapped(widget)) return;
  if (GTK_IS_LABEL(widget)) {
    const gchar* text = gtk_label_get_text(GTK_LABEL(widget));
    if (text != nullptr && *text != '\0') texts->push_back(text);
  }
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          collect_texts(child, static_cast<std::vector<std::string>*>(data));
        },
        texts);
  }
}

// "texts KIND TITLE | TEXT | ...": what a window shows, once it is on screen.
void trace_texts(const char* kind, GtkWindow* window, const std::vector<std::string>& texts) {
  trace_texts_line(kind, gtk_window_get_title(window), texts);
}

void trace_chooser_entry(GtkEditable* entry, gpointer) {
  trace_line("chooser-entry " + std::string(gtk_entry_get_text(GTK_ENTRY(entry))));
}

// The chooser's entries (its location entry), internal children too.
void follow_entries(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget)) {
    g_signal_connect_after(widget, "changed", G_CALLBACK(trace_chooser_entry), nullptr);
  }
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget), [](GtkWidget* child, gpointer) { follow_entries(child); }, nullptr);
  }
}

// "box-look ICON WIDTH X:W ...": whether the box shows an icon (yes or no),
// its width, and where each of its buttons stands across it (in the order
// No, Yes, OK).
void trace_box_look(GtkWidget* dialog) {
  GtkWidget* image = gtk_message_dialog_get_image(GTK_MESSAGE_DIALOG(dialog));
  const bool icon = image != nullptr && gtk_widget_get_mapped(image) &&
                    gtk_image_get_storage_type(GTK_IMAGE(image)) != GTK_IMAGE_EMPTY;
  GtkAllocation box;
  gtk_widget_get_allocation(dialog, &box);
  std::string line = std::string("box-look ") + (icon ? "yes" : "no") + " " +
                     std::to_string(box.width);
  for (int response : {GTK_RESPONSE_NO, GTK_RESPONSE_YES, GTK_RESPONSE_OK}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button == nullptr) continue;
    GtkAllocation at;
    gtk_widget_get_allocation(button, &at);
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(button, dialog, 0, 0, &x, &y);
    line += " " + std::to_string(x) + ":" + std::to_string(at.width);
  }
  trace_line(line);
}

// A box or the folder chooser: all of a box; of the chooser what is ours,
// its title, its buttons and the line below its folders (the rest of it is
// the toolkit's own, in the toolkit's languages).
gboolean trace_dialog_texts(gpointer data) {
  GtkWidget* dialog = static_cast<GtkWidget*>(data);
  if (gtk_widget_get_mapped(dialog)) {
    std::vector<std::string> texts;
    if (GTK_IS_FILE_CHOOSER(dialog)) {
      collect_texts(gtk_dialog_get_action_area(GTK_DIALOG(dialog)), &texts);
      GtkWidget* extra = gtk_file_chooser_get_extra_widget(GTK_FILE_CHOOSER(dialog));
      if (extra != nullptr) collect_texts(extra, &texts);
      follow_entries(dialog);
      trace_texts("chooser", GTK_WINDOW(dialog), texts);
    } else {
      collect_texts(dialog, &texts);
      trace_texts(GTK_IS_MESSAGE_DIALOG(dialog) ? "box" : "window", GTK_WINDOW(dialog), texts);
      if (GTK_IS_MESSAGE_DIALOG(dialog)) trace_box_look(dialog);
    }
  }
  g_object_unref(dialog);
  return FALSE;
}

gboolean on_map_hook(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (GTK_IS_DIALOG(object)) {
    // Once the dialog and its children are mapped.
    g_timeout_add(200, trace_dialog_texts, g_object_ref(object));
  }
  return TRUE;
}

class TracingWindowView : public GtkWizardView {
 public:
  explicit TracingWindowView(const std::string& title) : GtkWizardView(title) {
    // The signal exists once the class does; the class stays for the process.
    g_type_class_ref(GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map_hook, nullptr,
                               nullptr);
    g_signal_add_emission_hook(g_signal_lookup("delete-event", GTK_TYPE_WIDGET), 0,
                               trace_close_request, nullptr, nullptr);
  }

 protected:
  void windowShown() override { trace_line("title " + m_title); }

  void pageShown() override {
    GtkWidget* label = nullptr;
    if (m_curPage == m_dirSelectPage) {
      label = m_dirSelectPage->m_promptLabel;
    } else if (m_curPage == m_progressPage) {
      label = m_progressPage->m_label;
    } else {
      label = static_cast<MessagePage*>(m_curPage)->m_label;
    }
    trace_text(std::string("page ") + pageName() + " ", gtk_label_get_text(GTK_LABEL(label)),
               "details");
    if (m_curPage == m_dirSelectPage) {
      trace_line("entry " +
                 std::string(gtk_entry_get_text(GTK_ENTRY(m_dirSelectPage->m_pathEntry))));
    }
    buttonsChanged();
  }

  void traceControl(const char* name, GtkWidget* widget) {
    if (!gtk_widget_get_mapped(widget)) return;
    GtkAllocation box;
    gtk_widget_get_allocation(widget, &box);
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(widget, m_fixed, 0, 0, &x, &y);
    trace_line(std::string("control ") + name + " " + std::to_string(x) + " " +
               std::to_string(y) + " " + std::to_string(box.width) + " " +
               std::to_string(box.height));
  }

  // "fit NAME X WIDTH HEIGHT BOXW BOXH Y POINTS": where each text of the
  // page and of the visible buttons lies (its left and top edges in the
  // window, its pixel extent), the box it was given and its font size in
  // points, once the page has been drawn; then "window WIDTH HEIGHT SEPY"
  // with the separator's top above the buttons.
  void pageDrawn() override {
    std::vector<std::pair<std::string, GtkWidget*> > labels;
    if (m_curPage == m_dirSelectPage) {
      labels = {{"main", m_dirSelectPage->m_promptLabel},
                {"caption", m_dirSelectPage->m_catalogLabel}};
    } else if (m_curPage == m_progressPage) {
      labels = {{"progress", m_progressPage->m_label},
                {"percent", m_progressPage->m_percentLabel},
                {"file", m_progressPage->m_fileLabel}};
    } else {
      labels = {{"main", static_cast<MessagePage*>(m_curPage)->m_label}};
      if (m_curPage == m_successPage) {
        labels.push_back({"check", gtk_bin_get_child(GTK_BIN(m_successPage->m_openDescrCheck))});
      }
    }
    for (GtkWidget* button : {m_backButton, m_nextButton, m_cancelButton}) {
      if (gtk_widget_get_visible(button)) {
        labels.push_back({button == m_backButton   ? "back"
                          : button == m_nextButton ? "next"
                                                   : "cancel",
                          gtk_bin_get_child(GTK_BIN(button))});
      }
    }
    for (const auto& entry : labels) {
      int width = 0;
      int height = 0;
      label_text_size(entry.second, &width, &height);
      GtkAllocation box;
      gtk_widget_get_allocation(entry.second, &box);
      int x = 0;
      int y = 0;
      gtk_widget_translate_coordinates(entry.second, m_fixed, 0, 0, &x, &y);
      PangoFontDescription* font = gtk_widget_get_style(entry.second)->font_desc;
      trace_line(
          "fit " + entry.first + " " + std::to_string(x) + " " + std::to_string(width) + " " +
          std::to_string(height) + " " + std::to_string(box.width) + " " +
          std::to_string(box.height) + " " + std::to_string(y) + " " +
          std::to_string(pango_font_description_get_size(font) / PANGO_SCALE) + "." +
          std::to_string(pango_font_description_get_size(font) % PANGO_SCALE * 10 / PANGO_SCALE));
    }
    // "control NAME X Y WIDTH HEIGHT": where each control of the page is, in
    // the window, wherever the texts have put it (a test clicks there).
    for (GtkWidget* button : {m_backButton, m_nextButton, m_cancelButton}) {
      traceControl(button == m_backButton   ? "back"
                   : button == m_nextButton ? "next"
                                            : "cancel",
                   button);
    }
    if (m_curPage == m_dirSelectPage) {
      traceControl("entry", m_dirSelectPage->m_pathEntry);
      traceControl("browse", m_dirSelectPage->m_browseButton);
    }
    if (m_curPage == m_successPage) traceControl("check", m_successPage->m_openDescrCheck);
    if (m_curPage == m_progressPage) traceControl("bar", m_progressPage->m_progressBar);
    GtkAllocation window;
    gtk_widget_get_allocation(m_window, &window);
    GtkAllocation separator;
    gtk_widget_get_allocation(m_separator, &separator);
    trace_line("window " + std::to_string(window.width) + " " + std::to_string(window.height) +
               " " + std::to_string(separator.y));
    std::vector<std::string> texts;
    collect_texts(m_fixed, &texts);
    trace_texts("main", GTK_WINDOW(m_window), texts);
    trace_line("drawn " + std::string(pageName()));
  }

  void buttonsChanged() override {
    if (m_window == nullptr) return;
    // The label as shown, without its mnemonic mark.
    const gchar* label = gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(m_nextButton))));
    trace_line("buttons back=" + visibility(m_backButton) + " next=" + visibility(m_nextButton) +
               ":" + (label != nullptr ? label : "") + " cancel=" + visibility(m_cancelButton));
  }

  void progressShown(int32_t progress) override {
    trace_line("progress " + std::to_string(progress));
    trace_line("file " + std::string(gtk_label_get_text(GTK_LABEL(m_progressPage->m_fileLabel))));
    // "bar PERCENT TEXT": what the bar draws and the percentage beside it.
    const double fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(m_progressPage->m_progressBar));
    trace_line("bar " + std::to_string(static_cast<int>(fraction * 100 + 0.5)) + " " +
               gtk_label_get_text(GTK_LABEL(m_progressPage->m_percentLabel)));
    // "asks WIDTH HEIGHT": the size the window takes for what it shows now.
    GtkRequisition asks;
    gtk_widget_size_request(m_window, &asks);
    trace_line("asks " + std::to_string(asks.width) + " " + std::to_string(asks.height));
  }

  void messageShown(const std::string& text, unsigned flags) override {
    trace_message(text, flags);
  }

  void messageAnswered(int result) override { trace_message_result(result); }

 private:
  const char* pageName() const {
    if (m_curPage == m_welcomePage) return "Welcome";
    if (m_curPage == m_dirSelectPage) return "SelectPath";
    if (m_curPage == m_progressPage) return "Progress";
    if (m_curPage == m_successPage) return "SuccessFinal";
    if (m_curPage == m_errorPage) return "ErrorFinal";
    if (m_curPage == m_cancelPage) return "CancelFinal";
    return "Unknown";
  }
};

std::unique_ptr<WizardView> make_tracing_window_view(const std::string& title) {
  return std::unique_ptr<WizardView>(new TracingWindowView(title));
}

}  // namespace

std::vector<FrontEnd> seams_front_ends() {
  return {gtk2_window_front_end(make_tracing_window_view), terminal_front_end()};
}
