// The GTK+ 2 window as a front end of the program it is linked into
// (vornsetup-gtk2, the test wizard): it can run where the toolkit opens its
// display. The toolkit's headers stay out of this header.
#pragma once

#include <memory>
#include <string>

#include "wizard/front_ends.h"

// Makes the window's view, titled `title` (UTF-8 in the locale's encoding, as
// widgets take it), once the toolkit has opened its display.
typedef std::unique_ptr<WizardView> (*WindowViewMaker)(const std::string& title);
std::unique_ptr<WizardView> make_gtk2_view(const std::string& title);

// The window in this process, made by `make`: can run where no dry run was
// asked for and the toolkit, started on the first try in its checking form,
// opens its display (a later try gives the first answer).
FrontEnd gtk2_window_front_end(WindowViewMaker make = make_gtk2_view);
