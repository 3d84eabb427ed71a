// What the upload sub-commands share: engine start-up with the account's
// keys, and the test pictures of --thumbs.
#pragma once

#include <apr_pools.h>

#include "transfer/thumbnail.h"

// The files of --thumbs=SMALL,LARGE, read by probe_thumb_source.
extern const char *PROBE_THUMB_FILES[2];
int probe_thumb_source(thumbnail_source_t *src, const char *path, apr_pool_t *mp);
// Takes SMALL,LARGE and makes the thumbnail client use those files; 1 when
// the text has no comma.
int probe_thumbs_arg(const char *arg, apr_pool_t *mp);
// Set: probe_upload_start also starts the thumbnail helper.
extern int PROBE_UPLOAD_HELPER;
// Starts the engine as a program does and decrypts the account's keys.
int probe_upload_start(void);
