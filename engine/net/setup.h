// Account set-up commands of the service client: the internal key. A name
// travels only inside an escaped JSON string; a fetched key is handed to the
// caller and kept nowhere else.
#pragma once

#include <apr_pools.h>

#include "config/opt.h"

// Fetches the value of the internal key named name: "getintkey", and once
// more at the emergency endpoint when that fails.
int setup_getintkey(const char **key, const char *name, const global_options_t *defaults, apr_pool_t *mp);
