// Blob records, share keys, share memberships and public links of state.db.
// The store keeps keys and link passwords as the texts it was given and never
// decrypts or interprets them; none of them reaches a log.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include <cstdint>

struct state_t;
struct state_info_t;

// Decrypts the digest of one blob record in place: on success (0) the record
// holds the plain digest, its short digest and pending 0, with their flags.
// It runs inside the locked operation and must not call state operations.
typedef int (*state_decrypt_fn_t)(void *ctx, state_info_t *blob, apr_pool_t *mp);

// ---- blobs ----

// Stores the blob records of l (array of state_info_t *). A new blob is
// decrypted through decryptcb (when given) and stored as the callback left
// it. A stored blob whose digest is still encrypted is decrypted again from
// its stored values and replaced only when that succeeds; any other stored
// blob is left as it is. 0, or 1 when a write failed (records before it stay).
int state_replace_blob(state_t *s, apr_array_header_t *l, state_decrypt_fn_t decryptcb, void *decryptctx,
                       apr_pool_t *mp);
int state_replace_blob_locked(state_t *s, apr_array_header_t *l, state_decrypt_fn_t decryptcb, void *decryptctx,
                              apr_pool_t *mp);
// Deletes the blobs named by the records' blobid; every record is tried.
int state_purge_blob(state_t *s, apr_array_header_t *infos, apr_pool_t *mp);
int state_purge_blob_locked(state_t *s, apr_array_header_t *infos, apr_pool_t *mp);
// Decrypts the pending blobs whose share key is stored, one sub-pool of mp per
// row. A failing callback aborts the pass (result 1) unless bit 0 of the
// skiperrors option is set, in which case the blob is deleted and the pass
// goes on. Meant to run after a reply page's share keys are stored.
int state_process_pending_blobs(state_t *s, void *ctx, state_decrypt_fn_t f, apr_pool_t *mp);
int state_process_pending_blobs_locked(state_t *s, void *ctx, state_decrypt_fn_t f, apr_pool_t *mp);
// Appends up to 10 blobs with this plain digest whose share key is stored,
// each with its sharekey.
int state_fetch_blobs_by_digest(state_t *s, apr_array_header_t *arr, const char *digest, apr_pool_t *mp);
int state_fetch_blobs_by_digest_locked(state_t *s, apr_array_header_t *arr, const char *digest, apr_pool_t *mp);

// ---- share keys ----

// Stores the (shareid, shareseq, sharekey) records of l; an unchanged text is
// not written again. 1 at the first failure or record without key text.
int state_replace_sharekey(state_t *s, apr_array_header_t *l, apr_pool_t *mp);
int state_replace_sharekey_locked(state_t *s, apr_array_header_t *l, apr_pool_t *mp);
// A copy of the stored key in mp; 1 (logged) when none is stored, sharekey
// untouched.
int state_fetch_sharekey_by_id_and_seq(state_t *s, const char **sharekey, int64_t shareid, int64_t shareseq,
                                       apr_pool_t *mp);
int state_fetch_sharekey_by_id_and_seq_locked(state_t *s, const char **sharekey, int64_t shareid, int64_t shareseq,
                                              apr_pool_t *mp);
// The current keys of the shares of the existing child named label of parent
// (parent->id), or of parent when there is no such child; appended to arr.
int state_fetch_sharekeys(state_t *s, apr_array_header_t *arr, const state_info_t *parent, const char *label,
                          apr_pool_t *mp);
int state_fetch_sharekeys_locked(state_t *s, apr_array_header_t *arr, const state_info_t *parent, const char *label,
                                 apr_pool_t *mp);

// ---- shares ----

// The id of the share whose root the item is; 1 when it is none's.
int state_fetch_rootshareid(state_t *s, int64_t id, int64_t *shareid, apr_pool_t *mp);
int state_fetch_rootshareid_locked(state_t *s, int64_t id, int64_t *shareid, apr_pool_t *mp);
// Replaces the memberships of every id in arr (id, shareid, sharetype) with
// the records given for it.
int state_replace_share(state_t *s, apr_array_header_t *arr, apr_pool_t *mp);
int state_replace_share_locked(state_t *s, apr_array_header_t *arr, apr_pool_t *mp);

// ---- public links ----

// Stores (id, cachekey, password, linkfeatures) records; every record is
// tried, one without cache key or password is refused (result 1).
int state_replace_publink(state_t *s, apr_array_header_t *arr, apr_pool_t *mp);
int state_replace_publink_locked(state_t *s, apr_array_header_t *arr, apr_pool_t *mp);
// Stores a newly created link and sets the public-link bit of its remote row.
int state_mark_publink(state_t *s, const state_info_t *ri, apr_pool_t *mp);
int state_mark_publink_locked(state_t *s, const state_info_t *ri, apr_pool_t *mp);
// The link of a visible remote item carrying the public-link bit, into pli
// (untouched on failure). Does not wait for the state lock file.
int state_fetch_publink_by_id_no_proclock(state_t *s, state_info_t *pli, int64_t id, apr_pool_t *mp);
int state_fetch_publink_by_id_locked(state_t *s, state_info_t *pli, int64_t id, apr_pool_t *mp);
