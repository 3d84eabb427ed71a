// Applying one page of a put reply to the state database, the share-key
// cache of one round trip with its helpers, and conflict names. The answers
// to the service's re-encryption requests are in put_share.h.
//
// A page is applied in three steps: its blob records, its share keys, its
// remote entries. Remote names are checked before anything is stored: an
// entry whose name cannot be decrypted, is excluded, is not UTF-8, is empty
// (but for the sync root), is "." or "..", holds "/" or NUL, or whose id is
// not positive is skipped with a line and gets no row of any kind; the rest
// of the page is applied. A name in UTF-8 but not in NFC is stored with a
// line: the walk leaves it out and lists it. Names in log lines stand
// between back-quotes.
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "put/put.h"
#include "put_resp.h"

#define PUT_SHAREKEY_CACHE_SLOTS 50

struct put_sharekey_cache_entry_t {
  int64_t shareid;
  int64_t shareseq;
  char key[PUT_KEYTEXT_MAX];  // the plain share key; empty: a free slot
};

// The share keys of one round trip, zeroed at its start. It belongs to the
// round trip's thread; a key that does not fit a slot is never cached.
struct put_sharekey_cache_t {
  put_sharekey_cache_entry_t entries[PUT_SHAREKEY_CACHE_SLOTS];
  int32_t next;  // count of stores; a new key takes slot next % 50
};

// What the blob decrypt callback needs: the context, the page, and the
// round trip's cache (null: only the page's keys and the stored row's own).
struct put_decryptctx_t {
  put_t *put;
  const put_resp_t *putresp;
  put_sharekey_cache_t *cache;
};

// The remote, share and public-link rows of every entry of the page.
int put_update_remotepath(put_t *put, const put_resp_t *putresp, apr_pool_t *mp);
// The blob rows of the page, each stored once, its digest decrypted when the
// share key can be found (else stored pending). A record whose cache key is
// not 64 to 128 characters of [0-9A-Za-z_-] is not stored.
int put_update_blob(put_t *put, const put_resp_t *putresp, put_sharekey_cache_t *cache, apr_pool_t *mp);
// Decrypts the digest of one blob record in place (a state_decrypt_fn_t):
// the share key is the record's own when it carries one, else the first of
// the page's share keys with its share id and sequence, else the stored one
// (through the round trip's cache).
int put_update_blob_decrypt_cb(void *decryptctx, state_info_t *info, apr_pool_t *mp);
// The share-key rows of the page.
int put_update_sharekey(put_t *put, const put_resp_t *putresp, apr_pool_t *mp);
// One whole page, as every caller that pages the history applies it: blob
// rows, share keys, then the blobs left pending whose key this page brought,
// then the remote entries.
int put_apply_page(put_t *put, const put_resp_t *putresp, put_sharekey_cache_t *cache, apr_pool_t *mp);

// The plain share key of a share id and sequence: the cache, else the stored
// key decrypted with the private key (and cached).
int put_get_sharekey(put_t *put, const char **sharekey, int64_t shareid, int64_t shareseq,
                     put_sharekey_cache_t *cache, apr_pool_t *mp);
int put_decrypt_filename_w_sharekey(put_t *put, const char **out, const char *in, int64_t shareid,
                                    int64_t shareseq, put_sharekey_cache_t *cache, apr_pool_t *mp);
int put_encrypt_filename_w_sharekey(put_t *put, const char **out, const char *in, int64_t shareid,
                                    int64_t shareseq, put_sharekey_cache_t *cache, apr_pool_t *mp);
int put_decrypt_datakey_w_sharekey(put_t *put, const char **out, const char *in, int64_t shareid, int64_t shareseq,
                                   put_sharekey_cache_t *cache, apr_pool_t *mp);
int put_encrypt_datakey_w_sharekey(put_t *put, const char **out, const char *in, int64_t shareid, int64_t shareseq,
                                   put_sharekey_cache_t *cache, apr_pool_t *mp);

// origname with "-", conflictname, "-", the number before its extension (a
// final "." part shorter than 10 bytes); an earlier suffix of the same
// conflict name is replaced. A conflict name longer than 30 bytes or holding
// "/" or "\" fails.
int put_append_conflict_suffix(put_t *put, const char **newname, const char *origname, int32_t conflictnum,
                               const char *conflictname, apr_pool_t *mp);
