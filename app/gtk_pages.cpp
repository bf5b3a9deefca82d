// Page construction and the few page operations. Positions and sizes are in
// pixels of the 500 x 360 window; the buttons below y = 310 belong to the window.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "app/gtk_pages.h"

#include "resources/resources.h"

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

GtkWidget* createMainAreaLabel(GtkWidget* container) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_widget_set_size_request(label, 330, 250);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0f, 0.0f);
  gtk_fixed_put(GTK_FIXED(container), label, 170, 10);
  return label;
}

MessagePage::MessagePage(GtkWidget* container, GdkPixbuf* picture, const WideString& text)
    : WizardDialogPage(container) {
  m_image = addPicture(picture);
  m_label = createMainAreaLabel(container);
  m_widgets.push_back(m_label);
  setMessage(text);
}

void MessagePage::setMessage(const WideString& text) {
  gtk_label_set_text(GTK_LABEL(m_label), narrow_lib(text).c_str());
}

SuccessFinalPage::SuccessFinalPage(GtkWidget* container, GdkPixbuf* picture,
                                   const WideString& text)
    : MessagePage(container, picture, text) {
  m_openDescrCheck =
      gtk_check_button_new_with_label(narrow_lib(LoadResString("IDS_SUCCESS_OPENDESCR")).c_str());
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(m_openDescrCheck), TRUE);
  place(m_openDescrCheck, 170, 170);
}

bool SuccessFinalPage::isShowReadmeChecked() const {
  return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(m_openDescrCheck)) != FALSE;
}

DirSelectPage::DirSelectPage(GtkWidget* container, GdkPixbuf* picture)
    : WizardDialogPage(container) {
  m_image = addPicture(picture);

  m_promptLabel = createMainAreaLabel(container);
  gtk_label_set_text(GTK_LABEL(m_promptLabel),
                     narrow_lib(LoadResString("IDS_DESTINATION_PROMPT")).c_str());
  m_widgets.push_back(m_promptLabel);

  m_catalogLabel = gtk_label_new(narrow_lib(LoadResString("IDS_TEMPLATE_CATALOG")).c_str());
  place(m_catalogLabel, 170, 255);

  m_pathEntry = gtk_entry_new();
  gtk_widget_set_size_request(m_pathEntry, 280, 30);
  place(m_pathEntry, 170, 275);

  m_browseButton = gtk_button_new_with_label("...");
  gtk_widget_set_size_request(m_browseButton, 30, 30);
  g_signal_connect(m_browseButton, "clicked", G_CALLBACK(button_clicked_handler), this);
  place(m_browseButton, 460, 275);
}

void DirSelectPage::setPath(const WideString& path) { setPath(narrow_lib(path)); }

void DirSelectPage::setPath(const std::string& path) {
  gtk_entry_set_text(GTK_ENTRY(m_pathEntry), path.c_str());
}

WideString DirSelectPage::getPath() const {
  const gchar* text = gtk_entry_get_text(GTK_ENTRY(m_pathEntry));
  if (text == nullptr || *text == '\0') return WideString();
  return widen_lib(text);
}

void DirSelectPage::showDirDialog() {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "gtk-cancel", GTK_RESPONSE_CANCEL,
      "gtk-open", GTK_RESPONSE_ACCEPT, static_cast<const char*>(nullptr));
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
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
  place(m_label, 10, 130);
  m_progressBar = gtk_progress_bar_new();
  gtk_widget_set_size_request(m_progressBar, barWidth, 20);
  place(m_progressBar, 10, 150);
  m_startText = narrow_lib(LoadResString("IDS_PROGRESS_START"));
  m_finishText = narrow_lib(LoadResString("IDS_INSTALL_FINISH"));
  setProgress(0);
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
