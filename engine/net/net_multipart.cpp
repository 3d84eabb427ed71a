// Multipart form uploads over libcurl's MIME interface: the chunk requests of
// blob uploads and the debug report.
#include "net/net_multipart.h"

#include <apr_strings.h>

#include <cstring>

#include "base/log.h"
#include "status/throttle.h"

// Recognises an inline entry by its fixed head: the prefix, NET_INLINE_DIGITS decimal digits and a
// colon. Any mismatch returns 0 with *len untouched, and the sender then takes the entry for a
// file path.
int net_inline_length(const char *entry, int64_t *len) {
  if (strncmp(entry, NET_INLINE_PREFIX, NET_INLINE_PREFIX_LEN) != 0) return 0;
  int64_t n = 0;
  for (int i = 0; i < NET_INLINE_DIGITS; i++) {
    char c = entry[NET_INLINE_PREFIX_LEN + i];
    // The string's closing NUL fails this test too, so a short path is not read past its end.
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  if (entry[NET_INLINE_PREFIX_LEN + NET_INLINE_DIGITS] != ':') return 0;
  *len = n;
  return 1;
}

// The reader of one inline part: libcurl pulls the bytes straight from the
// caller's buffer (curl_mime_data would copy every chunk first).
struct net_inline_src_t {
  const char *data;
  int64_t len;
  // Bytes already handed to libcurl, between 0 and len.
  int64_t pos;
};

// A part of 40000 bytes read with room for 16384 goes out as 16384, 16384 and 7232; a further call
// returns 0, which libcurl takes as the end.
static size_t net_inline_read(char *buf, size_t size, size_t count, void *arg) {
  net_inline_src_t *s = static_cast<net_inline_src_t *>(arg);
  int64_t room = static_cast<int64_t>(size * count), left = s->len - s->pos;
  int64_t n = left < room ? left : room;
  if (n > 0) memcpy(buf, s->data + s->pos, static_cast<size_t>(n));
  s->pos += n;
  return static_cast<size_t>(n);
}

// libcurl calls this to rewind a part when it has to send the body again, for instance after some
// redirects. An offset equal to len is allowed; a refused request leaves pos unchanged.
static int net_inline_seek(void *arg, curl_off_t offset, int origin) {
  net_inline_src_t *s = static_cast<net_inline_src_t *>(arg);
  if (origin != SEEK_SET || offset < 0 || offset > s->len) return CURL_SEEKFUNC_CANTSEEK;
  s->pos = offset;
  return CURL_SEEKFUNC_OK;
}

#define MP_SETOPT(curl, opt, val) CHECK_RC(curl_easy_setopt(curl, opt, val))

int net_send_files_wo_failover(CURL *curl, const global_options_t *defaults, const char *url,
                               const char *proxyserver, const char *const *files, const char *in,
                               int32_t conntimeout, int32_t datatimeout, char *out, int32_t *outlen,
                               net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1, res = 0, nfiles = 0;
  int64_t inlinebytes = 0;
  struct curl_slist *headers = nullptr, *h = nullptr;
  curl_mime *form = nullptr;
  curl_mimepart *part = nullptr;
  const char *logurl = nullptr;
  net_timeout_ctx_t t;
  net_writemem_t sink;

  CHECK_PTR(logurl = net_strip_proxy(url, mp));
  // At least one byte is needed for the closing NUL; the sink's capacity below is *outlen - 1.
  if (*outlen < 1) {
    LOG("reply buffer of %d bytes for `%s`", *outlen, logurl);
    goto exit;
  }
  // "Expect:" with no value removes the header libcurl adds to large posts:
  // the round trip it costs buys nothing with this service.
  CHECK_PTR(h = curl_slist_append(headers, "Expect:"));
  // curl_slist_append returns null on failure and leaves the old list alive, so headers takes the
  // new head only after the check and the exit path can still free the list.
  headers = h;
  CHECK_PTR(h = curl_slist_append(headers, net_progress_header(mp)));
  headers = h;
  // Resets the handle, so the options of this upload have to be set after it.
  CHECK_RC(net_curl_init(curl, progfunc, progdata, conntimeout, datatimeout, &t, 0, mp));
  CHECK_RC(net_set_limits(curl, &t, url, 0));
  MP_SETOPT(curl, CURLOPT_HTTPHEADER, headers);
  sink.buf = out;
  sink.used = 0;
  sink.capacity = *outlen - 1;
  MP_SETOPT(curl, CURLOPT_WRITEFUNCTION, writemem_callback);
  MP_SETOPT(curl, CURLOPT_WRITEDATA, &sink);
  MP_SETOPT(curl, CURLOPT_MAX_SEND_SPEED_LARGE,
            static_cast<curl_off_t>(status_curl_speed_cap(defaults ? defaults->uploadspeedkbps : 0)));
  MP_SETOPT(curl, CURLOPT_MAX_RECV_SPEED_LARGE,
            static_cast<curl_off_t>(status_curl_speed_cap(defaults ? defaults->downloadspeedkbps : 0)));
  CHECK_RC(net_set_url(curl, url, mp));
  if (proxyserver) MP_SETOPT(curl, CURLOPT_PROXY, net_curl_proxy(proxyserver, mp));

  CHECK_PTR(form = curl_mime_init(curl));
  for (nfiles = 0; files && files[nfiles]; nfiles++) {
    const char *entry = files[nfiles];
    int64_t len = 0;
    CHECK_PTR(part = curl_mime_addpart(form));
    CHECK_RC(curl_mime_name(part, apr_psprintf(mp, "payload%d", nfiles)));
    int isinline = net_inline_length(entry, &len);
    if (isinline) {
      net_inline_src_t *src = static_cast<net_inline_src_t *>(apr_pcalloc(mp, sizeof(net_inline_src_t)));
      src->data = entry + NET_INLINE_HEAD_LEN;
      src->len = len;
      // The length given here lets libcurl work out the body's size in advance. There is no free
      // callback because src is pool memory; it and the caller's entry must last until the
      // transfer ends.
      CHECK_RC(curl_mime_data_cb(part, static_cast<curl_off_t>(len), net_inline_read, net_inline_seek, nullptr, src));
      inlinebytes += len;
    } else {
      CHECK_RC(curl_mime_filedata(part, entry));
    }
    // After the data: curl_mime_filedata names the part after the file.
    CHECK_RC(curl_mime_filename(part, apr_psprintf(mp, "payload%d.data", nfiles)));
    // An inline entry is logged by its head only.
    LOG_IF(VERBOSE_BODIES, "attaching %s to send to %s",
           isinline ? apr_pstrndup(mp, entry, NET_INLINE_HEAD_LEN - 1) : entry, logurl);
  }
  CHECK_PTR(part = curl_mime_addpart(form));
  CHECK_RC(curl_mime_name(part, "json"));
  // libcurl copies this text up to its NUL, unlike the inline parts.
  CHECK_RC(curl_mime_data(part, in, CURL_ZERO_TERMINATED));
  MP_SETOPT(curl, CURLOPT_MIMEPOST, form);
  // Third-party certificates: the system store joins the bundle; the checks
  // themselves stay on.
  if (net_ignore_ssl_check()) MP_SETOPT(curl, CURLOPT_CAPATH, NET_SYSTEM_CAPATH);

  // The byte total covers inline parts only; files sent by path raise the file count but not the
  // total.
  LOG_IF(VERBOSE_NET, "sending %d files %lld bytes to `%s`", nfiles, static_cast<long long>(inlinebytes), logurl);
  LOG_IF(VERBOSE_BODIES, "json %s", net_redact_body(in, strlen(in), mp));
  net_curl_perform(curl, &res, &t, progfunc, progdata, mp);
  if (res != 0) {
    LOG("%s failed (0x%x)", "net_curl_perform(curl, &res, &t, progfunc, progdata, mp)", res);
    // A 2 makes net_send_files stop, while other libcurl results become 1 and let it try the next
    // alternative. *outlen is unchanged after a failure, so that attempt has the whole buffer
    // again.
    rv = res == CURLE_ABORTED_BY_CALLBACK ? 2 : 1;
    goto exit;
  }
  LOG_IF(VERBOSE_NET, "got %d bytes from `%s`", sink.used, logurl);
  LOG_IF(VERBOSE_BODIES, "%s", net_redact_body(out, static_cast<size_t>(sink.used), mp));
  *outlen = sink.used;
  rv = 0;
exit:
  // The handle must not keep pointing at the form it outlives.
  if (form) curl_easy_setopt(curl, CURLOPT_MIMEPOST, static_cast<curl_mime *>(nullptr));
  curl_mime_free(form);
  // The handle keeps only a pointer to the list, so it is detached before the list is freed.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist *>(nullptr));
  curl_slist_free_all(headers);
  return rv;
}

int net_send_files(CURL *curl, const global_options_t *defaults, const char *urlpattern, const char *const *files,
                   const char *in, char *out, int32_t *outlen, net_progress_fn_t progfunc, void *progdata,
                   apr_pool_t *mp) {
  const char *urls[NET_MAX_ALTERNATIVES + 1];
  const char *proxy = nullptr;
  int32_t conntimeout = 0, datatimeout = 0;
  int res = 1;
  CURL *tmp = nullptr;
  if (net_parse_url(urls, &conntimeout, &datatimeout, nullptr, &proxy, urlpattern, mp) != 0) {
    LOG("%s failed (0x%x)", "net_parse_url(urls, &conntimeout, &datatimeout, nullptr, &proxy, urlpattern, mp)", 1);
    return 1;
  }
  // One temporary handle serves all alternatives and is freed at the end; a caller's handle stays
  // open.
  if (!curl && !(curl = tmp = curl_easy_init())) {
    LOG("%s returned NULL", "curl_easy_init()");
    return 1;
  }
  for (int i = 0; urls[i]; i++) {
    res = net_send_files_wo_failover(curl, defaults, urls[i], proxy, files, in, conntimeout, datatimeout, out,
                                     outlen, progfunc, progdata, mp);
    if (res == 0 || res == 2) break;
  }
  // The counter is updated once per upload, not per alternative. A cancel is passed as 0, so it
  // does not count as a failure.
  net_update_alarm(urlpattern, res == 2 ? 0 : res);
  if (res == 1) LOG("upload to `%s` failed", net_strip_proxy(urlpattern, mp));
  if (tmp) curl_easy_cleanup(tmp);
  return res;
}
