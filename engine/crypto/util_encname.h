// Encrypted names and paths: type-1 envelopes under a 64-byte name key
// (bytes 0-31 key the synthetic IV's HMAC, bytes 32-63 key AES-256-GCM).
#pragma once

#include <apr_pools.h>
#include <cjson/cJSON.h>

int util_encrypt_filename(const char **out, const char *name, const char *namekey, int mode, apr_pool_t *mp);
int util_decrypt_filename(const char **out, const char *enc, const char *namekey, apr_pool_t *mp);
// The envelope of the same name under another name key.
int util_translate_filename(const char **out, const char *newkey, const char *enc, const char *oldkey, int mode,
                            apr_pool_t *mp);
// Decrypts count envelopes and joins the names, each preceded by "/".
int util_pieces_to_path(const char **out, const char *namekey, const char *const *components, int count,
                        apr_pool_t *mp);
// The components of path as a JSON array of strings, each encrypted when a
// name key is given; the caller releases the array with cJSON_Delete.
int util_path_to_json(cJSON **array, const char *namekey, const char *path, apr_pool_t *mp);
