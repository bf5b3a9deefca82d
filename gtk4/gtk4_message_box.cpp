// Message boxes as GtkMessageDialog: icon and buttons from the flags, the
// text passed through "%s" so that a "%" in a resource or engine text stays
// a "%".
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "gtk4/gtk4_message_box.h"

#include <gtk/gtk.h>

#include <vector>

#include "platform/utf8_text.h"
#include "resources/resources.h"
#include "window_text/window_labels.h"

namespace gtk4 {

namespace {

// The dialog run_dialog waits for, innermost first; main thread only.
struct RunningDialog {
  GtkDialog* dialog;
  int response;
  bool answered;
  RunningDialog* outer;
};
RunningDialog* g_running = nullptr;

void on_response(GtkDialog* dialog, int response, gpointer) {
  for (RunningDialog* run = g_running; run != nullptr; run = run->outer) {
    if (run->dialog == dialog && !run->answered) {
      run->answered = true;
      run->response = response;
    }
  }
}

}  // namespace

int run_dialog(GtkDialog* dialog) {
  // Closed from the window manager, a dialog would destroy itself, and the
  // caller's pointer would be freed under it: it only hides, and the caller
  // ends it with end_dialog; the reference keeps it alive until then.
  g_object_ref(dialog);
  gtk_window_set_hide_on_close(GTK_WINDOW(dialog), TRUE);
  RunningDialog run = {dialog, GTK_RESPONSE_NONE, false, g_running};
  g_running = &run;
  const gulong handler = g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  while (!run.answered) g_main_context_iteration(nullptr, TRUE);
  g_signal_handler_disconnect(dialog, handler);
  g_running = run.outer;
  return run.response;
}

void end_dialog(GtkDialog* dialog) {
  gtk_window_destroy(GTK_WINDOW(dialog));
  g_object_unref(dialog);
}

void dismiss_dialog() {
  if (g_running != nullptr) gtk_dialog_response(g_running->dialog, GTK_RESPONSE_DELETE_EVENT);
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
  const std::string shown = wide_to_utf8(text);
  // Our own words on the buttons: the toolkit's are not there in every
  // language the wizard speaks, and a box must not answer in another one.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", shown.c_str());
  if ((flags & kMbButtonsMask) == kMbYesNo) {
    const std::vector<std::string> labels = with_mnemonics(
        {ui_text(LoadResString("IDS_BUTTON_YES")), ui_text(LoadResString("IDS_BUTTON_NO"))});
    // No, then Yes, and no default: Enter alone never answers a question
    // such as the cancel.
    gtk_dialog_add_button(GTK_DIALOG(dialog), labels[1].c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), labels[0].c_str(), GTK_RESPONSE_YES);
  } else {
    const std::vector<std::string> labels =
        with_mnemonics({ui_text(LoadResString("IDS_BUTTON_OK"))});
    gtk_dialog_add_button(GTK_DIALOG(dialog), labels[0].c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  const int response = run_dialog(GTK_DIALOG(dialog));
  end_dialog(GTK_DIALOG(dialog));
  switch (response) {
    case GTK_RESPONSE_YES:
      return kMbResultYes;
    case GTK_RESPONSE_NO:
      return kMbResultNo;
    case GTK_RESPONSE_OK:
      return kMbResultOk;
    default:
      return kMbResultClosed;
  }
}

}  // namespace gtk4
