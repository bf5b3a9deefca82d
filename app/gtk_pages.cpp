// Page construction and the few page operations. Positions and sizes are in
// pixels of the 500 x 360 window; the buttons below y = 310 belong to the window.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "app/gtk_pages.h"

#include <algorithm>

#include <sys/stat.h>

#include "app/gtk_message_box.h"
#include "launcher_config/target_path.h"
#include "platform/utf8_text.h"
#include "resources/resources.h"

namespace {

// Main labels wrap at word boundaries, and inside a word (a long path) that
// would not fit a line otherwise.
void wrap_anywhere(GtkWidget* label) {
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
}

void on_fit_allocate(GtkWidget* label, GtkAllocation* allocation, gpointer data) {
  const int maxHeight = GPOINTER_TO_INT(data);
  int width = 0;
  int height = 0;
  label_text_size(label, &width, &height);
  if (width <= allocation->width && (maxHeight <= 0 || height <= maxHeight)) return;
  PangoFontDescription* font = pango_font_description_copy(gtk_widget_get_style(label)->font_desc);
  const int size = pango_font_description_get_size(font);
  if (size > kMinFontPoints * PANGO_SCALE) {
    // Setting the font asks for a new allocation, which comes back here.
    pango_font_description_set_size(font, size - PANGO_SCALE / 2);
    gtk_widget_modify_font(label, font);
  }
  pango_font_description_free(font);
}

}  // namespace

std::string ui_text(const WideString& text) { return wide_to_utf8(text); }

void label_text_size(GtkWidget* label, int* width, int* height) {
  PangoRectangle ink;
  PangoRectangle logical;
  pango_layout_get_pixel_extents(gtk_label_get_layout(GTK_LABEL(label)), &ink, &logical);
  *width = std::max(ink.x + ink.width, logical.x + logical.width);
  *height = std::max(ink.y + ink.height, logical.y + logical.height);
}

void fit_label(GtkWidget* label, int maxHeight) {
  g_signal_connect(label, "size-allocate", G_CALLBACK(on_fit_allocate),
                   GINT_TO_POINTER(maxHeight));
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
  gtk_widget_set_size_request(*label, 330 - kMainLabelMargin, -1);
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

void MessagePage::setMessage(const WideString& text) {
  gtk_label_set_text(GTK_LABEL(m_label), ui_text(text).c_str());
}

// The check box stands at y = 170, 160 pixels below the text's top.
SuccessFinalPage::SuccessFinalPage(GtkWidget* container, GdkPixbuf* picture,
                                   const WideString& text)
    : MessagePage(container, picture, text, 156) {
  m_openDescrCheck =
      gtk_check_button_new_with_label(ui_text(LoadResString("IDS_SUCCESS_OPENDESCR")).c_str());
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(m_openDescrCheck), TRUE);
  // As wide as the rest of the window, less the margin; its label on the left.
  gtk_widget_set_size_request(m_openDescrCheck, 330 - kMainLabelMargin, -1);
  GtkWidget* checkLabel = gtk_bin_get_child(GTK_BIN(m_openDescrCheck));
  gtk_misc_set_alignment(GTK_MISC(checkLabel), 0.0f, 0.5f);
  fit_label(checkLabel);
  place(m_openDescrCheck, 170, 170);
}

bool SuccessFinalPage::isShowReadmeChecked() const {
  return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(m_openDescrCheck)) != FALSE;
}

DirSelectPage::DirSelectPage(GtkWidget* container, GdkPixbuf* picture)
    : WizardDialogPage(container) {
  m_image = addPicture(picture);

  // The caption stands at y = 255: the prompt keeps above it.
  m_widgets.push_back(createMainAreaLabel(container, &m_promptLabel, 240));
  gtk_label_set_text(GTK_LABEL(m_promptLabel),
                     ui_text(LoadResString("IDS_DESTINATION_PROMPT")).c_str());

  m_catalogLabel = gtk_label_new(ui_text(LoadResString("IDS_TEMPLATE_CATALOG")).c_str());
  gtk_widget_set_size_request(m_catalogLabel, 330 - kMainLabelMargin, -1);
  gtk_misc_set_alignment(GTK_MISC(m_catalogLabel), 0.0f, 0.5f);
  fit_label(m_catalogLabel);
  place(m_catalogLabel, 170, 255);

  m_pathEntry = gtk_entry_new();
  gtk_widget_set_size_request(m_pathEntry, 280, 30);
  // Enter in the entry is Next, the window's default button.
  gtk_entry_set_activates_default(GTK_ENTRY(m_pathEntry), TRUE);
  place(m_pathEntry, 170, 275);

  m_browseButton = gtk_button_new_with_label("...");
  gtk_widget_set_size_request(m_browseButton, 30, 30);
  g_signal_connect(m_browseButton, "clicked", G_CALLBACK(button_clicked_handler), this);
  place(m_browseButton, 460, 275);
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

void DirSelectPage::showDirDialog() {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "gtk-cancel", GTK_RESPONSE_CANCEL,
      "gtk-open", GTK_RESPONSE_ACCEPT, static_cast<const char*>(nullptr));
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Where the entry points, not "Recently Used": the deepest part of it that
  // is a directory.
  std::string folder = narrow_lib(normalize_target_path(getPath()));
  struct stat status;
  while (!folder.empty() && folder != "/" &&
         (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))) {
    const size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash == 0 ? 1 : slash);
  }
  if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
  if (run_dialog(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // Null for a folder that is not local (a remote location of the chooser).
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name != nullptr) {
      setPath(std::string(name));
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
}

int button_clicked_handler(GtkWidget*, void* page) {
  if (page != nullptr) static_cast<DirSelectPage*>(page)->showDirDialog();
  return 0;
}

ProgressPage::ProgressPage(GtkWidget* container, int barWidth) : WizardDialogPage(container) {
  m_label = gtk_label_new(nullptr);
  gtk_widget_set_size_request(m_label, barWidth, -1);
  gtk_misc_set_alignment(GTK_MISC(m_label), 0.0f, 0.5f);
  fit_label(m_label);
  place(m_label, 10, 130);
  m_progressBar = gtk_progress_bar_new();
  gtk_widget_set_size_request(m_progressBar, barWidth, 20);
  place(m_progressBar, 10, 150);
  m_fileLabel = gtk_label_new(nullptr);
  gtk_widget_set_size_request(m_fileLabel, barWidth, -1);
  gtk_misc_set_alignment(GTK_MISC(m_fileLabel), 0.0f, 0.5f);
  gtk_label_set_ellipsize(GTK_LABEL(m_fileLabel), PANGO_ELLIPSIZE_MIDDLE);
  place(m_fileLabel, 10, 180);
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
  // The bar takes fractions from 0 to 1 only.
  double fraction = percent / 100.0;
  if (fraction < 0.0) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_progressBar), fraction);
}
