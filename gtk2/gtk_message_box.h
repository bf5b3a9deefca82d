// The modal message box of the GTK window. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/text_utils.h"

// Flags: high byte the icon, low byte the buttons.
const unsigned kMbIconError = 0x01000000u;
const unsigned kMbIconQuestion = 0x02000000u;
const unsigned kMbIconMask = 0xFF000000u;
const unsigned kMbOk = 0x01u;
const unsigned kMbYesNo = 0x02u;
const unsigned kMbButtonsMask = 0xFFu;
// The wizard's three kinds of box.
const unsigned kMbErrorOk = kMbIconError | kMbOk;
const unsigned kMbQuestionYesNo = kMbIconQuestion | kMbYesNo;
const unsigned kMbPlainOk = kMbOk;

// Results.
const int kMbResultClosed = 0;
const int kMbResultYes = 1;
const int kMbResultNo = 2;
const int kMbResultOk = 3;

typedef struct _GtkDialog GtkDialog;
typedef struct _GtkWindow GtkWindow;

// Shows `text` literally (never as a format) in a modal dialog titled `title`
// (UTF-8), transient for and centred on `parent` (null: none); its buttons
// carry the interface language's own words, with mnemonics. Returns one of
// the results above.
int messageBox(const std::string& title, const WideString& text, unsigned flags,
               GtkWindow* parent = nullptr);

// gtk_dialog_run that dismiss_dialog() can end early (with
// GTK_RESPONSE_DELETE_EVENT, as if the window manager had closed it).
int run_dialog(GtkDialog* dialog);
// Ends the dialog that run_dialog is running, if any: a terminating signal
// does not wait for the user's answer.
void dismiss_dialog();
