// Top-level windows whose native window another program destroyed (an
// XDestroyWindow from outside, as "xdotool windowclose" sends, rather than a
// window manager's close request).
//
// Left to the toolkit, such a window's widgets are destroyed under the
// program's window objects, which still use them (a timer that refreshes a
// list, the next idle round): the program crashes. With the guard, the
// widgets stay alive until the program itself ends the window, which then
// goes as its close box would end it: a modal dialog (the program's own,
// or a message box or chooser GTK runs for it) ends as cancelled, any other
// window of the program gets a forced close. Other GTK windows (menus, the
// tray icon's own) go on as GTK has it. X errors on the program's own
// windows that the destroy leaves behind (a repaint in between) are dropped
// instead of ending the program, also when they are read while one of the
// toolkit's error traps has its own handler in place (the guard's handler
// stays in front of whatever handler the program's libraries set).
//
// GUI thread only.
#pragma once

// Installs the guard for every top-level window of the program; once, after
// the toolkit started (a second call does nothing).
void platform_window_guard_install(void);
