// The copy-to-vault context and its queue of change items: so far only what
// stopping a copy needs (the context and the purge of the queue folder).
#pragma once

#include <apr_pools.h>

#include "config/opt.h"
#include "tasks/tasks.h"

struct state_t;
struct put_t;
struct upload_t;

// Owns nothing; upload is null in a context made only to purge the queue.
struct vault_t {
  global_options_t *defaults;
  tasks_status_t *status;
  upload_t *upload;
  state_t *state;
  put_t *put;
};

// The queue folder: "vault" in the cache folder.
#define VAULT_QUEUE_DIRNAME "vault"

// Allocates the context from mp and keeps the five pointers. 1 when the
// allocation fails.
int vault_create(vault_t **v, global_options_t *defaults, state_t *state, tasks_status_t *status, put_t *put,
                 upload_t *upload, apr_pool_t *mp);
// The queue folder (created with missing parents when missing) into *dir.
int vault_queue_dir(const char **dir, const vault_t *v, apr_pool_t *mp);
// Removes every queued item ("Q*.*", which also takes stray temporary files)
// of the queue folder; the removals' own results are ignored. 1 when the
// folder cannot be found or made.
int vault_purge_queued_puts(vault_t *v, apr_pool_t *mp);
