// Message boxes as GtkMessageDialog: icon and buttons from the flags, the text
// passed through "%s" so that a "%" in a resource or engine text stays a "%".
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "app/gtk_message_box.h"

#include <gtk/gtk.h>

#include "platform/utf8_text.h"

namespace {

// Runs modal GTK dialogs and lets other code end the one in front. messageBox builds a dialog,
// blocks in run_dialog until a response arrives, then maps it to a kMbResult value; dismiss_dialog
// reaches that dialog through the pointer below.
GtkDialog* g_runningDialog = nullptr;  // main thread only

}  // namespace

int run_dialog(GtkDialog* dialog) {
  // gtk_dialog_run spins a nested main loop, so a handler may open a second dialog; restoring the
  // outer one keeps it dismissable afterwards.
  GtkDialog* outer = g_runningDialog;
  g_runningDialog = dialog;
  const int response = gtk_dialog_run(dialog);
  g_runningDialog = outer;
  return response;
}

void dismiss_dialog() {
  // Only makes gtk_dialog_run return, as if the user had closed the dialog; destroying it stays
  // with whoever created it.
  if (g_runningDialog != nullptr) gtk_dialog_response(g_runningDialog, GTK_RESPONSE_DELETE_EVENT);
}

int messageBox(const std::string& title, const WideString& text, unsigned flags) {
  GtkMessageType type = GTK_MESSAGE_OTHER;
  switch (flags & kMbIconMask) {
    case kMbIconError:
      type = GTK_MESSAGE_ERROR;
      break;
    case kMbIconQuestion:
      type = GTK_MESSAGE_QUESTION;
      break;
    default:
      break;
  }
  const GtkButtonsType buttons =
      (flags & kMbButtonsMask) == kMbYesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
  const std::string narrowText = wide_to_utf8(text);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", narrowText.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  const gint response = run_dialog(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Stands for every response without a case below, such as Escape or dismiss_dialog, so a
  // dismissed question never counts as Yes.
  int result = kMbResultClosed;
  switch (response) {
    case GTK_RESPONSE_YES:
      result = kMbResultYes;
      break;
    case GTK_RESPONSE_NO:
      result = kMbResultNo;
      break;
    case GTK_RESPONSE_OK:
      result = kMbResultOk;
      break;
    default:
      break;
  }
  return result;
}
