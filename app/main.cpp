// Process entry of the installation wizard: the environment's locale, then the
// application object. The exit status is 0 whenever the window ran; a run
// without a display reports its outcome.
#include <clocale>

#include "app/installer_app.h"

int main(int argc, char** argv) {
  // Text conversions rely on the locale being in force before the first one
  // and before the worker thread exists.
  setlocale(LC_ALL, "");

  CInstallerApp app(argc, argv);
  app.InitInstance();
  return app.exitStatus();
}
