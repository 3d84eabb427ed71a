// Opening a folder, a file or a web address with the desktop's handler.
#pragma once

// Starts `xdg-open target` (xdg-open looked up on PATH) in the background and
// returns at once: xdg-open may stay until the file manager it started
// exits, so nobody waits for it; a reaper collects it. Never through a
// shell. false when there is no xdg-open on PATH, the target is empty or
// begins with "-" (it would read as an option), or the start failed.
// Without xdg-open the user is also told so in a message box (on the GUI
// thread, once the event loop runs): the log alone is where nobody looks.
bool platform_open(const char *target);

// platform_open without the message box, for callers that show their own.
bool platform_open_quiet(const char *target);
