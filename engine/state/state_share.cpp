// Blob records, share keys, share memberships and public links. A remote item
// is visible only while its blob is stored with a plain digest and the share
// key of that blob is stored, so what goes wrong here hides files from sync.
#include <apr_strings.h>

#include <cstring>

#include "base/log.h"
#include "state/state.h"
#include "base/util_digest.h"

// ---- blobs ----

// Runs the decrypt callback on one record; a failure is logged by blob id
// only, since the record holds encrypted keys.
static int state_decrypt_blob(state_decrypt_fn_t cb, void *ctx, state_info_t *b, apr_pool_t *mp) {
  // The id is read before the callback runs, because the callback may rewrite the record in place
  // and the log line must still name the right blob.
  int64_t blobid = SI_GET(b, blobid);
  if (cb(ctx, b, mp) == 0) return 0;
  LOG("decrypting the digest of blob %lld failed", static_cast<long long>(blobid));
  return 1;
}

// Writes the record exactly as it stands, pending flag included, so callers decide beforehand
// whether a half-finished record may reach the table. The retry path calls it for a blobid that
// already has a row and relies on the insert replacing that row.
static int state_insert_blob_record(state_t *s, const state_info_t *b) {
  int rv = 1;
  int64_t blobid = SI_GET(b, blobid), shareid = SI_GET(b, shareid), shareseq = SI_GET(b, shareseq);
  int64_t shortdigest = SI_GET(b, shortdigest), blobsize = SI_GET(b, blobsize), pending = SI_GET(b, pending);
  const char *cachekey = SI_GET(b, cachekey), *datakey = SI_GET(b, datakey), *digest = SI_GET(b, digest);
  CHECK_RC(QPUT_VA(insert_blob, s, blobid, cachekey, datakey, digest, shareid, shareseq, shortdigest, blobsize,
                   pending));
  rv = 0;
exit:
  return rv;
}

// Each record takes one of three paths. With A stored plain, B stored pending and C not stored, A
// is skipped, B is decrypted from its own row and written only on success, and C is decrypted from
// the incoming record and written either way. A failed decryption is only logged and does not
// change the result; a failed write ends the loop with 1.
int state_replace_blob_locked(state_t *s, apr_array_header_t *l, state_decrypt_fn_t decryptcb, void *decryptctx,
                              apr_pool_t *mp) {
  int rv = 1;
  state_select_blob_by_blobid_resp_t r;
  state_info_t *stored = nullptr;
  STATE_ASSERT_LOCKED(s);
  for (int k = 0; k < l->nelts; k++) {
    state_info_t *b = APR_ARRAY_IDX(l, k, state_info_t *);
    int found = QGET_VA(select_blob_by_blobid, &r, s, SI_GET(b, blobid));
    // The incoming record is ignored even when its values differ from the stored ones, so
    // repeating a page cannot turn a plain digest back into an encrypted one.
    if (found == 0 && !r.pending) continue;  // a stored plain blob is never rewritten
    if (found == 0) {
      // Still encrypted, for instance because its share key came in a later
      // page: try again from the stored values, and write only a success.
      if (!decryptcb) continue;
      STATE_CHECK_TEXT(!(stored = static_cast<state_info_t *>(apr_palloc(mp, sizeof(state_info_t)))),
                       "! (stored = apr_palloc(mp, sizeof(state_info_t)))");
      // The 1 asks for copies of the texts in mp. The row's own texts last only until the lookup
      // statement is used again, while this record has to survive the callback and the insert.
      CHECK_RC(state_copy_blob_by_blobid(stored, &r, 1, mp));
      // Nothing has been written yet, so the stored row stays pending with its old values and a
      // later page can try again.
      if (state_decrypt_blob(decryptcb, decryptctx, stored, mp) != 0) continue;
      CHECK_RC(state_insert_blob_record(s, stored));
      continue;
    }
    // New (or the lookup failed): stored as the callback left it, so a failed
    // decryption is stored pending and retried later.
    if (decryptcb) state_decrypt_blob(decryptcb, decryptctx, b, mp);
    CHECK_RC(state_insert_blob_record(s, b));
  }
  rv = 0;
exit:
  return rv;
}

int state_replace_blob(state_t *s, apr_array_header_t *l, state_decrypt_fn_t decryptcb, void *decryptctx,
                       apr_pool_t *mp) {
  // Takes the lock once around the whole list. Code that already holds it calls the _locked form
  // directly, and that form asserts the lock instead of taking it; the other pairs here work the
  // same way.
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_replace_blob_locked(s, l, decryptcb, decryptctx, mp));
}

int state_purge_blob_locked(state_t *s, apr_array_header_t *infos, apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  // The cast is right only for an array whose elements are state_info_t pointers, since APR keeps
  // elements as raw bytes and checks no type.
  CHECK_RC(state_delete_blob_by_blobid_multi(s->db, s->stmtcache, reinterpret_cast<state_info_t *const *>(infos->elts),
                                             infos->nelts));
  rv = 0;
exit:
  return rv;
}

int state_purge_blob(state_t *s, apr_array_header_t *infos, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_purge_blob_locked(s, infos, mp));
}

// Walks the pending rows with one open select and writes each result back before stepping on. On
// an abort, rows finished earlier in the pass keep their new digests.
int state_process_pending_blobs_locked(state_t *s, void *ctx, state_decrypt_fn_t f, apr_pool_t *mp) {
  int rv = 1;
  sqlite3_stmt *stmt = nullptr;
  apr_pool_t *rowpool = nullptr;
  state_select_blob_by_pending_resp_t r;
  state_info_t b;
  int more = 0;
  // Only bit 0 matters here: 1 or 3 skips a failing blob, 0 or 2 aborts. Without a defaults object
  // the value is 1, so failures are skipped.
  int skiperrors = s->defaults ? s->defaults->skiperrors : 1;  // built-in default 1
  STATE_ASSERT_LOCKED(s);
  // This is tested before the statement and the pool exist, so the cleanup at exit finds both null
  // and does nothing.
  if (!f) {
    LOG("process_pending_blobs called without a decrypt callback");
    goto exit;
  }
  CHECK_RC(state_select_blob_by_pending_init(&stmt, s->db, s->stmtcache, 1));
  CHECK_APR(apr_pool_create(&rowpool, mp));
  // A step error ends the pass like the end of the rows.
  while (state_select_blob_by_pending_step(&r, &more, stmt) == 0 && more) {
    // Texts point into the current row, valid until the next step.
    CHECK_RC(state_copy_blob_by_pending(&b, &r, 0, rowpool));
    // Pending is cleared here on the callback's return value alone, so the update below marks the
    // row plain whether or not the callback set the flag itself.
    if (f(ctx, &b, rowpool) == 0) {
      SI_SET(&b, pending, 0);
    } else {
      LOG("process_pending_blobs callback failed for blobid %lld", static_cast<long long>(b.blobid));
      if (!(skiperrors & 1)) {
        LOG("abort process_pending_blobs error (skiperror=%d)", skiperrors);
        goto exit;
      }
      LOG("skipping process_pending_blobs error (skiperror=%d)", skiperrors);
      // The result is deliberately unchecked. After a successful delete the update below finds no
      // row with this blobid; after a failed one it writes pending 1, so the row is picked up by a
      // later pass.
      QPUT_VA(delete_blob_by_blobid, s, b.blobid);  // a failure leaves the row pending
      SI_SET(&b, pending, 1);
    }
    CHECK_RC(QPUT_VA(update_blob_digest_and_pending_by_blobid, s, SI_GET(&b, digest), SI_GET(&b, shortdigest),
                     SI_GET(&b, pending), SI_GET(&b, blobid)));
    // Must come after the update: the callback was given this pool, so the new digest may live in
    // it. Clearing per row keeps memory use from growing with the number of pending blobs.
    apr_pool_clear(rowpool);
  }
  rv = 0;
exit:
  // The statement belongs to the cache, so it is reset and not finalized. Without the reset, a
  // pass left early would keep its read of the table open.
  if (stmt) sqlite3_reset(stmt);
  if (rowpool) apr_pool_destroy(rowpool);
  return rv;
}

int state_process_pending_blobs(state_t *s, void *ctx, state_decrypt_fn_t f, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_process_pending_blobs_locked(s, ctx, f, mp));
}

int state_fetch_blobs_by_digest_locked(state_t *s, apr_array_header_t *arr, const char *digest, apr_pool_t *mp) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  // Finding no blob is not an error: the result is 0 and arr is unchanged, so callers have to
  // compare arr->nelts before and after.
  CHECK_RC(QMGET_VA(select_blob_by_digest, arr, s, mp, digest));
  rv = 0;
exit:
  return rv;
}

int state_fetch_blobs_by_digest(state_t *s, apr_array_header_t *arr, const char *digest, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_blobs_by_digest_locked(s, arr, digest, mp));
}

// ---- share keys ----

int state_replace_sharekey_locked(state_t *s, apr_array_header_t *l, apr_pool_t *) {
  int rv = 1;
  state_select_sharekey_by_id_and_seq_resp_t r;
  int64_t shareid = 0, shareseq = 0;
  const char *sharekey = nullptr;
  STATE_ASSERT_LOCKED(s);
  for (int k = 0; k < l->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(l, k, const state_info_t *);
    shareid = SI_GET(i, shareid);
    shareseq = SI_GET(i, shareseq);
    // Both tests are needed, as a record can lack the field's flag or carry the flag with a null
    // pointer; strcmp and the insert below need real text.
    sharekey = SI_VALID(i, sharekey) ? i->sharekey : nullptr;
    if (!sharekey) {
      LOG("share key record (%lld, %lld) has no key text: not stored", static_cast<long long>(shareid),
          static_cast<long long>(shareseq));
      goto exit;
    }
    // The stored text is valid only until the statement's next use.
    if (QGET_VA(select_sharekey_by_id_and_seq, &r, s, shareid, shareseq) == 0 && r.sharekey &&
        strcmp(r.sharekey, sharekey) == 0)
      continue;
    // Removing the pair first leaves one key per (shareid, shareseq). If the list holds (7, 2,
    // "a") and then (7, 2, "b"), the second record replaces the first and "b" remains.
    CHECK_RC(QPUT_VA(delete_sharekey_by_shareid_and_shareseq, s, shareid, shareseq));
    CHECK_RC(QPUT_VA(insert_sharekey, s, shareid, shareseq, sharekey));
  }
  rv = 0;
exit:
  return rv;
}

int state_replace_sharekey(state_t *s, apr_array_header_t *l, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_replace_sharekey_locked(s, l, mp));
}

int state_fetch_sharekey_by_id_and_seq_locked(state_t *s, const char **sharekey, int64_t shareid, int64_t shareseq,
                                              apr_pool_t *mp) {
  int rv = 1;
  state_select_sharekey_by_id_and_seq_resp_t r;
  const char *copy = nullptr;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_VA(select_sharekey_by_id_and_seq, &r, s, shareid, shareseq));
  // A null stored text counts as failure just like a failed copy. The copy is needed because
  // r.sharekey points into the statement, and the output is assigned only after this check.
  STATE_CHECK_TEXT(!r.sharekey || !(copy = apr_pstrdup(mp, r.sharekey)), "! (copy = apr_pstrdup(mp, r.sharekey))");
  *sharekey = copy;
  rv = 0;
exit:
  return rv;
}

int state_fetch_sharekey_by_id_and_seq(state_t *s, const char **sharekey, int64_t shareid, int64_t shareseq,
                                       apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_fetch_sharekey_by_id_and_seq_locked(s, sharekey, shareid, shareseq, mp));
}

int state_fetch_sharekeys_locked(state_t *s, apr_array_header_t *arr, const state_info_t *parent, const char *label,
                                 apr_pool_t *mp) {
  int rv = 1;
  state_select_remotepath_by_pid_and_labelid_resp_t r;
  int before = arr->nelts;
  // Declared ahead of the first check because the checks jump to exit, and C++ forbids a jump past
  // an initialised declaration in the same scope.
  int64_t pid = 0, keysof = 0;
  int found = 0;
  STATE_ASSERT_LOCKED(s);
  pid = SI_GET(parent, id);
  // An existing child of that name (deleted ones too, pending ones not) has
  // its own shares; a new item gets its parent's.
  found = QGET_VA(select_remotepath_by_pid_and_labelid, &r, s, pid, util_to_labelid(label));
  // Negative means the lookup itself failed; a positive value means no such child, which is the
  // normal case for a new item. Treating an error as "no child" would hand out the parent's keys
  // for an item that may have its own.
  if (found < 0) {
    LOG("select_remotepath_by_pid_and_label failed");
    goto exit;
  }
  // With parent 40 and an existing child 57 the keys of 57 are fetched; without that child, those
  // of 40.
  keysof = found == 0 ? r.id : pid;
  CHECK_RC(QMGET_VA(select_sharekey_by_pathid, arr, s, mp, keysof));
  // Compared with the earlier count because arr may already hold entries. No keys still gives 0,
  // so callers must check whether arr grew. The id logged is the parent's even when the child's
  // keys were looked up.
  if (arr->nelts <= before)
    LOG("select_sharekey_by_pathid found nothing for (%lld, `%s`)", static_cast<long long>(pid), label ? label : "");
  rv = 0;
exit:
  return rv;
}

int state_fetch_sharekeys(state_t *s, apr_array_header_t *arr, const state_info_t *parent, const char *label,
                          apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_sharekeys_locked(s, arr, parent, label, mp));
}

// ---- shares ----

int state_fetch_rootshareid_locked(state_t *s, int64_t id, int64_t *shareid, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *shares = nullptr;
  int got = 0;
  STATE_ASSERT_LOCKED(s);
  CHECK_PTR(shares = apr_array_make(mp, 4, sizeof(state_info_t *)));
  CHECK_RC(QMGET_VA(select_share_by_id, shares, s, mp, id));
  // Runs from the end, so the last root row wins. For rows root A, non-root B, root C, the result
  // is C, and A only causes a log line.
  for (int k = shares->nelts - 1; k >= 0; k--) {
    const state_info_t *i = APR_ARRAY_IDX(shares, k, const state_info_t *);
    // Sharetype is a set of bits, so the root bit is masked out instead of comparing the whole
    // value.
    if (!(SI_GET(i, sharetype) & SI_SHARETYPE_ROOT)) continue;
    if (got) {
      LOG("multiple root sharetype for %.0f!", static_cast<double>(id));
      continue;
    }
    *shareid = SI_GET(i, shareid);
    got = 1;
  }
  // Reaching this without a root leaves *shareid as the caller had it, so the value may be used
  // only when the result is 0.
  if (!got) {
    LOG("no root sharetype found for %.0f", static_cast<double>(id));
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

int state_fetch_rootshareid(state_t *s, int64_t id, int64_t *shareid, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_rootshareid_locked(s, id, shareid, mp));
}

int state_replace_share_locked(state_t *s, apr_array_header_t *arr, apr_pool_t *) {
  int rv = 1;
  int64_t id = 0, shareid = 0, sharetype = 0;
  STATE_ASSERT_LOCKED(s);
  // All deletes first, so several records of one id all end up stored.
  for (int k = 0; k < arr->nelts; k++) {
    id = SI_GET(APR_ARRAY_IDX(arr, k, const state_info_t *), id);
    // For records (5, a) and (5, b) the second delete finds nothing, and both inserts follow.
    // Deleting inside the insert loop would lose (5, a). An id without a record in arr keeps its
    // memberships, and an empty arr changes nothing.
    CHECK_RC(QPUT_VA(delete_share_by_id, s, id));
  }
  for (int k = 0; k < arr->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(arr, k, const state_info_t *);
    id = SI_GET(i, id);
    shareid = SI_GET(i, shareid);
    sharetype = SI_GET(i, sharetype);
    CHECK_RC(QPUT_VA(insert_share, s, id, shareid, sharetype));
  }
  rv = 0;
exit:
  return rv;
}

int state_replace_share(state_t *s, apr_array_header_t *arr, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_replace_share_locked(s, arr, mp));
}

// ---- public links ----

// Both texts are NOT NULL columns: a record without one is refused here with
// a clear line rather than by the insert.
static int state_publink_is_complete(const state_info_t *i) {
  if (SI_VALID(i, cachekey) && i->cachekey && SI_VALID(i, password) && i->password) return 1;
  LOG("public link of %lld has no cache key or password: not stored", static_cast<long long>(i->id));
  return 0;
}

int state_replace_publink_locked(state_t *s, apr_array_header_t *arr, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *good = nullptr;
  int refused = 0;
  STATE_ASSERT_LOCKED(s);
  // Holds pointers to the caller's records, not copies, so those records must stay unchanged until
  // the insert is done.
  CHECK_PTR(good = apr_array_make(mp, arr->nelts ? arr->nelts : 1, sizeof(state_info_t *)));
  for (int k = 0; k < arr->nelts; k++) {
    state_info_t *i = APR_ARRAY_IDX(arr, k, state_info_t *);
    if (state_publink_is_complete(i))
      APR_ARRAY_PUSH(good, state_info_t *) = i;
    else
      refused++;
  }
  CHECK_RC(state_insert_publink_multi(s->db, s->stmtcache, reinterpret_cast<state_info_t *const *>(good->elts),
                                      good->nelts));
  // A result of 1 does not mean nothing was stored: of three records with one incomplete, the
  // other two are written and the result is still 1.
  rv = refused ? 1 : 0;
exit:
  return rv;
}

int state_replace_publink(state_t *s, apr_array_header_t *arr, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_replace_publink_locked(s, arr, mp));
}

int state_mark_publink_locked(state_t *s, const state_info_t *ri, apr_pool_t *) {
  int rv = 1;
  int64_t id = 0, linkfeatures = 0;
  STATE_ASSERT_LOCKED(s);
  id = SI_GET(ri, id);
  linkfeatures = SI_GET(ri, linkfeatures);
  // Checked before either write, so a refused record changes neither the link table nor the remote
  // row. It also allows the texts to be read directly below.
  if (!state_publink_is_complete(ri)) goto exit;
  CHECK_RC(QPUT_VA(insert_publink, s, id, ri->cachekey, ri->password, linkfeatures));
  // Runs second so that the public-link bit is not set for a link whose insert failed.
  CHECK_RC(QPUT_VA(update_remotepath_force_publink_by_id, s, id));
  rv = 0;
exit:
  return rv;
}

int state_mark_publink(state_t *s, const state_info_t *ri, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_mark_publink_locked(s, ri, mp));
}

int state_fetch_publink_by_id_locked(state_t *s, state_info_t *pli, int64_t id, apr_pool_t *mp) {
  int rv = 1;
  state_select_publink_by_id_resp_t r;
  state_info_t link;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_VA(select_publink_by_id, &r, s, id));
  // The texts are copied into mp, so the link stays usable after the statement is reused, for as
  // long as mp lives. Filling a local first keeps *pli untouched if the copy fails.
  CHECK_RC(state_copy_publink_by_id(&link, &r, 1, mp));
  *pli = link;
  rv = 0;
exit:
  return rv;
}

// The tray program reads links while the worker holds the state lock file.
int state_fetch_publink_by_id_no_proclock(state_t *s, state_info_t *pli, int64_t id, apr_pool_t *mp) {
  // Runs the same _locked body, so the lock that body asserts must still be held under this
  // wrapper; only the wait for the lock file is left out.
  return STATE_LOCKED(s, STATE_WRAP_NO_PROCLOCK, mp, state_fetch_publink_by_id_locked(s, pli, id, mp));
}
