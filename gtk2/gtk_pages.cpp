// Page construction and the few page operations. Positions and sizes are in
// pixels of the 500 x 360 window; the buttons below y = 310 belong to the window.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "gtk2/gtk_pages.h"

#include <algorithm>

#include "gtk2/gtk_message_box.h"
#include "launcher_config/target_path.h"
#include "platform/utf8_text.h"
#include "resources/resources.h"
#include "window_text/blank_line_gaps.h"
#include "window_text/folder_choice.h"

namespace {

const int kPercentWidth = 50;  // the percentage's room right of the bar
const int kEntryY = 275;       // the directory entry's top

// A wrapping label breaks its lines at the width it asks for, and a glyph
// may draw a pixel past its advance: it asks for this much less than its
// room, which its container gives it whole.
const int kInkRoom = 2;

// Main labels wrap at word boundaries, and inside a word (a long path) that
// would not fit a line otherwise.
void wrap_anywhere(GtkWidget* label) {
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
}

// A blank line between two parts of a text is drawn at half the height of a
// line of text: the parts stand apart without a page's worth of gaps.
void set_text_with_gaps(GtkWidget* label, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  PangoAttrList* gaps = blank_line_gaps(text);
  gtk_label_set_attributes(GTK_LABEL(label), gaps);
  pango_attr_list_unref(gaps);
}

const char kFullText[] = "vorn-full-text";
const char kShortFor[] = "vorn-short-for";  // "width:size" the text was shortened for

int text_width(PangoLayout* layout, const std::string& text) {
  pango_layout_set_text(layout, text.c_str(), -1);
  int width = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  return width;
}

bool starts_path(const std::string& text, size_t i) {
  return text[i] == '/' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\n');
}

// The text of the label with every path shortened to the label's width at
// its current font; sets the tooltip when something was shortened.
void shorten_paths(GtkWidget* label, int width) {
  const char* fullText = static_cast<const char*>(g_object_get_data(G_OBJECT(label), kFullText));
  // A wrapping label breaks its lines at the width it asks for, which may
  // be less than its room (see kInkRoom).
  int asked = -1;
  gtk_widget_get_size_request(label, &asked, nullptr);
  if (asked > 0 && asked < width) width = asked;
  if (fullText == nullptr || width <= 1) return;
  const int size = pango_font_description_get_size(gtk_widget_get_style(label)->font_desc);
  const std::string key = std::to_string(width) + ":" + std::to_string(size);
  const char* done = static_cast<const char*>(g_object_get_data(G_OBJECT(label), kShortFor));
  if (done != nullptr && key == done) return;
  g_object_set_data_full(G_OBJECT(label), kShortFor, g_strdup(key.c_str()), g_free);
  const std::string full(fullText);
  PangoLayout* layout = gtk_widget_create_pango_layout(label, nullptr);
  std::string shown;
  size_t i = 0;
  while (i < full.size()) {
    if (!starts_path(full, i)) {
      shown += full[i++];
      continue;
    }
    // A path runs to the end of its line, or to the ": " that gives its reason.
    size_t lineEnd = full.find('\n', i);
    if (lineEnd == std::string::npos) lineEnd = full.size();
    size_t end = lineEnd;
    const size_t colon = full.rfind(": ", end);
    if (colon != std::string::npos && colon > i) end = colon;
    const std::string path = full.substr(i, end - i);
    const std::string reason = full.substr(end, lineEnd - end);
    // The words before the path keep their line and the path starts the next
    // one (the toolkit would break it at a "/"), unless the whole line fits.
    const size_t lineStart = shown.rfind('\n') == std::string::npos ? 0 : shown.rfind('\n') + 1;
    const std::string before = shown.substr(lineStart);
    if (!before.empty() && before.back() == ' ' &&
        text_width(layout, before + path + reason) > width) {
      shown.back() = '\n';
    }
    // The path with its reason on one line where the reason leaves it room.
    const int reasonWidth = text_width(layout, reason);
    const int room = reasonWidth * 2 <= width ? width - reasonWidth : width;
    shown += shorten_middle(layout, path, room);
    i = end;
  }
  g_object_unref(layout);
  set_text_with_gaps(label, shown);
  gtk_widget_set_tooltip_text(label, shown != full ? full.c_str() : nullptr);
}

const char kMaxHeight[] = "vorn-max-height";
const char kOverflow[] = "vorn-overflow";  // the handler, see on_overflow
const char kOverflowData[] = "vorn-overflow-data";

void on_fit_allocate(GtkWidget* label, GtkAllocation* allocation, gpointer) {
  const int maxHeight = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(label), kMaxHeight));
  shorten_paths(label, allocation->width);
  int width = 0;
  int height = 0;
  label_text_size(label, &width, &height);
  if (width <= allocation->width && (maxHeight <= 0 || height <= maxHeight)) return;
  // No text gets smaller than the user's font: a line too wide goes on a
  // second line in its width, a text too high makes the window grow.
  if (width > allocation->width && !gtk_label_get_line_wrap(GTK_LABEL(label))) {
    wrap_anywhere(label);
    gtk_widget_set_size_request(label, allocation->width - kInkRoom, -1);
  } else if (maxHeight > 0 && height > maxHeight) {
    OverflowHandler handler =
        reinterpret_cast<OverflowHandler>(g_object_get_data(G_OBJECT(label), kOverflow));
    if (handler != nullptr) {
      g_object_set_data(G_OBJECT(label), kMaxHeight, GINT_TO_POINTER(height));
      handler(label, height - maxHeight, g_object_get_data(G_OBJECT(label), kOverflowData));
    }
  }
}

}  // namespace

int user_font_size() {
  const PangoFontDescription* font = gtk_widget_get_default_style()->font_desc;
  const int size = font != nullptr ? pango_font_description_get_size(font) : 0;
  return size > 0 ? size : 10 * PANGO_SCALE;
}

std::string shorten_middle(PangoLayout* layout, const std::string& path, int width) {
  auto widthOf = [layout](const std::string& text) { return text_width(layout, text); };
  if (widthOf(path) <= width) return path;
  // Character boundaries, then the most characters kept around the ellipsis:
  // the start a little longer than the end, which holds the name.
  std::vector<size_t> starts;
  for (const char* p = path.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    starts.push_back(p - path.c_str());
  }
  const size_t count = starts.size();
  auto shortened = [&](size_t keep) {
    const size_t tail = keep / 2;
    const size_t head = keep - tail;
    return path.substr(0, starts[head]) + "\u2026" + path.substr(starts[count - tail]);
  };
  size_t lo = 0;
  size_t hi = count > 0 ? count - 1 : 0;
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    if (widthOf(shortened(mid)) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return shortened(lo);
}

void set_label_text(GtkWidget* label, const std::string& text) {
  g_object_set_data_full(G_OBJECT(label), kFullText, g_strdup(text.c_str()), g_free);
  g_object_set_data(G_OBJECT(label), kShortFor, nullptr);
  set_text_with_gaps(label, text);
  GtkAllocation box;
  gtk_widget_get_allocation(label, &box);
  if (gtk_widget_get_realized(label)) shorten_paths(label, box.width);
}

void label_text_size(GtkWidget* label, int* width, int* height) {
  PangoRectangle ink;
  PangoRectangle logical;
  pango_layout_get_pixel_extents(gtk_label_get_layout(GTK_LABEL(label)), &ink, &logical);
  *width = std::max(ink.x + ink.width, logical.x + logical.width);
  *height = std::max(ink.y + ink.height, logical.y + logical.height);
}

void on_overflow(GtkWidget* label, OverflowHandler handler, void* data) {
  g_object_set_data(G_OBJECT(label), kOverflow, reinterpret_cast<gpointer>(handler));
  g_object_set_data(G_OBJECT(label), kOverflowData, data);
}

void fit_label(GtkWidget* label, int maxHeight) {
  g_object_set_data(G_OBJECT(label), kMaxHeight, GINT_TO_POINTER(maxHeight));
  g_signal_connect(label, "size-allocate", G_CALLBACK(on_fit_allocate), nullptr);
}

void WizardDialogPage::place(GtkWidget* widget, int x, int y) {
  gtk_fixed_put(GTK_FIXED(m_parent), widget, x, y);
  m_widgets.push_back(widget);
}

GtkWidget* WizardDialogPage::addPicture(GdkPixbuf* picture) {
  GtkWidget* image = gtk_image_new_from_pixbuf(picture);
  // A fixed container puts a child added without coordinates at (0, 0).
  gtk_container_add(GTK_CONTAINER(m_parent), image);
  m_widgets.push_back(image);
  return image;
}

GtkWidget* createMainAreaLabel(GtkWidget* container, GtkWidget** label, int maxHeight) {
  // The label wraps at the width it asks for, so the margin comes off its
  // own request, inside the box that keeps the layout's 330 x 250.
  GtkWidget* box = gtk_alignment_new(0.0f, 0.0f, 1.0f, 1.0f);
  gtk_alignment_set_padding(GTK_ALIGNMENT(box), 0, 0, 0, kMainLabelMargin);
  gtk_widget_set_size_request(box, 330, 250);
  *label = gtk_label_new(nullptr);
  gtk_widget_set_size_request(*label, 330 - kMainLabelMargin - kInkRoom, -1);
  wrap_anywhere(*label);
  gtk_misc_set_alignment(GTK_MISC(*label), 0.0f, 0.0f);
  fit_label(*label, maxHeight);
  gtk_container_add(GTK_CONTAINER(box), *label);
  gtk_widget_show(*label);
  gtk_fixed_put(GTK_FIXED(container), box, 170, 10);
  return box;
}

MessagePage::MessagePage(GtkWidget* container, GdkPixbuf* picture, const WideString& text,
                         int maxHeight)
    : WizardDialogPage(container) {
  m_image = addPicture(picture);
  m_widgets.push_back(createMainAreaLabel(container, &m_label, maxHeight));
  setMessage(text);
}

void MessagePage::setMessage(const WideString& text) { set_label_text(m_label, ui_text(text)); }

namespace {

// The check box stands at y = 170, or lower where the text above runs
// further: it keeps kCheckGap pixels below the text.
const int kCheckTop = 170;
const int kCheckGap = 6;

void on_success_text_allocate(GtkWidget* label, GtkAllocation*, gpointer data) {
  SuccessFinalPage* page = static_cast<SuccessFinalPage*>(data);
  int width = 0;
  int height = 0;
  label_text_size(label, &width, &height);
  const int y = std::max(kCheckTop, 10 + height + kCheckGap);
  if (y != page->m_checkY) {
    page->m_checkY = y;
    gtk_fixed_move(GTK_FIXED(page->m_parent), page->m_openDescrCheck, 170, y);
  }
}

}  // namespace

// The text may run down to where the check box still fits above the buttons.
SuccessFinalPage::SuccessFinalPage(GtkWidget* container, GdkPixbuf* picture, const WideString& text)
    : MessagePage(container, picture, text, kSuccessTextHeight), m_checkY(kCheckTop) {
  m_openDescrCheck = gtk_check_button_new_with_mnemonic(wizard_labels().check.c_str());
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(m_openDescrCheck), TRUE);
  // As wide as the rest of the window, less the margin; its label on the left.
  gtk_widget_set_size_request(m_openDescrCheck, 330 - kMainLabelMargin, -1);
  GtkWidget* checkLabel = gtk_bin_get_child(GTK_BIN(m_openDescrCheck));
  gtk_misc_set_alignment(GTK_MISC(checkLabel), 0.0f, 0.5f);
  fit_label(checkLabel);
  place(m_openDescrCheck, 170, kCheckTop);
  g_signal_connect_after(m_label, "size-allocate", G_CALLBACK(on_success_text_allocate), this);
}

bool SuccessFinalPage::isShowReadmeChecked() const {
  return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(m_openDescrCheck)) != FALSE;
}

DirSelectPage::DirSelectPage(GtkWidget* container, GdkPixbuf* picture)
    : WizardDialogPage(container) {
  m_image = addPicture(picture);

  // The caption stands right above the entry (at y = 255 at the default
  // font, higher at a larger one, so that the entry never covers it), the
  // prompt keeps above the caption.
  m_catalogLabel = gtk_label_new_with_mnemonic(wizard_labels().caption.c_str());
  gtk_widget_set_size_request(m_catalogLabel, 330 - kMainLabelMargin, -1);
  gtk_misc_set_alignment(GTK_MISC(m_catalogLabel), 0.0f, 0.5f);
  GtkRequisition caption;
  gtk_widget_size_request(m_catalogLabel, &caption);
  const int captionY = std::min(255, kEntryY - 2 - caption.height);

  m_widgets.push_back(createMainAreaLabel(container, &m_promptLabel, captionY - 15));
  gtk_label_set_text(GTK_LABEL(m_promptLabel),
                     ui_text(LoadResString("IDS_DESTINATION_PROMPT")).c_str());

  fit_label(m_catalogLabel);
  place(m_catalogLabel, 170, captionY);

  m_pathEntry = gtk_entry_new();
  gtk_widget_set_size_request(m_pathEntry, 280, 30);
  // Enter in the entry is Next, the window's default button.
  gtk_entry_set_activates_default(GTK_ENTRY(m_pathEntry), TRUE);
  gtk_label_set_mnemonic_widget(GTK_LABEL(m_catalogLabel), m_pathEntry);
  place(m_pathEntry, 170, kEntryY);

  m_browseButton = gtk_button_new_with_label("...");
  gtk_widget_set_size_request(m_browseButton, 30, 30);
  g_signal_connect(m_browseButton, "clicked", G_CALLBACK(button_clicked_handler), this);
  // "..." says nothing to a screen reader: it hears what the button opens,
  // and the entry's name is its caption's.
  atk_object_set_name(gtk_widget_get_accessible(m_browseButton),
                      ui_text(LoadResString("IDS_CHOOSEDIR_TITLE")).c_str());
  atk_object_set_name(gtk_widget_get_accessible(m_pathEntry),
                      without_mnemonic(wizard_labels().caption).c_str());
  place(m_browseButton, 460, kEntryY);
}

void DirSelectPage::setPath(const WideString& path) {
  gtk_entry_set_text(GTK_ENTRY(m_pathEntry), ui_text(path).c_str());
}

void DirSelectPage::setPath(const std::string& path) {
  // A name from the chooser is in the file system's encoding.
  gchar* shown = g_filename_display_name(path.c_str());
  gtk_entry_set_text(GTK_ENTRY(m_pathEntry), shown);
  g_free(shown);
}

WideString DirSelectPage::getPath() const {
  const gchar* text = gtk_entry_get_text(GTK_ENTRY(m_pathEntry));
  if (text == nullptr || *text == '\0') return WideString();
  return utf8_to_wide(text);
}

void DirSelectPage::focusEntry() {
  gtk_widget_grab_focus(m_pathEntry);
  gtk_editable_select_region(GTK_EDITABLE(m_pathEntry), 0, -1);
}

namespace {

// The chooser's line below its folders: the directory Select would give.
struct ChooserState {
  GtkWidget* shown;      // label of the directory
  std::string start;     // the folder the chooser opened on
  std::string proposal;  // what accepting that folder means (file system encoding)
};

// The directory an accept gives: the proposal while the chooser still shows
// (or again shows) the folder it opened on with nothing else chosen.
std::string chosen_folder(GtkFileChooser* chooser, const ChooserState& state) {
  gchar* name = gtk_file_chooser_get_filename(chooser);
  std::string chosen = name != nullptr ? name : "";
  g_free(name);
  if (chosen.empty()) {
    gchar* folder = gtk_file_chooser_get_current_folder(chooser);
    chosen = folder != nullptr ? folder : "";
    g_free(folder);
  }
  return chosen == state.start && !state.proposal.empty() ? state.proposal : chosen;
}

void on_chooser_changed(GtkFileChooser* chooser, gpointer data) {
  const ChooserState* state = static_cast<const ChooserState*>(data);
  gchar* shown = g_filename_display_name(chosen_folder(chooser, *state).c_str());
  gtk_label_set_text(GTK_LABEL(state->shown), shown);
  gtk_widget_set_tooltip_text(state->shown, shown);
  g_free(shown);
}

}  // namespace

void DirSelectPage::showDirDialog() {
  GtkWidget* top = gtk_widget_get_toplevel(m_pathEntry);
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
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
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (parent != nullptr) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);

  // The chooser opens on the proposal where it exists. Usually it does not
  // yet: the chooser then opens on its nearest parent that does, and
  // accepting that at once keeps the proposal instead of putting the parent
  // in its place.
  ChooserState state;
  const std::string folder = chooser_start_folder(getPath(), &state.proposal);
  state.start = folder;
  if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());

  // Below the folders: what Select gives, shortened in its middle.
  GtkWidget* extra = gtk_hbox_new(FALSE, 6);
  GtkWidget* caption = gtk_label_new(ui_text(LoadResString("IDS_BROWSE_SELDIR")).c_str());
  state.shown = gtk_label_new(nullptr);
  gtk_label_set_ellipsize(GTK_LABEL(state.shown), PANGO_ELLIPSIZE_MIDDLE);
  gtk_misc_set_alignment(GTK_MISC(state.shown), 0.0f, 0.5f);
  gtk_box_pack_start(GTK_BOX(extra), caption, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(extra), state.shown, TRUE, TRUE, 0);
  gtk_widget_show_all(extra);
  gtk_file_chooser_set_extra_widget(chooser, extra);
  on_chooser_changed(chooser, &state);
  g_signal_connect(dialog, "selection-changed", G_CALLBACK(on_chooser_changed), &state);
  g_signal_connect(dialog, "current-folder-changed", G_CALLBACK(on_chooser_changed), &state);

  if (run_dialog(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    const std::string chosen = chosen_folder(chooser, state);
    // Unchanged when it is the proposal: the entry keeps the user's spelling.
    if (!chosen.empty() && chosen != state.proposal) setPath(chosen);
  }
  g_signal_handlers_disconnect_by_data(dialog, &state);
  gtk_widget_destroy(dialog);
  focusEntry();
}

int button_clicked_handler(GtkWidget*, void* page) {
  if (page != nullptr) static_cast<DirSelectPage*>(page)->showDirDialog();
  return 0;
}

namespace {

// The label above the bar stands at y = 130; the bar keeps kBarGap pixels
// below its text (at y = 150 at the default font, lower at a larger one or
// where the text takes two lines), the percentage is centred on the bar and
// the file's line keeps kBarGap below it.
const int kProgressTop = 130;
const int kBarTop = 150;
const int kBarHeight = 20;
const int kBarGap = 4;

int requested_height(GtkWidget* widget) {
  GtkRequisition requisition;
  gtk_widget_size_request(widget, &requisition);
  return requisition.height;
}

void on_progress_text_allocate(GtkWidget* label, GtkAllocation*, gpointer data) {
  ProgressPage* page = static_cast<ProgressPage*>(data);
  int width = 0;
  int height = 0;
  label_text_size(label, &width, &height);
  const int barY = std::max(kBarTop, kProgressTop + height + kBarGap);
  if (barY == page->m_barY) return;
  page->m_barY = barY;
  page->placeBelowText();
}

}  // namespace

ProgressPage::ProgressPage(GtkWidget* container, int barWidth)
    : WizardDialogPage(container), m_barY(kBarTop) {
  m_label = gtk_label_new(nullptr);
  gtk_widget_set_size_request(m_label, barWidth, -1);
  gtk_misc_set_alignment(GTK_MISC(m_label), 0.0f, 0.0f);
  fit_label(m_label);
  place(m_label, 10, kProgressTop);
  // The percentage stands right of the bar, in a room the bar leaves: as
  // wide as "100%" needs at the user's font, 50 pixels at least.
  m_percentLabel = gtk_label_new(percent_text(100).c_str());
  GtkRequisition hundred;
  gtk_widget_size_request(m_percentLabel, &hundred);
  m_percentWidth = std::max(kPercentWidth, hundred.width + 6);
  m_progressBar = gtk_progress_bar_new();
  gtk_widget_set_size_request(m_progressBar, barWidth - m_percentWidth, kBarHeight);
  place(m_progressBar, 10, kBarTop);
  gtk_widget_set_size_request(m_percentLabel, m_percentWidth - 6, -1);
  gtk_misc_set_alignment(GTK_MISC(m_percentLabel), 1.0f, 0.5f);
  place(m_percentLabel, 10 + barWidth - m_percentWidth + 6, kBarTop);
  m_fileLabel = gtk_label_new(nullptr);
  gtk_widget_set_size_request(m_fileLabel, barWidth, -1);
  gtk_misc_set_alignment(GTK_MISC(m_fileLabel), 0.0f, 0.5f);
  gtk_label_set_ellipsize(GTK_LABEL(m_fileLabel), PANGO_ELLIPSIZE_MIDDLE);
  place(m_fileLabel, 10, kBarTop + kBarHeight + 10);
  m_startText = ui_text(LoadResString("IDS_PROGRESS_START"));
  m_finishText = ui_text(LoadResString("IDS_INSTALL_FINISH"));
  placeBelowText();
  g_signal_connect_after(m_label, "size-allocate", G_CALLBACK(on_progress_text_allocate), this);
  setProgress(0);
}

void ProgressPage::placeBelowText() {
  GtkFixed* fixed = GTK_FIXED(m_parent);
  gtk_fixed_move(fixed, m_progressBar, 10, m_barY);
  int x = 0;
  gtk_container_child_get(GTK_CONTAINER(m_parent), m_percentLabel, "x", &x, nullptr);
  gtk_fixed_move(fixed, m_percentLabel, x,
                 m_barY + (kBarHeight - requested_height(m_percentLabel)) / 2);
  gtk_fixed_move(fixed, m_fileLabel, 10, m_barY + kBarHeight + 10);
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
