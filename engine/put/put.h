// The put context and the change items.
//
// One put context per process (start-up makes it), plus one in each tool
// that uploads single files. Its HTTP handle serves only the put round trip
// and only under its mutex. Its cache of decrypted share keys is shared by
// every thread that uses the context and is read and replaced under a mutex
// of its own.
//
// A change item is one JSON object that names an item by its remote parent
// and its encrypted name and says what happened to it. Names leave the
// client encrypted only: the plain name ("name_debug") is never sent.
// Builders read the state database (share keys, share roots) and change
// nothing in it or in the cache folder.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_thread_mutex.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <cstdint>

#include "config/opt.h"
#include "state/state.h"
#include "status/status.h"
#include "transfer/upload_record.h"

#define PUT_PKCACHE_SLOTS 50
#define PUT_KEYTEXT_MAX 512  // a cached text is at most 511 bytes; longer ones are never cached

struct put_pkcache_entry_t {
  char encrypted[PUT_KEYTEXT_MAX];  // the encrypted share key as stored
  char plain[PUT_KEYTEXT_MAX];      // its decryption
};

struct put_pkcache_t {
  put_pkcache_entry_t entries[PUT_PKCACHE_SLOTS];
  int32_t next;              // the slot (modulo 50) the next new pair takes
  apr_thread_mutex_t *mtx;   // guards entries and next
};

struct put_t {
  global_options_t *defaults;
  state_t *state;
  CURL *curl;               // reserved for the put round trip
  apr_thread_mutex_t *mtx;  // guards curl
  put_pkcache_t pkcache;
  tasks_status_t *status;   // the progress and status record
};

// A zeroed context in mp holding defaults, state, curl and mtx, with the
// progress record attached as status.
int put_create(put_t **put, global_options_t *defaults, state_t *state, CURL *curl, apr_thread_mutex_t *mtx,
               apr_pool_t *mp);

// The plain share key of an encrypted one, decrypted with the private key
// unless the cache holds it.
int put_decrypt_sharekey(put_t *put, const char **plain, const char *encrypted, apr_pool_t *mp);

// The private-key decryption the share-key caches use; tests replace it to
// count decryptions.
typedef int (*put_decrypt_pk_fn_t)(const char **out, const char *enc, const char *privkey, apr_pool_t *mp);
extern put_decrypt_pk_fn_t PUT_DECRYPT_PK;

// ---- builders: a new object in *item (null on failure), the caller's ----

int put_make_shares_json(put_t *put, cJSON **shares, const state_info_t *rmtparent, const char *label,
                         const char *datakey, apr_pool_t *mp);
int put_make_mkdir_json(put_t *put, cJSON **item, const state_info_t *rmtparent, const state_info_t *li,
                        int64_t sharerootid, apr_pool_t *mp);
int put_make_whole_file_json(put_t *put, cJSON **item, const put_whole_t *wf, const state_info_t *rmtparent,
                             const state_info_t *li, apr_pool_t *mp);
int put_make_dedup_file_json(put_t *put, cJSON **item, const put_dedup_t *df, const state_info_t *rmtparent,
                             const state_info_t *li, apr_pool_t *mp);
int put_make_delete_json(put_t *put, cJSON **item, const state_info_t *ri, const state_info_t *li, apr_pool_t *mp);
int put_make_leaveshare_json(put_t *put, cJSON **item, const state_info_t *ri, apr_pool_t *mp);

// ---- push functions: append to the change array, unchanged on failure ----

int put_push_mkdir_json(put_t *put, cJSON *jsarr, const state_info_t *rmtparent, const state_info_t *li,
                        int64_t sharerootid, apr_pool_t *mp);
int put_push_whole_file_json(put_t *put, cJSON *jsarr, const put_whole_t *wf, const state_info_t *rmtparent,
                             const state_info_t *li, apr_pool_t *mp);
int put_push_dedup_file_json(put_t *put, cJSON *jsarr, const put_dedup_t *df, const state_info_t *rmtparent,
                             const state_info_t *li, apr_pool_t *mp);
// By type: 1 whole file, 2 dedup, 4 thumbnails (the backfill's item of
// data.whole); any other type fails.
int put_push_file_json(put_t *put, cJSON *jsarr, const put_file_t *putctx, const state_info_t *rpi,
                       const state_info_t *li, apr_pool_t *mp);
int put_push_delete_json(put_t *put, cJSON *jsarr, const state_info_t *ri, const state_info_t *li, apr_pool_t *mp);
// One delete item per record of infos (state_info_t *), stopping at the
// first failure (the items before it stay).
int put_push_delete_list_json(put_t *put, cJSON *jsarr, const apr_array_header_t *infos, apr_pool_t *mp);
// A left-share item as the first element of the array.
int put_prepend_leaveshare_json(put_t *put, cJSON *jsarr, const state_info_t *ri, apr_pool_t *mp);
// For each record in order, so that the last record's item ends first.
int put_prepend_leaveshare_list_json(put_t *put, cJSON *jsarr, const apr_array_header_t *infos, apr_pool_t *mp);
