// zelvo-taskbar.exe: the toolkit's entry, which creates the application
// object and runs its start.
#include "tray/taskbarapp.h"

wxDECLARE_APP(TaskbarApp);
wxIMPLEMENT_APP(TaskbarApp);
