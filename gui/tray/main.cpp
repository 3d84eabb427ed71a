// zelvo-taskbar.exe: the toolkit's entry, which creates the application
// object and runs its start. The command line is checked first, so that
// --help, --version and a mistake are answered without a display.
#include "facade/guiutil_taskbar.h"
#include "tray/taskbarapp.h"

wxDECLARE_APP(TaskbarApp);
wxIMPLEMENT_APP_NO_MAIN(TaskbarApp);

int main(int argc, char **argv) {
  const int cli = guiutil_taskbar_cli(argc, argv);
  if (cli >= 0) return cli;
  return wxEntry(argc, argv);
}
