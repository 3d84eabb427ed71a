// Shared rule of the sub-commands over the options store: the arguments
// after the positional ones ("--name=value") become the handle's command
// line, so "--cfgdb=PATH" picks a cfg.db other than the configuration
// directory's own.
#pragma once

#include <apr_pools.h>

#include "config/opt.h"

// An options handle over argv[npos..argc-1], with the global options record
// filled from the same arguments. 0 on success.
int probe_cfg_handle(opt_t **h, int npos, int argc, const char *const *argv, apr_pool_t *mp);
