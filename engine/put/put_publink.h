// Public links: one item of the account made readable by anyone holding the
// link and its password.
//
// Phase 1 ("linknew") makes a random link password and derives the link's
// share key from it (PBKDF2-HMAC-SHA256, 16 random salt bytes, 60,000
// iterations); the service receives both only under the account's public
// key. The reply's cache key and the "50:" password envelope are stored and
// the item is marked linked. Phase 2 repeats "keysneedencbyshare" and
// "keyssetenc": the names and data keys of the linked item and everything
// below it are re-encrypted under the link's share key, until a round comes
// back empty (at most 101 rounds).
//
// The service names the key each item moves to. An item is answered only
// when that key, opened with the private key, is the very key phase 1 of the
// same link derived: another key (a confused or hostile reply) would let its
// holder read the item, so such an item is left out with a line. The derived
// key is kept in memory for the operation only and wiped afterwards; no
// plain password or key reaches a log, the disk or the share-key caches.
#pragma once

#include <apr_pools.h>
#include <cjson/cJSON.h>

#include <cstdint>

#include "keysneedencbyshare_resp.h"
#include "net/net.h"
#include "put/put.h"

#define PUT_PUBLINK_MAX_STEPS 101
#define PUT_PUBLINK_KEYS_REPLY_MAX 2000000

// The share of the link the last phase 1 of this thread made (0: none;
// for tools and tests).
extern thread_local int64_t PUT_LAST_PUBLINK_SHARE;

// The link share key phase 1 derived (base64 text), held by the caller for
// the operation and wiped with put_publink_key_wipe.
struct put_publink_key_t {
  char text[128];
};
void put_publink_key_wipe(put_publink_key_t *key);

// Both phases for the remote item (its id). 0 when the link exists and its
// rounds ended (or were abandoned after 101); 1 when phase 1 failed (nothing
// stored) or a round failed (the link and its record stay).
int put_send_publink_full(put_t *put, const state_info_t *item, int compat, net_progress_fn_t progfunc,
                          void *progdata, apr_pool_t *mp);

// Phase 1: the link, its record and the item's link bit; *shareid is the
// link's share.
int put_send_publink_init(put_t *put, int64_t *shareid, const state_info_t *item, int compat,
                          net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
// The same, handing the derived link share key to the caller (may be null).
int put_send_publink_init_key(put_t *put, int64_t *shareid, const state_info_t *item, int compat,
                              put_publink_key_t *linkkey, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);

// The "linknew" body (null on failure), and with it the derived key.
int put_make_publink_json(put_t *put, cJSON **req, const state_info_t *item, int compat, apr_pool_t *mp);
int put_make_publink_json_key(put_t *put, cJSON **req, const state_info_t *item, int compat,
                              put_publink_key_t *linkkey, apr_pool_t *mp);

// One round of phase 2; *count is the number of items sent (0: nothing was
// left, no "keyssetenc" request). Without the link key (null, or the form
// without it) no key can be checked, so every item is left out.
int put_send_publink_step(put_t *put, int *count, int64_t shareid, net_progress_fn_t progfunc, void *progdata,
                          apr_pool_t *mp);
int put_send_publink_step_key(put_t *put, int *count, int64_t shareid, const put_publink_key_t *linkkey,
                              net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);

// Phase 2 of put_send_publink_full: rounds until one sends nothing, at most
// 101 (then "abandoned step process after 101 calls (not fatal)" and 0).
int put_send_publink_rounds(put_t *put, int64_t shareid, const put_publink_key_t *linkkey,
                            net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);

// The "keyssetenc" body of one round from the raw "keysneedencbyshare" reply
// (for its "sharekeys") and its parsed form; null on failure. A reply
// without "sharekeys" fails; items and data keys whose key id it lacks are
// left out with a line.
int put_make_keyssetenc_json(put_t *put, cJSON **next, const cJSON *raw, const keysneedencbyshare_resp_t *parsed,
                             apr_pool_t *mp);
int put_make_keyssetenc_json_key(put_t *put, cJSON **next, const cJSON *raw, const keysneedencbyshare_resp_t *parsed,
                                 const put_publink_key_t *linkkey, apr_pool_t *mp);

// The public address of the link of the item whose id leads syncid (text
// after the number, such as ",Compat", is ignored) into buf (len bytes): the
// option publinkurl, the link's cache key and, for a link with a password,
// the password (after "/" for a compatible link, in the fragment otherwise).
// Reads the link from STATE. On failure buf is empty.
int put_publink_url(const char *syncid, char *buf, int len);
