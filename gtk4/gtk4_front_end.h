// The GTK 4 window as a front end of the program it is linked into
// (vornsetup-gtk4, the GTK 4 test wizard): it can run where the toolkit
// opens a display, Wayland's or X's. The toolkit's headers stay out of this
// header.
#pragma once

#include <memory>
#include <string>

#include "wizard/front_ends.h"

// Makes the window's view, titled `title` (UTF-8), once the toolkit has
// opened its display.
typedef std::unique_ptr<WizardView> (*Gtk4ViewMaker)(const std::string& title);
std::unique_ptr<WizardView> make_gtk4_view(const std::string& title);

// The window in this process, made by `make`: can run where no dry run was
// asked for and the toolkit, started on the first try in its checking form,
// opens its display (a later try gives the first answer).
FrontEnd gtk4_window_front_end(Gtk4ViewMaker make = make_gtk4_view);
