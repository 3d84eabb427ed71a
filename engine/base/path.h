// Where the system keeps its files: library, application, log, resource,
// cache and user directories, and names of new time-stamped files.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include "base/opt_record.h"

#define PATH_CFGDIR_NAME "1.1"
#define PATH_OVERLAY_MARKER_DIR "overlay.marker"
// The list of items whose badge changed, in the log directory; read by the
// file-manager extension.
#define OVERLAY_TODO_NAME "overlay.todo"
// The sync folder's icon in the resource directory: 128x128 PNG with
// transparency, the folder picture with the badge already drawn on it.
#define PATH_FOLDER_ICON_NAME "zelvo-folder.png"

// The running program's directory without a trailing '/'; "NOT-YET-SET"
// until start-up sets it.
extern const char *INSTALL_DIR;

int path_libdir(const char **dir, apr_pool_t *mp);
int path_logdir(const char **dir, apr_pool_t *mp);
int path_appdir(const char **dir, apr_pool_t *mp);
int path_cfgdir(const char **dir, apr_pool_t *mp);
// The directory path_cfgdir names, found without creating anything on the
// way; *from is the variable that decided it ("ZELVO_CONF_DIR",
// "XDG_DATA_HOME" or "HOME").
int path_cfgdir_lookup(const char **dir, const char **from, apr_pool_t *mp);
int path_resdir(const char **dir, apr_pool_t *mp);
int path_homedir(const char **dir, apr_pool_t *mp);
int path_tmpdir(const char **dir, apr_pool_t *mp);
int path_desktop(const char **dir, apr_pool_t *mp);
int path_iclouddir(const char **dir, apr_pool_t *mp);
int path_sys_log_dir(const char **dir, apr_pool_t *mp);
int path_overlay_marker_dir(const char **dir, apr_pool_t *mp);
int path_simbldir(const char **dir, apr_pool_t *mp);

int path_cachedir(const char **dir, const global_options_t *g, apr_pool_t *mp);
// The cache folder's name alone: nothing is looked at or made.
int path_cachedir_name(const char **dir, const global_options_t *g, apr_pool_t *mp);
int path_trashdir(const char **dir, const global_options_t *g, apr_pool_t *mp);
int path_vault_reportdir(const char **dir, const global_options_t *g, apr_pool_t *mp);

int path_marker_files(const char **tmpmarker, const char **cfgmarker, apr_pool_t *mp);
int path_expand(const char **out, const char *pattern, apr_pool_t *mp);

// Formats the local time with a strftime format in the C locale, whatever
// the process locale is.
int path_format_local_time(char *buf, size_t len, const char *format);

int path_new_file_in_dir(const char **path, const char *dir, const char *namepattern, apr_pool_t *mp);
int path_new_file_on_desktop(const char **path, const char *namepattern, apr_pool_t *mp);
int path_new_file_in_logdir(const char **path, const char *namepattern, apr_pool_t *mp);
int path_new_file_in_homedir(const char **path, const char *namepattern, apr_pool_t *mp);
int path_new_file_in_syncdir(const char **path, const char *namepattern, apr_pool_t *mp);
int path_new_file_in_tmpdir(const char **path, const char *namepattern, apr_pool_t *mp);
int path_new_file_in_vault_reportdir(const char **path, const char *namepattern, const global_options_t *g,
                                     apr_pool_t *mp);

// Makes the file manager redraw one item where there is no extension to read
// "overlay.todo"; never the case here, so it touches nothing. Always 0.
int path_refresh_icon(const char *path, const global_options_t *g, apr_pool_t *mp);
// Not available on this platform: logs "not implemented", returns 1.
int path_refresh_file_explorer(void);
