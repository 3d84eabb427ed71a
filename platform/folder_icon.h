// A folder's custom icon in the file manager, through GIO's metadata
// attribute "metadata::custom-icon". The work is done by Debian's `gio`
// program (libglib2.0-bin), found through PATH: the engine does not link GIO,
// because the worker links the engine and must run without a desktop session.
#pragma once

#include <apr_pools.h>

// How long `gio` may take before it and its children are killed.
#define FOLDER_ICON_WAIT_SECONDS 5

// Runs `gio set -t string FOLDER metadata::custom-icon URI`, without a shell,
// in a process group of its own with no standard input, and waits at most
// FOLDER_ICON_WAIT_SECONDS. 0 when it exited with status 0; 1 after a log
// line otherwise (not found, a non-zero status, a signal, killed on time-out).
int folder_icon_set(const char *folder, const char *uri, apr_pool_t *mp);
