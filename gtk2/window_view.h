// What start-up needs of the GTK window, without the toolkit's headers: the
// toolkit's initialisation and the making of the window's view. The window
// itself is app/gtk_view.h.
#pragma once

#include <memory>
#include <string>

#include "wizard/wizard_view.h"

// Initialises the toolkit's thread support and the toolkit in its checking
// form on the first call, and tells whether it could open its display; later
// calls give the first answer and leave the arguments alone. Main thread only,
// before any other thread exists.
bool init_window_toolkit(int* argc, char*** argv);

// The wizard's window, titled `title` (UTF-8 in the locale's encoding, as
// widgets take it). Needs init_window_toolkit to have answered true.
typedef std::unique_ptr<WizardView> (*WindowViewMaker)(const std::string& title);
std::unique_ptr<WizardView> make_window_view(const std::string& title);
