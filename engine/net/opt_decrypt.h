// One-time decryption of the account's key material in the global options
// record (OPT). It sits with the service client because the key that opens
// the material is the account's internal key, which only the service hands
// out (net/setup): options -> internal key -> decrypted options.
#pragma once

#include <apr_pools.h>

#include "config/opt.h"

// Opens the three key envelopes of OPT and publishes them together under
// OPT_KEY_MUTEX. A record whose three key fields are not all envelopes is
// left as it is (0); a failure leaves all three locked (1). progress and
// progdata are not used.
int opt_decrypt_global_options(opt_progress_fn_t progress, void *progdata, apr_pool_t *mp);
// *out = a copy of OPT with the key material opened (the key fields read
// under OPT_KEY_MUTEX), decrypting it first when the record names an
// internal key. 1, with *out wiped, unless all three keys are plain and set.
int opt_copy_unlocked_options(global_options_t *out);
