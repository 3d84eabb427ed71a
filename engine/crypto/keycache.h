// The account's private key parsed once and the share keys it unwrapped, held
// for the engine's life: a transfer would otherwise parse the key and run an
// RSA decryption for every file.
//
// What holds:
// - The cache belongs to one private key text: a call with another text (a
//   caller's own options record, keys unlocked or replaced) drops everything
//   first, so a share key is never answered from another key's results.
// - keycache_wipe empties it (plain share keys overwritten, the parsed key
//   freed) when the account's keys change: a password change, a restore, a
//   detach, a new attachment.
// - Failures are not kept: a key or envelope that did not open is tried
//   again on the next call, and logs as util_decrypt_pk does.
#pragma once

#include <apr_pools.h>

// *out = the plain share key of enc (an RSA envelope) under privkey, as
// util_decrypt_pk gives it.
int keycache_decrypt_sharekey(const char **out, const char *enc, const char *privkey, apr_pool_t *mp);
void keycache_wipe(void);
// Share keys held now and whether a parsed private key is held.
void keycache_usage(int *sharekeys, int *haskey);
