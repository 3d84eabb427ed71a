// The sync folder in the file manager's sidebar: a GTK bookmark in
// ${XDG_CONFIG_HOME:-$HOME/.config}/gtk-3.0/bookmarks, one bookmark a line,
// a file URI, optionally a blank and a label. (KDE's places file is not
// written.)
//
// A line designates a folder when its URI is "file://" or "file://localhost"
// followed by an absolute path whose percent-decoding equals the folder's
// path byte for byte, so "/a/b/" does not designate "/a/b".
//
// Changes rewrite the whole file through a temporary file and a rename;
// other lines stay unchanged and in order, and the file ends with a line
// feed. An existing file keeps its mode; a new one is 0600 in a folder
// created 0700. A file above 1 MiB is neither read nor rewritten.
//
// A folder path that is not absolute is refused with a log line and 1. Each
// returns 0, or 1 after a log line when the file could not be read or written.
#pragma once

#include <apr_pools.h>

// Leaves exactly one line for path: every designating line goes, and
// "file://" + the encoded path + " " + name is appended. Bytes below 0x20
// are dropped from name.
int favourite_make(const char *path, const char *name, apr_pool_t *mp);
// Removes every designating line; name is not used. Nothing matching leaves
// the file as it is, not rewritten.
int favourite_remove(const char *path, const char *name, apr_pool_t *mp);
// 1 when a line designates path, else 0 (also when the file cannot be read).
// name is not used.
int favourite_exists(const char *name, const char *path, apr_pool_t *mp);
// Sets supported to 1; returns 0.
int favourite_supported(int *supported, apr_pool_t *mp);
