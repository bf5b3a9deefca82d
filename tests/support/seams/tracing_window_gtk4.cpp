// The window of vornsetup-gtk4-seams, the GTK 4 wizard the end-to-end tests
// run: the product's GTK 4 window that records what it shows in the file
// VORNSETUP_TRACE names (seams_trace.h), in the same lines as the GTK+ 2
// window of vornsetup-seams (tracing_window.cpp), so that the same tests
// read either window. Besides those: "scale N", the window's scale, and
// "control NAME X Y WIDTH HEIGHT" for each control of the page drawn (in the
// window's own pixels at a scale of 1), so that the tests click where the
// controls are, wherever the texts have put them; "close-request" and
// "close-request-done" as there. Never shipped.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "gtk4/gtk4_front_end.h"
#include "gtk4/gtk4_view.h"
#include "tests/support/seams/close_trace.h"
#include "tests/support/seams/seams_trace.h"
#include "window_text/window_labels.h"

namespace {

std::string visibility(GtkWidget* widget) {
  std::string s;
  s += gtk_widget_get_visible(widget) ? 'V' : 'H';
  s += gtk_widget_get_sensitive(widget) ? 'S' : 'I';
  return s;
}

// The texts of the labels below `widget` that are on screen, in tree order.
void collect_texts(GtkWidget* widget, std::vector<std::string>* texts) {
  if (!gtk_widget_get_mapped(widget)) return;
  if (GTK_IS_LABEL(widget)) {
    const char* text = gtk_label_get_text(GTK_LABEL(widget));
    if (text != nullptr && *text != '\0') texts->push_back(text);
  }
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    collect_texts(child, texts);
  }
}

void trace_texts(const char* kind, GtkWindow* window, const std::vector<std::string>& texts) {
  trace_texts_line(kind, gtk_window_get_title(window), texts);
}

// The widget named `name` below `widget`, or null.
GtkWidget* find_named(GtkWidget* widget, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    if (GtkWidget* found = find_named(child, name)) return found;
  }
  return nullptr;
}

// The first picture below `widget` that shows an icon, or null.
GtkWidget* find_icon(GtkWidget* widget) {
  if (GTK_IS_IMAGE(widget) && gtk_widget_get_mapped(widget) &&
      gtk_image_get_storage_type(GTK_IMAGE(widget)) != GTK_IMAGE_EMPTY) {
    return widget;
  }
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    if (GtkWidget* found = find_icon(child)) return found;
  }
  return nullptr;
}

// "box-look ICON WIDTH X:W ...": whether the box shows an icon (yes or no),
// its width, and where each of its buttons stands across it (in the order
// No, Yes, OK).
void trace_box_look(GtkWidget* dialog) {
  std::string line = std::string("box-look ") + (find_icon(dialog) != nullptr ? "yes" : "no") +
                     " " + std::to_string(gtk_widget_get_width(dialog));
  for (int response : {GTK_RESPONSE_NO, GTK_RESPONSE_YES, GTK_RESPONSE_OK}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    graphene_rect_t bounds;
    if (button == nullptr || !gtk_widget_compute_bounds(button, dialog, &bounds)) continue;
    line += " " + std::to_string(static_cast<int>(bounds.origin.x)) + ":" +
            std::to_string(static_cast<int>(bounds.size.width));
  }
  trace_line(line);
}

// A box or the folder chooser once on screen: all of a box; of the chooser
// what is ours, its title and its buttons (the rest is the toolkit's own).
gboolean trace_dialog_texts(gpointer data) {
  GtkWidget* dialog = static_cast<GtkWidget*>(data);
  if (gtk_widget_get_mapped(dialog)) {
    std::vector<std::string> texts;
    if (GTK_IS_FILE_CHOOSER(dialog)) {
      for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        const char* label = button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
        if (label != nullptr) texts.push_back(without_mnemonic(label));
      }
      // The line of what Select gives: its caption and the directory.
      if (GtkWidget* selected = find_named(dialog, "vorn-chooser-selected")) {
        collect_texts(gtk_widget_get_parent(selected), &texts);
      }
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
  if (GTK_IS_DIALOG(object)) g_timeout_add(200, trace_dialog_texts, g_object_ref(object));
  return TRUE;
}

// The pixel extent of a label's text from the label's origin.
void label_text_size(GtkWidget* label, int* width, int* height) {
  PangoRectangle ink;
  PangoRectangle logical;
  pango_layout_get_pixel_extents(gtk_label_get_layout(GTK_LABEL(label)), &ink, &logical);
  *width = std::max(ink.x + ink.width, logical.x + logical.width);
  *height = std::max(ink.y + ink.height, logical.y + logical.height);
}

// The label inside a button (or a check box).
GtkWidget* label_of(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) return widget;
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    if (GtkWidget* label = label_of(child)) return label;
  }
  return nullptr;
}

class TracingWindowView : public gtk4::Gtk4WizardView {
 public:
  explicit TracingWindowView(const std::string& title) : gtk4::Gtk4WizardView(title) {
    g_type_class_ref(GTK_TYPE_WIDGET);
    g_type_class_ref(GTK_TYPE_WINDOW);
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map_hook, nullptr,
                               nullptr);
    g_signal_add_emission_hook(g_signal_lookup("close-request", GTK_TYPE_WINDOW), 0,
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
      label = static_cast<gtk4::MessagePage*>(m_curPage)->m_label;
    }
    trace_text(std::string("page ") + pageName() + " ", gtk_label_get_text(GTK_LABEL(label)),
               "details");
    if (m_curPage == m_dirSelectPage) {
      trace_line("entry " +
                 std::string(gtk_editable_get_text(GTK_EDITABLE(m_dirSelectPage->m_pathEntry))));
    }
    buttonsChanged();
  }

  // Where `widget` lies in the window: its left and top edges.
  void origin(GtkWidget* widget, int* x, int* y) {
    double wx = 0;
    double wy = 0;
    gtk_widget_translate_coordinates(widget, m_window, 0, 0, &wx, &wy);
    *x = static_cast<int>(wx);
    *y = static_cast<int>(wy);
  }

  void traceControl(const char* name, GtkWidget* widget) {
    if (!gtk_widget_get_mapped(widget)) return;
    // The border box: where a click lands on the control.
    graphene_rect_t bounds;
    if (!gtk_widget_compute_bounds(widget, m_window, &bounds)) return;
    trace_line(std::string("control ") + name + " " +
               std::to_string(static_cast<int>(bounds.origin.x)) + " " +
               std::to_string(static_cast<int>(bounds.origin.y)) + " " +
               std::to_string(static_cast<int>(bounds.size.width)) + " " +
               std::to_string(static_cast<int>(bounds.size.height)));
  }

  // "fit NAME X WIDTH HEIGHT BOXW BOXH Y POINTS" for each text of the page
  // and of the visible buttons, "window WIDTH HEIGHT SEPY", the controls,
  // "texts main ...", then "drawn STATE".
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
      labels = {{"main", static_cast<gtk4::MessagePage*>(m_curPage)->m_label}};
      if (m_curPage == m_successPage) {
        labels.push_back({"check", label_of(m_successPage->m_openDescrCheck)});
      }
    }
    const std::pair<const char*, GtkWidget*> buttons[] = {
        {"back", m_backButton}, {"next", m_nextButton}, {"cancel", m_cancelButton}};
    for (const auto& button : buttons) {
      if (gtk_widget_get_visible(button.second))
        labels.push_back({button.first, label_of(button.second)});
    }
    for (const auto& entry : labels) {
      if (entry.second == nullptr) continue;
      int width = 0;
      int height = 0;
      label_text_size(entry.second, &width, &height);
      int x = 0;
      int y = 0;
      origin(entry.second, &x, &y);
      const PangoFontDescription* font =
          pango_context_get_font_description(gtk_widget_get_pango_context(entry.second));
      int size = font != nullptr ? pango_font_description_get_size(font) : 0;
      if (font != nullptr && pango_font_description_get_size_is_absolute(font)) {
        // The toolkit sizes fonts in pixels of a scale of 1: back to points
        // at the screen's resolution.
        int dpi = 96 * 1024;
        g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &dpi, nullptr);
        if (dpi <= 0) dpi = 96 * 1024;
        size = static_cast<int>(static_cast<double>(size) * 72.0 * 1024.0 / dpi + 0.5);
      }
      // The box: the label's own, its padding included (the text's room).
      graphene_rect_t box;
      if (!gtk_widget_compute_bounds(entry.second, entry.second, &box)) {
        graphene_rect_init(&box, 0, 0, 0, 0);
      }
      trace_line("fit " + entry.first + " " + std::to_string(x) + " " + std::to_string(width) +
                 " " + std::to_string(height) + " " +
                 std::to_string(static_cast<int>(box.size.width)) + " " +
                 std::to_string(static_cast<int>(box.size.height)) + " " + std::to_string(y) + " " +
                 std::to_string(size / PANGO_SCALE) + "." +
                 std::to_string(size % PANGO_SCALE * 10 / PANGO_SCALE));
    }
    int sepX = 0;
    int sepY = 0;
    origin(m_separator, &sepX, &sepY);
    trace_line("window " + std::to_string(gtk_widget_get_width(m_window)) + " " +
               std::to_string(gtk_widget_get_height(m_window)) + " " + std::to_string(sepY));
    trace_line("scale " + std::to_string(gtk_widget_get_scale_factor(m_window)));
    for (const auto& button : buttons) traceControl(button.first, button.second);
    if (m_curPage == m_dirSelectPage) {
      traceControl("entry", m_dirSelectPage->m_pathEntry);
      traceControl("browse", m_dirSelectPage->m_browseButton);
    }
    if (m_curPage == m_successPage) traceControl("check", m_successPage->m_openDescrCheck);
    if (m_curPage == m_progressPage) traceControl("bar", m_progressPage->m_progressBar);
    if (m_curPage == m_dirSelectPage) {
      traceControl("picture", m_dirSelectPage->m_image);
    } else if (m_curPage != m_progressPage) {
      traceControl("picture", static_cast<gtk4::MessagePage*>(m_curPage)->m_image);
    }
    std::vector<std::string> texts;
    collect_texts(m_window, &texts);
    trace_texts("main", GTK_WINDOW(m_window), texts);
    trace_line("drawn " + std::string(pageName()));
  }

  void buttonsChanged() override {
    if (m_window == nullptr) return;
    const char* label = gtk_button_get_label(GTK_BUTTON(m_nextButton));
    trace_line("buttons back=" + visibility(m_backButton) + " next=" + visibility(m_nextButton) +
               ":" + (label != nullptr ? without_mnemonic(label) : "") +
               " cancel=" + visibility(m_cancelButton));
  }

  void progressShown(int32_t progress) override {
    trace_line("progress " + std::to_string(progress));
    trace_line("file " + std::string(gtk_label_get_text(GTK_LABEL(m_progressPage->m_fileLabel))));
    // "bar PERCENT TEXT": what the bar draws and the percentage beside it.
    const double fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(m_progressPage->m_progressBar));
    trace_line("bar " + std::to_string(static_cast<int>(fraction * 100 + 0.5)) + " " +
               gtk_label_get_text(GTK_LABEL(m_progressPage->m_percentLabel)));
    // "asks WIDTH HEIGHT": the size the window takes for what it shows now.
    int width = 0;
    int height = 0;
    gtk_widget_measure(m_window, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &width, nullptr, nullptr);
    gtk_widget_measure(m_window, GTK_ORIENTATION_VERTICAL, width, nullptr, &height, nullptr,
                       nullptr);
    trace_line("asks " + std::to_string(width) + " " + std::to_string(height));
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
  return {gtk4_window_front_end(make_tracing_window_view), terminal_front_end()};
}
