// Ranged fetches of blobs: net_append_to_file and the ranged-fetch filter.
#include "net/net_fetch.h"

#include <apr_strings.h>

#include <cstring>

#include "base/log.h"

// The file's size after what was buffered reached it.
static int net_file_size(apr_file_t *f, apr_off_t *size) {
  int rv = 1;
  apr_finfo_t fi;
  CHECK_APR(apr_file_flush(f));
  CHECK_APR(apr_file_info_get(&fi, APR_FINFO_SIZE, f));
  *size = fi.size;
  rv = 0;
exit:
  return rv;
}

// Cuts the file to newsize; the two log lines say by how much in packets.
static int net_file_cut(apr_file_t *f, apr_off_t oldsize, apr_off_t newsize) {
  int rv = 1;
  // This only logs; the cut still goes ahead. With NET_APPEND_NOCUT a file of 200000 bytes is cut
  // back to 200000 after a failed attempt, which is 68928 past a packet boundary.
  if (newsize % NET_FETCH_PACKET != 0) LOG("FILE NOT MULTIPLE OF 128K");
  CHECK_APR(apr_file_flush(f));
  // apr_file_trunc also moves the file pointer to newsize, so the next write continues at the cut.
  CHECK_APR(apr_file_trunc(f, newsize));
  LOG("truncated %d bytes, 128K chunks: old=%f new=%f", static_cast<int>(oldsize - newsize),
      static_cast<double>(oldsize) / NET_FETCH_PACKET, static_cast<double>(newsize) / NET_FETCH_PACKET);
  rv = 0;
exit:
  return rv;
}

// libcurl takes a return value other than size * count as a write error and ends the transfer, so
// a failed write becomes a failed attempt.
size_t writefile_callback(char *data, size_t size, size_t count, void *p) {
  net_filesink_t *sink = static_cast<net_filesink_t *>(p);
  apr_size_t want = size * count, got = want;
  apr_status_t st = apr_file_write_full(sink->f, data, want, &got);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "(%s) failed", "apr_file_write_full(sink->f, data, want, &got)");
    return static_cast<size_t>(-1);
  }
  if (got != want) {
    LOG("want=%d got=%d", static_cast<int>(want), static_cast<int>(got));
    return static_cast<size_t>(-1);
  }
  // A block written only in part is not counted, so the cleanup after a failure goes by the file's
  // size and not by growth.
  sink->growth += got;
  return got;
}

int net_append_to_file(CURL *curl, const global_options_t *defaults, const char *urlpattern, apr_file_t *f,
                       net_progress_fn_t progfunc, void *progdata, uint64_t *growth, apr_pool_t *mp) {
  return net_append_to_file_w_flags(curl, defaults, urlpattern, f, 0, progfunc, progdata, growth, mp);
}

int net_append_to_file_w_flags(CURL *curl, const global_options_t *, const char *urlpattern, apr_file_t *f,
                               int32_t flags, net_progress_fn_t progfunc, void *progdata, uint64_t *growth,
                               apr_pool_t *mp) {
  // rv stays 2 through preparation, file errors and a cancel; only the code after the loop turns
  // it into 0 or 1.
  int rv = 2, res = 1;
  const char *urls[NET_MAX_ALTERNATIVES + 1];
  const char *proxy = nullptr;
  int32_t conntimeout = 0, datatimeout = 0, ispoll = 0;
  char errtext[CURL_ERROR_SIZE + 1];
  net_filesink_t sink = {f, 0};
  net_timeout_ctx_t t;
  *growth = 0;

  CHECK_PTR(curl);
  CHECK_RC(net_parse_url(urls, &conntimeout, &datatimeout, &ispoll, &proxy, urlpattern, mp));
  if (!urls[0]) {
    LOG("no alternative in `%s`", net_strip_proxy(urlpattern, mp));
    goto exit;
  }
  for (int i = 0; urls[i]; i++) {
    apr_off_t before = 0, after = 0;
    LOG_IF(VERBOSE_NET, "fetching data from `%s` into file", net_strip_proxy(urls[i], mp));
    // Each alternative gets a fresh handle state and its own watchdog, as
    // every other request of the transport: a host that let the watchdog
    // fire must not fail the next one before it sent a byte.
    CHECK_RC(net_curl_init(curl, progfunc, progdata, conntimeout, datatimeout, &t, 0, mp));
    CHECK_RC(net_set_limits(curl, &t, urls[i], 0));
    // Emptied for each alternative, so that the failure line below does not repeat an earlier
    // host's message.
    errtext[0] = '\0';
    CHECK_RC(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errtext));
    CHECK_RC(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writefile_callback));
    CHECK_RC(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink));
    CHECK_RC(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
    // Third-party certificates add the system store; verification stays on.
    if (net_ignore_ssl_check()) CHECK_RC(curl_easy_setopt(curl, CURLOPT_CAPATH, NET_SYSTEM_CAPATH));
    CHECK_RC(net_set_url(curl, urls[i], mp));
    if (proxy) CHECK_RC(curl_easy_setopt(curl, CURLOPT_PROXY, proxy));
    sink.growth = 0;

    CHECK_RC(net_file_size(f, &before));
    // A file of 300000 bytes loses 37856 and continues at 262144. The range in the URL is not
    // adjusted, so a caller must build its offset from the length rounded down.
    if (!(flags & NET_APPEND_NOCUT) && before % NET_FETCH_PACKET != 0) {
      apr_off_t cut = before - before % NET_FETCH_PACKET;
      CHECK_RC(net_file_cut(f, before, cut));
      before = cut;
    }
    net_curl_perform(curl, &res, &t, progfunc, progdata, mp);
    net_update_alarm(urlpattern, res);
    if (res == CURLE_OK) break;

    // Whatever the failed attempt appended goes again: the file only grows
    // by whole replies.
    CHECK_RC(net_file_size(f, &after));
    if (after != before) CHECK_RC(net_file_cut(f, after, before));
    // Without this reset a run in which every alternative failed would report bytes already cut
    // off as growth and return 0.
    sink.growth = 0;
    // Tested after the cut, so a cancelled attempt leaves none of its bytes in the file; rv is
    // still 2 and *growth still 0.
    if (res == CURLE_ABORTED_BY_CALLBACK) {
      LOG("download from `%s` aborted by callback", net_strip_proxy(urls[i], mp));
      goto exit;
    }
    LOG("curl `%s` failed %s, %s", net_strip_proxy(urls[i], mp), errtext[0] ? errtext : curl_easy_strerror(static_cast<CURLcode>(res)),
        urls[i + 1] ? "will retry" : "final attempt");
  }
  CHECK_APR(apr_file_flush(f));
  *growth = sink.growth;
  rv = sink.growth > 0 ? 0 : 1;
exit:
  // The buffer lives on this stack: the handle must not keep it.
  if (curl) curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char *>(nullptr));
  return rv;
}

// ---------------------------------------------------------------------------
// The ranged-fetch filter

int net_fetch_ctx_init(net_fetch_ctx_t **ctx, CURL *curl, apr_thread_mutex_t *mtx, const char *url, int64_t offset,
                       int64_t end, int32_t stepsize, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1;
  net_fetch_ctx_t *c = nullptr;
  int64_t step = stepsize > 0 ? stepsize : NET_FETCH_DEFAULT_STEP;
  CHECK_PTR(c = static_cast<net_fetch_ctx_t *>(apr_pcalloc(mp, sizeof(net_fetch_ctx_t))));
  c->curl = curl;
  c->mtx = mtx;
  c->offset = offset;
  c->end = end;
  c->progfunc = progfunc;
  c->progdata = progdata;
  // Keeps the buffer small for a small blob: stepsize 0 with end 100000 gives 262144, then 100000,
  // and a buffer of 100001. An end of 0 gives a step of 1.
  if (end < step) step = end;
  if (step < 1) step = 1;
  c->stepsize = static_cast<int32_t>(step);
  // The extra byte is for the NUL that net_post puts after the reply; a full step would not fit
  // without it.
  c->bufsize = c->stepsize + 1;
  CHECK_PTR(c->buf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(c->bufsize))));
  if (!url) {
    LOG("url is null");
    goto exit;
  }
  // Each request appends its own offset and length. The search matches anywhere in the URL, also
  // at the end of a longer parameter name.
  if (strstr(url, "length=")) {
    LOG("url `%s` contains a length parameter", url);
    goto exit;
  }
  if (strstr(url, "offset=")) {
    LOG("url `%s` contains an offset parameter", url);
    goto exit;
  }
  c->url = url;
  // For "a?command=x" at offset 262144 and length 1000 the request becomes
  // "a?command=x&offset=262144&length=1000".
  CHECK_PTR(c->urlfmt = apr_pstrcat(mp, url, strchr(url, '?') ? "" : "?", "&offset=%.0f&length=%d", nullptr));
  *ctx = c;
  rv = 0;
exit:
  return rv;
}

int32_t net_fetch_filter_start(void *vctx, apr_pool_t *) {
  int rv = 1;
  net_fetch_ctx_t *c = static_cast<net_fetch_ctx_t *>(vctx);
  // Only a handle made here is marked as owned; the end and abort functions leave a caller's
  // handle open.
  if (!c->curl) {
    CHECK_PTR(c->curl = curl_easy_init());
    c->owned = 1;
  }
  rv = 0;
exit:
  return rv;
}

// Hands on what the last step left, as much as there is room for.
static void net_fetch_hand_on(net_fetch_ctx_t *c, int32_t *il, char *out, int32_t *ol) {
  int32_t n = c->avail < *ol ? c->avail : *ol;
  memcpy(out, c->buf + c->readpos, static_cast<size_t>(n));
  c->readpos += n;
  c->avail -= n;
  *ol = n;
  *il = 0;
}

int32_t net_fetch_filter(const char *, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *mp) {
  int rv = 1;
  net_fetch_ctx_t *c = static_cast<net_fetch_ctx_t *>(vctx);
  // buf is refilled only once it is empty, since a new reply overwrites it from the start. With no
  // output room and bytes still to ask for, the call returns without a request.
  if (c->avail > 0 || (*ol <= 0 && c->offset < c->end)) {
    net_fetch_hand_on(c, il, out, ol);
    return 0;
  }
  if (c->offset < c->end) {
    int64_t left = c->end - c->offset;
    // With 600000 bytes wanted and a step of 262144, full replies lead to requests for 262144,
    // 262144 and 75712 bytes.
    int32_t len = left < c->stepsize ? static_cast<int32_t>(left) : c->stepsize;
    int32_t got = c->bufsize;
    int res = 0;
    const char *url = nullptr;
    apr_status_t st = APR_SUCCESS;
    CHECK_PTR(url = apr_psprintf(mp, c->urlfmt, static_cast<double>(c->offset), len));
    if (c->mtx && (st = apr_thread_mutex_lock(c->mtx)) != APR_SUCCESS) {
      LOG_APR(st, "(%s) failed", "apr_thread_mutex_lock(c->mtx)");
      goto exit;
    }
    // Length 0 makes this a GET. got goes in as the buffer's size and comes back as the reply's
    // length.
    res = net_post(c->curl, url, "", 0, c->buf, &got, c->progfunc, c->progdata, mp);
    // Unlocked before res is looked at, so a failed request does not leave the mutex held.
    if (c->mtx && (st = apr_thread_mutex_unlock(c->mtx)) != APR_SUCCESS) {
      LOG_APR(st, "(%s) failed", "apr_thread_mutex_unlock(c->mtx)");
      goto exit;
    }
    if (res != 0) {
      LOG("fetch from `%s` failed", net_strip_proxy(url, mp));
      goto exit;
    }
    // The service never answers a range inside the blob with nothing; asking
    // again would ask for the same range for ever.
    if (got < 1) {
      LOG("empty reply from `%s` at %.0f of %.0f", net_strip_proxy(url, mp), static_cast<double>(c->offset),
          static_cast<double>(c->end));
      goto exit;
    }
    // Moves on by what came, not by what was asked: if 100000 of 262144 bytes arrive, the next
    // request starts 100000 further on.
    c->offset += got;
    c->avail = got;
    c->readpos = 0;
    net_fetch_hand_on(c, il, out, ol);
    return 0;
  }
  *ol = 0;
  rv = 0;
exit:
  return rv;
}

int32_t net_fetch_filter_end(char *, int32_t *ol, void *vctx, apr_pool_t *) {
  net_fetch_ctx_t *c = static_cast<net_fetch_ctx_t *>(vctx);
  *ol = 0;
  // Clearing curl and owned makes a repeated call, or a later abort, find nothing to free.
  if (c->owned && c->curl) {
    curl_easy_cleanup(c->curl);
    c->curl = nullptr;
    c->owned = 0;
  }
  return 0;
}

int32_t net_fetch_filter_abort(void *vctx, apr_pool_t *) {
  net_fetch_ctx_t *c = static_cast<net_fetch_ctx_t *>(vctx);
  if (c->owned && c->curl) {
    curl_easy_cleanup(c->curl);
    c->curl = nullptr;
    c->owned = 0;
  }
  return 0;
}
