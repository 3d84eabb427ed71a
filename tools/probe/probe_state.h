// Shared rules of the state sub-commands of zelvo-probe: each makes its own
// handle with state_create on the state.db of the configuration directory
// that ZELVO_CONF_DIR selects, with the options record filled from that
// directory's cfg.db (so OVERRIDE_<option> applies); start-up's restore and
// migrations do not run; linger is -1 (closed after every operation, as in
// the tray program) unless "--linger=SECONDS" is given. Records print as
// field=value lines, the fields whose flag is set in state_info_t order, with
// an empty line after each record; the exit status is the operation's result.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include "state/state.h"

// Makes the handle. Removes "--linger=..." from the arguments (argc/argv are
// updated to the positional ones). 0; 2 for a bad option; 1 when the handle
// cannot be made (a message on stderr).
int probe_state_handle(state_t **s, int *argc, const char *const **argv, apr_pool_t *mp);

// Prints one record; key fields (secret) show only whether they are set.
void probe_print_info(const state_info_t *i);
// Prints every record of an array of state_info_t pointers.
void probe_print_infos(const apr_array_header_t *arr);

// The usage entry of a name, or null.
const state_usage_t *probe_usage_entry(state_t *s, const char *name);
