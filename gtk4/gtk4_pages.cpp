// Page construction and the few page operations of the GTK 4 window. Sizes
// are minimums at a scale of 1: a box asks for the proportions of the
// 500 x 360 window, and a text that needs more makes its box, and with it
// the window, larger. Fonts stay the user's.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "gtk4/gtk4_pages.h"

#include <algorithm>
#include <vector>

#include "gtk4/gtk4_message_box.h"
#include "platform/utf8_text.h"
#include "resources/resources.h"
#include "window_text/blank_line_gaps.h"
#include "window_text/folder_choice.h"
#include "window_text/window_labels.h"

namespace gtk4 {

namespace {

const int kEntryHeight = 30;
const char kTextClass[] = "vorn-text";
const int kPercentWidth = 50;  // the percentage's room right of the bar

// A label whose lines wrap at its width (inside long words and paths too),
// aligned to its top left. A wrapping label asks for the width of its
// longest line unless told otherwise: at most the width it is given.
GtkWidget* wrapping_label(const char* text, int width) {
  GtkWidget* label = gtk_label_new(text);
  // Lines wrap a little short of the box: a glyph may draw a pixel past
  // the line's end, and it stays inside.
  gtk_widget_add_css_class(label, kTextClass);
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
  gtk_widget_set_size_request(label, width, -1);
  gtk_widget_set_halign(label, GTK_ALIGN_FILL);
  gtk_widget_set_valign(label, GTK_ALIGN_START);
  return label;
}

// The side picture, as wide as its own size and as high as its page: it
// covers its column from the top to the separator (its sides give way
// where the page is higher than the picture).
GtkWidget* side_picture(GdkPaintable* picture) {
  GtkWidget* image = gtk_picture_new_for_paintable(picture);
  gtk_picture_set_can_shrink(GTK_PICTURE(image), TRUE);
  gtk_picture_set_content_fit(GTK_PICTURE(image), GTK_CONTENT_FIT_COVER);
  gtk_widget_set_size_request(image, kPictureWidth, kPictureHeight);
  gtk_widget_set_halign(image, GTK_ALIGN_START);
  gtk_widget_set_valign(image, GTK_ALIGN_FILL);
  // Decoration: a screen reader has nothing to read in it.
  gtk_accessible_update_property(GTK_ACCESSIBLE(image), GTK_ACCESSIBLE_PROPERTY_LABEL, "", -1);
  gtk_widget_set_can_target(image, FALSE);
  return image;
}

// The row of a page with a picture: the picture, then a column of the
// texts kTextLeft from the window's left edge.
GtkWidget* picture_row(GdkPaintable* picture, GtkWidget** image, GtkWidget** column) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_size_request(row, kWindowWidth, kPageHeight);
  *image = side_picture(picture);
  gtk_box_append(GTK_BOX(row), *image);
  *column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_margin_start(*column, kTextLeft - kPictureWidth);
  gtk_widget_set_margin_end(*column, kTextRightMargin);
  gtk_widget_set_margin_top(*column, 10);
  gtk_widget_set_hexpand(*column, TRUE);
  gtk_box_append(GTK_BOX(row), *column);
  return row;
}

}  // namespace

bool fit_text_height(GtkWidget* label, int width, int floor) {
  const int kPadding = 2;  // the style's, right of the text
  const int kSlack = 4;
  PangoLayout* layout = gtk_widget_create_pango_layout(label, gtk_label_get_text(GTK_LABEL(label)));
  pango_layout_set_width(layout, (width - kPadding) * PANGO_SCALE);
  pango_layout_set_wrap(layout, gtk_label_get_wrap_mode(GTK_LABEL(label)));
  int textWidth = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout, &textWidth, &height);
  g_object_unref(layout);
  height = std::max(height + kSlack, floor);
  int oldWidth = 0;
  int oldHeight = 0;
  gtk_widget_get_size_request(label, &oldWidth, &oldHeight);
  if (oldHeight == height) return false;
  gtk_widget_set_size_request(label, oldWidth, height);
  return true;
}

void add_page_styles(GdkDisplay* display) {
  GtkCssProvider* styles = gtk_css_provider_new();
  gtk_css_provider_load_from_data(styles, "label.vorn-text { padding-right: 2px; }", -1);
  gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(styles),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(styles);
}

void name_control(GtkWidget* control, const std::string& label) {
  const std::string shown = without_mnemonic(label);
  // The mnemonic as a key shortcut, for the toolkits' bridges that pass it on.
  std::string shortcut;
  for (size_t i = 0; i + 1 < label.size(); ++i) {
    if (label[i] != '_') continue;
    if (label[i + 1] == '_') {
      ++i;
      continue;
    }
    const char* letter = label.c_str() + i + 1;
    gchar* upper = g_utf8_strup(letter, g_utf8_next_char(letter) - letter);
    shortcut = std::string("Alt+") + upper;
    g_free(upper);
    break;
  }
  // The name from this label alone: the toolkit would add the names of
  // what labels the control (a button's own label, with its mark).
  gtk_accessible_reset_relation(GTK_ACCESSIBLE(control), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
  gtk_accessible_update_property(GTK_ACCESSIBLE(control), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 shown.c_str(), -1);
  if (!shortcut.empty()) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(control), GTK_ACCESSIBLE_PROPERTY_KEY_SHORTCUTS,
                                   shortcut.c_str(), -1);
  }
}

MessagePage::MessagePage(GdkPaintable* picture, const WideString& text) {
  m_root = picture_row(picture, &m_image, &m_column);
  m_label = wrapping_label(nullptr, kTextWidth);
  // The text takes the column's height: measured for a given height, a
  // wrapping label given only its least height would ask for the width of
  // far fewer lines, and the page would claim more width than it needs.
  gtk_widget_set_vexpand(m_label, TRUE);
  gtk_box_append(GTK_BOX(m_column), m_label);
  setMessage(text);
}

void MessagePage::setMessage(const WideString& text) {
  const std::string shown = ui_text(text);
  gtk_label_set_text(GTK_LABEL(m_label), shown.c_str());
  // A blank line between two parts at half the height of a line of text.
  PangoAttrList* gaps = blank_line_gaps(shown);
  gtk_label_set_attributes(GTK_LABEL(m_label), gaps);
  pango_attr_list_unref(gaps);
  fitTexts();
}

SuccessFinalPage::SuccessFinalPage(GdkPaintable* picture, const WideString& text)
    : MessagePage(picture, text) {
  // The check box stands at y = 170, or lower where the text runs further:
  // right below the text, the two together at the column's top.
  GtkWidget* block = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_vexpand(block, TRUE);
  gtk_widget_set_valign(block, GTK_ALIGN_START);
  g_object_ref(m_label);
  gtk_box_remove(GTK_BOX(m_column), m_label);
  gtk_box_append(GTK_BOX(block), m_label);
  g_object_unref(m_label);
  gtk_box_append(GTK_BOX(m_column), block);
  m_textFloor = 160 - 6;
  fitTexts();
  m_openDescrCheck = gtk_check_button_new_with_mnemonic(wizard_labels().check.c_str());
  name_control(m_openDescrCheck, wizard_labels().check);
  gtk_check_button_set_active(GTK_CHECK_BUTTON(m_openDescrCheck), TRUE);
  gtk_widget_set_margin_top(m_openDescrCheck, 6);
  gtk_widget_set_halign(m_openDescrCheck, GTK_ALIGN_START);
  // Its label wraps rather than widening the window beyond the text's column.
  GtkWidget* checkLabel = gtk_check_button_get_child(GTK_CHECK_BUTTON(m_openDescrCheck));
  if (checkLabel != nullptr && GTK_IS_LABEL(checkLabel)) {
    gtk_label_set_wrap(GTK_LABEL(checkLabel), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(checkLabel), 1);
    gtk_widget_set_size_request(checkLabel, kTextWidth - 30, -1);
    gtk_label_set_xalign(GTK_LABEL(checkLabel), 0.0f);
  }
  gtk_box_append(GTK_BOX(block), m_openDescrCheck);
}

bool SuccessFinalPage::isShowReadmeChecked() const {
  return gtk_check_button_get_active(GTK_CHECK_BUTTON(m_openDescrCheck)) != FALSE;
}

DirSelectPage::DirSelectPage(GdkPaintable* picture) {
  GtkWidget* column = nullptr;
  m_root = picture_row(picture, &m_image, &column);
  // The prompt at the top; the caption right above the entry, whose top is
  // at y = 275 while the prompt fits its room.
  m_promptLabel =
      wrapping_label(ui_text(LoadResString("IDS_DESTINATION_PROMPT")).c_str(), kTextWidth);
  gtk_widget_set_vexpand(m_promptLabel, TRUE);
  gtk_box_append(GTK_BOX(column), m_promptLabel);

  m_catalogLabel = gtk_label_new_with_mnemonic(wizard_labels().caption.c_str());
  gtk_label_set_xalign(GTK_LABEL(m_catalogLabel), 0.0f);
  gtk_label_set_wrap(GTK_LABEL(m_catalogLabel), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(m_catalogLabel), 1);
  gtk_widget_set_size_request(m_catalogLabel, kTextWidth, -1);
  gtk_widget_set_margin_top(m_catalogLabel, 15);
  gtk_widget_set_margin_bottom(m_catalogLabel, 2);
  gtk_box_append(GTK_BOX(column), m_catalogLabel);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  m_pathEntry = gtk_entry_new();
  // It takes the room the browse button leaves, whatever the theme makes
  // of that button: its own request is a small one.
  gtk_widget_set_size_request(m_pathEntry, 120, kEntryHeight);
  gtk_editable_set_width_chars(GTK_EDITABLE(m_pathEntry), 1);
  gtk_editable_set_max_width_chars(GTK_EDITABLE(m_pathEntry), 1);
  gtk_widget_set_hexpand(m_pathEntry, TRUE);
  // Enter in the entry is Next, the window's default button.
  gtk_entry_set_activates_default(GTK_ENTRY(m_pathEntry), TRUE);
  gtk_label_set_mnemonic_widget(GTK_LABEL(m_catalogLabel), m_pathEntry);
  // Its name is its caption's, through the relation a screen reader follows.
  gtk_accessible_update_relation(GTK_ACCESSIBLE(m_pathEntry), GTK_ACCESSIBLE_RELATION_LABELLED_BY,
                                 m_catalogLabel, nullptr, -1);
  gtk_box_append(GTK_BOX(row), m_pathEntry);

  m_browseButton = gtk_button_new_with_label("...");
  gtk_widget_set_size_request(m_browseButton, 30, kEntryHeight);
  // "..." says nothing to a screen reader: it hears what the button opens.
  gtk_accessible_update_property(GTK_ACCESSIBLE(m_browseButton), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 ui_text(LoadResString("IDS_CHOOSEDIR_TITLE")).c_str(), -1);
  g_signal_connect_swapped(m_browseButton, "clicked",
                           G_CALLBACK(+[](DirSelectPage* page) { page->showDirDialog(); }), this);
  gtk_box_append(GTK_BOX(row), m_browseButton);
  gtk_widget_set_margin_bottom(row, 0);
  gtk_box_append(GTK_BOX(column), row);
}

void DirSelectPage::setPath(const WideString& path) {
  gtk_editable_set_text(GTK_EDITABLE(m_pathEntry), ui_text(path).c_str());
}

WideString DirSelectPage::getPath() const {
  const char* text = gtk_editable_get_text(GTK_EDITABLE(m_pathEntry));
  if (text == nullptr || *text == '\0') return WideString();
  return utf8_to_wide(text);
}

void DirSelectPage::focusEntry() {
  gtk_widget_grab_focus(m_pathEntry);
  gtk_editable_select_region(GTK_EDITABLE(m_pathEntry), 0, -1);
}

namespace {

std::string file_path(GFile* file) {
  if (file == nullptr) return std::string();
  char* path = g_file_get_path(file);
  std::string out = path != nullptr ? path : "";
  g_free(path);
  g_object_unref(file);
  return out;
}

// The line below the chooser's folders: the directory Select gives now.
struct ChooserLine {
  GtkFileChooser* chooser;
  GtkWidget* shown;      // label of the directory
  std::string start;     // the folder the chooser opened on
  std::string proposal;  // what accepting that folder means
  guint idle = 0;
};

// The directory an accept gives: the proposal while the chooser still shows
// (or again shows) the folder it opened on with nothing else chosen.
std::string chosen_folder(const ChooserLine& line) {
  std::string chosen = file_path(gtk_file_chooser_get_file(line.chooser));
  if (chosen.empty()) chosen = file_path(gtk_file_chooser_get_current_folder(line.chooser));
  // Before the chooser has loaded a folder it tells none: the one it opens on.
  if (chosen.empty()) chosen = line.start;
  return chosen == line.start && !line.proposal.empty() ? line.proposal : chosen;
}

gboolean refresh_chooser_line(gpointer data) {
  ChooserLine* line = static_cast<ChooserLine*>(data);
  line->idle = 0;
  char* shown = g_filename_display_name(chosen_folder(*line).c_str());
  gtk_label_set_text(GTK_LABEL(line->shown), shown);
  gtk_widget_set_tooltip_text(line->shown, shown);
  g_free(shown);
  return G_SOURCE_REMOVE;
}

// The toolkit's chooser tells nobody of a new selection: the line is read
// again once the chooser has dealt with each click and key.
void after_chooser_input(ChooserLine* line) {
  if (line->idle == 0) line->idle = g_idle_add(refresh_chooser_line, line);
}

}  // namespace

void DirSelectPage::showDirDialog() {
  GtkRoot* root = gtk_widget_get_root(m_pathEntry);
  GtkWindow* parent = root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
  // Our own title and buttons: the toolkit's words are not there in every
  // language, and its title says nothing of what is chosen.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      ui_text(LoadResString("IDS_CHOOSEDIR_TITLE")).c_str(), parent,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, static_cast<const char*>(nullptr),
      static_cast<const char*>(nullptr));
  const std::vector<std::string> labels = with_mnemonics(
      {ui_text(LoadResString("IDS_BROWSE_OK")), ui_text(LoadResString("IDS_BROWSE_CANCEL"))});
  gtk_dialog_add_button(GTK_DIALOG(dialog), labels[1].c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), labels[0].c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);

  // The chooser opens on the proposal where it exists, else on its nearest
  // parent that does; accepting that at once keeps the proposal instead of
  // putting the parent in its place.
  ChooserLine line;
  line.chooser = chooser;
  std::string& proposal = line.proposal;
  const std::string folder = chooser_start_folder(getPath(), &proposal);
  line.start = folder;
  if (!folder.empty()) {
    GFile* start = g_file_new_for_path(folder.c_str());
    gtk_file_chooser_set_current_folder(chooser, start, nullptr);
    g_object_unref(start);
  }

  // Below the folders, beside the buttons' row: what Select gives, its
  // caption in bold as the chooser's own captions are, the directory
  // shortened in its middle.
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_margin_start(row, 12);
  gtk_widget_set_margin_end(row, 12);
  gtk_widget_set_margin_top(row, 6);
  gtk_widget_set_margin_bottom(row, 6);
  GtkWidget* caption = gtk_label_new(ui_text(LoadResString("IDS_BROWSE_SELDIR")).c_str());
  gtk_widget_add_css_class(caption, "heading");
  line.shown = gtk_label_new(nullptr);
  gtk_widget_set_name(line.shown, "vorn-chooser-selected");
  gtk_label_set_ellipsize(GTK_LABEL(line.shown), PANGO_ELLIPSIZE_MIDDLE);
  gtk_label_set_xalign(GTK_LABEL(line.shown), 0.0f);
  gtk_label_set_max_width_chars(GTK_LABEL(line.shown), 1);
  gtk_widget_set_hexpand(line.shown, TRUE);
  gtk_box_append(GTK_BOX(row), caption);
  gtk_box_append(GTK_BOX(row), line.shown);
  gtk_box_append(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row);
  refresh_chooser_line(&line);
  g_signal_connect_swapped(dialog, "map", G_CALLBACK(after_chooser_input), &line);
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect_swapped(keys, "key-released", G_CALLBACK(after_chooser_input), &line);
  gtk_widget_add_controller(dialog, keys);
  GtkGesture* clicks = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(clicks), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(clicks), GTK_PHASE_CAPTURE);
  g_signal_connect_swapped(clicks, "released", G_CALLBACK(after_chooser_input), &line);
  g_signal_connect_swapped(clicks, "pressed", G_CALLBACK(after_chooser_input), &line);
  gtk_widget_add_controller(dialog, GTK_EVENT_CONTROLLER(clicks));

  if (run_dialog(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    const std::string chosen = chosen_folder(line);
    // Unchanged when it is the proposal: the entry keeps the user's spelling.
    if (!chosen.empty() && chosen != proposal) {
      char* shown = g_filename_display_name(chosen.c_str());
      gtk_editable_set_text(GTK_EDITABLE(m_pathEntry), shown);
      g_free(shown);
    }
  }
  if (line.idle != 0) g_source_remove(line.idle);
  g_signal_handlers_disconnect_by_data(dialog, &line);
  g_signal_handlers_disconnect_by_data(keys, &line);
  g_signal_handlers_disconnect_by_data(clicks, &line);
  end_dialog(GTK_DIALOG(dialog));
  focusEntry();
}

ProgressPage::ProgressPage() {
  m_root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(m_root, kWindowWidth, kPageHeight);
  const int width = kWindowWidth - 20;
  m_label = wrapping_label(nullptr, width);
  gtk_widget_set_margin_start(m_label, 10);
  gtk_widget_set_margin_end(m_label, 10);
  gtk_widget_set_margin_top(m_label, 130);
  gtk_box_append(GTK_BOX(m_root), m_label);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_margin_start(row, 10);
  gtk_widget_set_margin_end(row, 10);
  gtk_widget_set_margin_top(row, 4);
  m_progressBar = gtk_progress_bar_new();
  // The bar at the height the theme draws it, centred on the percentage.
  gtk_widget_set_size_request(m_progressBar, width - kPercentWidth, -1);
  gtk_widget_set_hexpand(m_progressBar, TRUE);
  gtk_widget_set_valign(m_progressBar, GTK_ALIGN_CENTER);
  gtk_accessible_update_relation(GTK_ACCESSIBLE(m_progressBar), GTK_ACCESSIBLE_RELATION_LABELLED_BY,
                                 m_label, nullptr, -1);
  gtk_box_append(GTK_BOX(row), m_progressBar);
  m_percentLabel = gtk_label_new(nullptr);
  gtk_widget_set_size_request(m_percentLabel, kPercentWidth - 6, -1);
  gtk_widget_set_valign(m_percentLabel, GTK_ALIGN_CENTER);
  gtk_label_set_xalign(GTK_LABEL(m_percentLabel), 1.0f);
  gtk_box_append(GTK_BOX(row), m_percentLabel);
  gtk_box_append(GTK_BOX(m_root), row);

  m_fileLabel = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(m_fileLabel), 0.0f);
  gtk_label_set_ellipsize(GTK_LABEL(m_fileLabel), PANGO_ELLIPSIZE_MIDDLE);
  // The name is shortened in its middle to the width the page has: it asks
  // for no more than one character, so a long path never widens the window.
  gtk_label_set_width_chars(GTK_LABEL(m_fileLabel), 1);
  gtk_label_set_max_width_chars(GTK_LABEL(m_fileLabel), 1);
  gtk_widget_set_size_request(m_fileLabel, width, -1);
  gtk_widget_set_margin_start(m_fileLabel, 10);
  gtk_widget_set_margin_end(m_fileLabel, 10);
  gtk_widget_set_margin_top(m_fileLabel, 6);
  gtk_box_append(GTK_BOX(m_root), m_fileLabel);

  m_startText = ui_text(LoadResString("IDS_PROGRESS_START"));
  m_finishText = ui_text(LoadResString("IDS_INSTALL_FINISH"));
  setProgress(0);
}

void ProgressPage::setFile(const WideString& text) {
  gtk_label_set_text(GTK_LABEL(m_fileLabel), ui_text(text).c_str());
}

void ProgressPage::setProgress(int percent) {
  gtk_label_set_text(GTK_LABEL(m_label),
                     percent == 100 ? m_finishText.c_str() : m_startText.c_str());
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_progressBar), progress_fraction(percent));
  gtk_label_set_text(GTK_LABEL(m_percentLabel), percent_text(percent).c_str());
}

}  // namespace gtk4
