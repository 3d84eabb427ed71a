// The over-full list of the status block: folders the local scan left out
// because they hold more entries than the option maxfilesindir allows, one
// "50#path\n" line each (paths in the sync folder relative to it). The tray
// shows the list; later scans add and remove lines as the disk changes.
#pragma once

#include <apr_tables.h>

// Notes the folders dirs (const char *, a null entry ends them early):
// replace non-zero empties the list first; lines already there are skipped;
// what does not fit is left out (logged). 0 also without a block.
int recon_note_overfull_dirs(const apr_array_header_t *dirs, int replace, const char *syncfolder);
// Removes the first line of each folder of dirs from the list. 0 also
// without a block.
int recon_remove_underfull_dirs(const apr_array_header_t *dirs, const char *syncfolder);
// Whether the list holds dir's line (dir relative to the sync folder, ""
// for the sync folder itself). 0 also without a block.
int recon_dir_is_overfull(const char *dir, const char *syncfolder);
