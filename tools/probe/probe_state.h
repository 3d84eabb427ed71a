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

// Prints one record; secret fields (keys, passwords) show only "(set)" or
// "(empty)".
void probe_print_info(const state_info_t *i);
// Prints every record of an array of state_info_t pointers.
void probe_print_infos(const apr_array_header_t *arr);

// The records of a JSON file (an array of objects, one record each) appended
// to l. Each record starts as a copy of *preset (null: all unset); every
// member sets the state_info_t field of its name, which must be one of
// names (a null-terminated list): a number field takes a JSON number or a
// string that probe_arg_int64 reads (for ids beyond a double's precision),
// a text field a string. 0; 1 with a message on stderr for a file that
// cannot be read or any other member.
int probe_read_infos(apr_array_header_t *l, const char *path, const state_info_t *preset,
                     const char *const *names, apr_pool_t *mp);

// The usage entry of a name, or null.
const state_usage_t *probe_usage_entry(state_t *s, const char *name);
