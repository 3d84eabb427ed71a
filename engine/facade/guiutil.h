// The GUI engine facade's own state: its copy of the start-up record.
#pragma once

#include <apr_time.h>

#include "init.h"

// The facade's copy of the start-up record; G points at it.
extern init_t GUIUTIL_INIT_VARS;
extern init_t *G;
// When the facade last showed it was alive.
extern apr_time_t GUIUTIL_LAST_SPIN_TIME;

// Copies the whole record iv into the facade's copy. Cannot fail.
int guiutil_global_init(const init_t *iv);
