// The facade's access to the account's keys in the options record, shared
// by its modules (not called from outside the facade).
//
// The key fields of OPT change under OPT_KEY_MUTEX (config/opt.h). A facade
// operation that needs them works on a copy of the record taken under that
// mutex, whose memory is wiped when the copy goes.
#pragma once

#include <apr_pools.h>

#include <memory>

#include "config/opt.h"

struct guiutil_opt_copy_free {
  void operator()(global_options_t *g) const;
};
typedef std::unique_ptr<global_options_t, guiutil_opt_copy_free> guiutil_opt_copy;

// out = a heap copy of OPT, the key fields read under OPT_KEY_MUTEX.
int guiutil_copy_options(guiutil_opt_copy &out);
// The same after guiutil_unlock_config; 1 unless all three keys are plain.
int guiutil_copy_unlocked_options(guiutil_opt_copy &out);
// 1 when any of the record's three key fields is an envelope.
int guiutil_keys_locked(const global_options_t *g);
// Empties the keys in memory and reloads the options from opt, so that the
// keys of the configuration now in cfg.db take their place (a new
// attachment, a restore, a detach).
int guiutil_reload_with_new_keys(opt_t *opt, apr_pool_t *mp);
