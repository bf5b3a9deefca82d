// Message boxes as GtkMessageDialog: icon and buttons from the flags, the text
// passed through "%s" so that a "%" in a resource or engine text stays a "%".
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "gtk2/gtk_message_box.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "platform/utf8_text.h"
#include "resources/resources.h"
#include "window_text/window_labels.h"

namespace {

GtkDialog* g_runningDialog = nullptr;  // main thread only

}  // namespace

int run_dialog(GtkDialog* dialog) {
  GtkDialog* outer = g_runningDialog;
  g_runningDialog = dialog;
  const int response = gtk_dialog_run(dialog);
  g_runningDialog = outer;
  return response;
}

void dismiss_dialog() {
  if (g_runningDialog != nullptr) gtk_dialog_response(g_runningDialog, GTK_RESPONSE_DELETE_EVENT);
}

int messageBox(const std::string& title, const WideString& text, unsigned flags,
               GtkWindow* parent) {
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
  const std::string narrowText = wide_to_utf8(text);
  // No stock buttons: the toolkit has no words for them in every language
  // the wizard speaks, and a box must not answer in another one.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             narrowText.c_str());
  if ((flags & kMbButtonsMask) == kMbYesNo) {
    const std::vector<std::string> labels =
        with_mnemonics({wide_to_utf8(LoadResString("IDS_BUTTON_YES")),
                        wide_to_utf8(LoadResString("IDS_BUTTON_NO"))});
    // The toolkit's order, No then Yes, and as there no default: Enter alone
    // never answers a question such as the cancel.
    gtk_dialog_add_button(GTK_DIALOG(dialog), labels[1].c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), labels[0].c_str(), GTK_RESPONSE_YES);
  } else {
    const std::vector<std::string> labels =
        with_mnemonics({wide_to_utf8(LoadResString("IDS_BUTTON_OK"))});
    gtk_dialog_add_button(GTK_DIALOG(dialog), labels[0].c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  if (parent != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  }
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  const gint response = run_dialog(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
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
