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

// The toolkit's message dialog draws no icon and stretches its buttons over
// the whole width: the kind of message is shown by its icon beside the text,
// and the buttons, of one size, stand at the right, the default one marked
// as suggested and the Yes that gives up the installation as destructive.
void dress_message_box(GtkMessageDialog* dialog, GtkMessageType type, unsigned flags) {
  GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
  GtkWidget* content = gtk_widget_get_parent(area);
  const char* icon = type == GTK_MESSAGE_ERROR      ? "dialog-error"
                     : type == GTK_MESSAGE_QUESTION ? "dialog-question"
                                                    : "dialog-information";
  if (content != nullptr && GTK_IS_BOX(content)) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_start(row, 18);
    gtk_widget_set_margin_end(row, 18);
    gtk_widget_set_margin_top(row, 18);
    gtk_widget_set_margin_bottom(row, 12);
    GtkWidget* image = gtk_image_new_from_icon_name(icon);
    gtk_image_set_icon_size(GTK_IMAGE(image), GTK_ICON_SIZE_LARGE);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_widget_set_name(image, "vorn-box-icon");
    g_object_ref(area);
    gtk_box_remove(GTK_BOX(content), area);
    gtk_widget_set_hexpand(area, TRUE);
    gtk_widget_set_margin_start(area, 0);
    gtk_widget_set_margin_end(area, 0);
    gtk_widget_set_margin_top(area, 0);
    gtk_widget_set_margin_bottom(area, 0);
    gtk_box_append(GTK_BOX(row), image);
    gtk_box_append(GTK_BOX(row), area);
    g_object_unref(area);
    gtk_box_prepend(GTK_BOX(content), row);
  }
  const bool question = (flags & kMbButtonsMask) == kMbYesNo;
  GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* first = question ? no : ok;
  GtkWidget* buttons = first != nullptr ? gtk_widget_get_parent(first) : nullptr;
  if (buttons != nullptr && GTK_IS_BOX(buttons)) {
    gtk_box_set_homogeneous(GTK_BOX(buttons), FALSE);
    gtk_box_set_spacing(GTK_BOX(buttons), 6);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    gtk_widget_set_hexpand(buttons, TRUE);
    gtk_widget_set_margin_start(buttons, 18);
    gtk_widget_set_margin_end(buttons, 18);
    gtk_widget_set_margin_bottom(buttons, 18);
  }
  GtkSizeGroup* group = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
  for (GtkWidget* button : {no, yes, ok}) {
    if (button == nullptr) continue;
    gtk_widget_set_hexpand(button, FALSE);
    gtk_widget_set_size_request(button, 80, -1);
    gtk_size_group_add_widget(group, button);
  }
  g_object_unref(group);  // the buttons hold it
  if (ok != nullptr) gtk_widget_add_css_class(ok, "suggested-action");
  if (yes != nullptr) gtk_widget_add_css_class(yes, "destructive-action");
}

// The letter a label's mnemonic stands on, lower case; 0 for none. Read from
// its text: the toolkit keeps the letter of another script as its code point
// where a key gives a key symbol, and the two never match.
gunichar mnemonic_letter(GtkLabel* label) {
  if (!gtk_label_get_use_underline(label)) return 0;
  const char* text = gtk_label_get_label(label);
  for (const char* p = text; p != nullptr && *p != '\0'; p = g_utf8_next_char(p)) {
    if (*p != '_') continue;
    const char* next = g_utf8_next_char(p);
    if (*next == '_') {
      p = next;  // "__" is a "_" of the text
      continue;
    }
    return *next != '\0' ? g_unichar_tolower(g_utf8_get_char(next)) : 0;
  }
  return 0;
}

// The mapped, sensitive label below `widget` whose mnemonic is one of
// `letters` (lower case), or null.
GtkWidget* label_for_mnemonic(GtkWidget* widget, const std::vector<gunichar>& letters) {
  if (!gtk_widget_get_mapped(widget) || !gtk_widget_is_sensitive(widget)) return nullptr;
  if (GTK_IS_LABEL(widget)) {
    const gunichar letter = mnemonic_letter(GTK_LABEL(widget));
    for (gunichar c : letters) {
      if (letter != 0 && letter == c) return widget;
    }
  }
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    if (GtkWidget* found = label_for_mnemonic(child, letters)) return found;
  }
  return nullptr;
}

gboolean on_mnemonic_key(GtkEventControllerKey* controller, guint keyval, guint keycode,
                         GdkModifierType state, gpointer) {
  // Alt, with Shift where the layout puts the letter on the second level.
  if ((state & gtk_accelerator_get_default_mod_mask() & ~GDK_SHIFT_MASK) != GDK_ALT_MASK) {
    return FALSE;
  }
  // The letter the key gives, and those it gives in each layout, without
  // Shift and with it.
  std::vector<gunichar> letters = {g_unichar_tolower(gdk_keyval_to_unicode(keyval))};
  GtkWidget* window = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
  GdkKeymapKey* keys = nullptr;
  guint* values = nullptr;
  int count = 0;
  if (gdk_display_map_keycode(gtk_widget_get_display(window), keycode, &keys, &values, &count)) {
    for (int i = 0; i < count; ++i) {
      if (keys[i].level <= 1)
        letters.push_back(g_unichar_tolower(gdk_keyval_to_unicode(values[i])));
    }
    g_free(keys);
    g_free(values);
  }
  GtkWidget* label = label_for_mnemonic(window, letters);
  return label != nullptr && gtk_widget_mnemonic_activate(label, FALSE);
}

}  // namespace

void add_mnemonic_keys(GtkWindow* window) {
  GtkEventController* keys = gtk_event_controller_key_new();
  // After the focused control and the toolkit's own mnemonics: only what
  // they leave.
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_BUBBLE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(on_mnemonic_key), nullptr);
  gtk_widget_add_controller(GTK_WIDGET(window), keys);
}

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
  add_mnemonic_keys(GTK_WINDOW(dialog));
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
  dress_message_box(GTK_MESSAGE_DIALOG(dialog), type, flags);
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
