// The sync worker's loop and its outputs for the tray program.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include "state/state.h"
#include "tasks/tasks.h"

struct tasks_t;

// Line code of a local file held open by another program.
#define SYNC_DELAYED_LOCAL_INUSE 32
// Lines of the delayed list one reconcile round writes.
#define SYNC_DELAYED_LINES 10

// Rebuilds the delayed list of the status block from the round's todo list
// (state_postprocess_t): at most SYNC_DELAYED_LINES whole lines "CODE#PATH\n"
// ("31:HISTID#PATH\n" for a remote file in use), the paths relative to the
// sync folder, the whole field replaced (also by an empty list). An entry
// whose path cannot be found or does not fit is skipped; one that carries
// its own path (33, 41) counts all the same. tasks is not used; status may
// be NULL (nothing written). Always 0.
int sync_note_paused_files(tasks_t *tasks, state_t *s, apr_array_header_t *postprocess, tasks_status_t *status,
                           apr_pool_t *pool);
