// The modal message box of the GTK window. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/text_utils.h"
#include "window_text/message_box_flags.h"

typedef struct _GtkDialog GtkDialog;
typedef struct _GtkWindow GtkWindow;

// Shows `text` literally (never as a format) in a modal dialog titled `title`
// (UTF-8), transient for and centred on `parent` (null: none); its buttons
// carry the interface language's own words, with mnemonics. Returns one of
// the results of window_text/message_box_flags.h.
int messageBox(const std::string& title, const WideString& text, unsigned flags,
               GtkWindow* parent = nullptr);

// gtk_dialog_run that dismiss_dialog() can end early (with
// GTK_RESPONSE_DELETE_EVENT, as if the window manager had closed it).
int run_dialog(GtkDialog* dialog);
// Ends the dialog that run_dialog is running, if any: a terminating signal
// does not wait for the user's answer.
void dismiss_dialog();
