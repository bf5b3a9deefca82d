// Message boxes as GtkMessageDialog: icon and buttons from the flags, the text
// passed through "%s" so that a "%" in a resource or engine text stays a "%".
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "app/message_box.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "app/test_trace.h"

// Blocks until the user answers and returns one of the kMbResult codes; owner may be null, since
// it only lends its title and never becomes the dialog's parent.
int messageBox(CWnd* owner, const WideString& text, unsigned flags) {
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
  // Any button value other than kMbYesNo gets a single OK button.
  const GtkButtonsType buttons =
      (flags & kMbButtonsMask) == kMbYesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
  const std::string narrowText = narrow_lib(text);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", narrowText.c_str());
  if (owner != nullptr) {
    gtk_window_set_title(GTK_WINDOW(dialog), narrow_lib(owner->getTitle()).c_str());
  }
  // Traced before gtk_dialog_run blocks, so a reader of the trace sees the box while it is still
  // open.
  if (trace_enabled()) {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08x", flags);
    trace_line(std::string("msgbox ") + hex + " " + narrowText);
  }
  // Runs a nested main loop: timers and idle callbacks still fire while the box is up.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Stands when the box is closed without a button, as GTK_RESPONSE_DELETE_EVENT matches no case
  // below.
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
  if (trace_enabled()) trace_line("msgbox-result " + std::to_string(result));
  return result;
}
