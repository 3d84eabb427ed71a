// The answers to the service's share re-encryption work, built from one put
// reply page and sent with the next request of the same round trip.
//
// Dirty-in: items whose names are held under a share key move under the meta
// key (with a conflict suffix when the service asks for one). Their names are
// remote names: one that is empty, "." or "..", or holds "/" or NUL, before or
// after its suffix, is left out of the answer with a line, and the service
// keeps that item hidden; the rest of the batch is answered.
//
// Dirty-out: names ("encnameshare") and data keys ("encdatakey") held under
// the meta key or older share keys are encrypted under a share's key. Actions
// are compared without regard to case and echoed as received; an unknown one
// keeps its four members and is logged.
//
// Any failed decryption, encryption, share-key lookup or conflict name fails
// the whole answer: nothing partial is sent, the round trip fails, and the
// service offers the work again later. Plain names, keys and share keys never
// reach a log.
#pragma once

#include <apr_pools.h>

#include "put/put.h"
#include "put/put_reply.h"
#include "put_resp.h"

// The dirty-in answer of the page as compact JSON in mp: {"share_id",
// "batch_hist_id","list"}, zeros and an empty list when the page has no
// batch. 0, or 1 after a logged failure with *dirtyinresp unchanged.
int put_process_dirtyin(put_t *put, const char **dirtyinresp, const put_resp_t *putresp,
                        put_sharekey_cache_t *cache, apr_pool_t *mp);
// The dirty-out answer of the page: one object per request, in order; []
// when the page has none. 0 / 1 likewise.
int put_process_dirtyout(put_t *put, const char **dirtyoutresp, const put_resp_t *putresp,
                         put_sharekey_cache_t *cache, apr_pool_t *mp);
