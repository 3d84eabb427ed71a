// The login item: an XDG autostart entry that starts this installation's tray
// program (INSTALL_DIR + "/" + option taskbarcmd) when the user's desktop
// session starts. Entries live in ${XDG_CONFIG_HOME:-$HOME/.config}/autostart;
// the system-wide autostart directories are never read or written, as the
// system installs no entry there.
//
// An entry is ours ("resolves") when it is a ".desktop" file of that directory
// whose [Desktop Entry] group has an Exec key whose first argument, unquoted
// and unescaped, is the tray program's path or another absolute path naming
// the same file. An entry naming a program that does not exist resolves to
// nothing and is left alone.
//
// Each returns 0, or 1 after a log line when it could not do its work (no
// folder, a file not writable, a tray path that cannot be written into an
// entry). taskbarcmd is the tray program's name in the installation (the
// option taskbarcmd); null or empty is such a failure.
#pragma once

#include <apr_pools.h>

#define AUTOSTART_ENTRY_NAME "zelvo.desktop"

// Writes "zelvo.desktop" whole (0600, folder created 0700 when missing), so
// enabling twice leaves one entry.
int autostart_enable(const char *taskbarcmd, apr_pool_t *mp);
// Removes every entry that resolves to the tray program; other files stay.
int autostart_disable(const char *taskbarcmd, apr_pool_t *mp);
// enabled is 1 when a resolving entry exists that is neither Hidden=true nor
// X-GNOME-Autostart-enabled=false, else 0.
int autostart_status(int *enabled, const char *taskbarcmd, apr_pool_t *mp);
