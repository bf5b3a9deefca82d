// The modal message box and the nested wait of the GTK 4 window: GTK 4 has
// no blocking run of a dialog, so a box spins the main loop until it is
// answered. Main thread only.
#pragma once

#include <string>

#include "platform/text_utils.h"
#include "window_text/message_box_flags.h"

typedef struct _GtkDialog GtkDialog;
typedef struct _GtkWindow GtkWindow;

namespace gtk4 {

// Shows `text` literally in a modal dialog titled `title` (UTF-8),
// transient for `parent` (null: none); its buttons carry the interface
// language's own words, with mnemonics. Returns one of the results of
// window_text/message_box_flags.h.
int messageBox(const std::string& title, const WideString& text, unsigned flags,
               GtkWindow* parent = nullptr);

// Alt with a letter activates the control of `window` whose mnemonic is that
// letter in any layout of the keyboard: the toolkit itself finds only
// mnemonics the key gives in the first layout, and a letter of another
// script (Д, ვ) would do nothing. Run by run_dialog for every dialog.
void add_mnemonic_keys(GtkWindow* window);

// Presents `dialog` and runs the main loop until it answers; returns its
// response (GTK_RESPONSE_DELETE_EVENT when the window manager closed it or
// dismiss_dialog() ended it). The caller then ends it with end_dialog.
int run_dialog(GtkDialog* dialog);
// Destroys a dialog that run_dialog ran and lets go of it.
void end_dialog(GtkDialog* dialog);
// Ends the dialog that run_dialog is running, if any: a terminating signal
// does not wait for the user's answer.
void dismiss_dialog();

}  // namespace gtk4
