// Service API: command URLs, the API call and its reply convention.
#include "net/api.h"

#include <apr_strings.h>

#include <cstdlib>
#include <cstring>

#include "deploy.h"
#include "base/log.h"
#include "base/util_digest.h"
#include "net/proxy.h"

CURL *API_CURL = nullptr;
global_options_t *API_DEFAULTS = nullptr;
apr_thread_mutex_t *API_MUTEX = nullptr;
int32_t API_IS_INIT = 0;

int api_init(global_options_t *defaults, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(API_CURL = curl_easy_init());
  CHECK_PTR(API_DEFAULTS = defaults);
  CHECK_APR(apr_thread_mutex_create(&API_MUTEX, APR_THREAD_MUTEX_DEFAULT, mp));
  API_IS_INIT = 1;
  rv = 0;
exit:
  return rv;
}

const char *api_emergency_base(void) {
  const char *e = getenv("ZELVO_EMERGENCY_URL");
  return e && *e ? e : DEPLOY_EMERGENCY_BASE;
}

// One row of the command table: names that share a base, an extra query and
// time-outs (0 = the option's, negative = that many times the option's).
enum api_base_kind_t { API_OPTION, API_EMERGENCY, API_PKG, API_PKGDIGEST };
struct api_cmd_t {
  const char *names[5];
  api_base_kind_t kind;
  size_t base;  // offset of the base URL option, for API_OPTION
  const char *extra;
  int conn, data;
  const char *sendas;
  int isup;
};

#define API_BASE(f) API_OPTION, offsetof(global_options_t, f)
// Rows are tried in this order; a name without a row takes the task base.
static const api_cmd_t API_CMDS[] = {
    {{"uploadmultichunk", "uploadchunk", "upload", "webupload"}, API_BASE(uploadbaseurl), "&canbackoff=1", 0, -3, nullptr, 0},
    {{"uploadwithput"}, API_BASE(autouploadbaseurl), "&canbackoff=0", 0, 0, nullptr, 0},
    {{"vaultuploadbaseurl", "vaultuploadmultichunk"}, API_BASE(vaultuploadbaseurl), "&isvault=1&canbackoff=1", 0, -3, nullptr, 0},
    {{"emergency-refresh"}, API_EMERGENCY, 0, "", 0, 0, "refresh", 0},
    {{"emergency-getintkey"}, API_EMERGENCY, 0, "", 0, 0, "getintkey", 0},
    {{"debugdump"}, API_BASE(uploadbaseurl), "", 0, 60, nullptr, 0},
    {{"health"}, API_BASE(taskbaseurl), "", 3, 3, nullptr, 0},
    {{"download", "downloadmulti"}, API_BASE(downloadbaseurl), "&canbackoff=1", 0, -3, nullptr, 0},
    {{"sleep"}, API_BASE(taskbaseurl), "&ispollcmd=1", 0, 0, nullptr, 0},
    {{"dirty"}, API_BASE(taskbaseurl), "", 0, 0, nullptr, 0},
    {{"dump"}, API_BASE(taskbaseurl), "&canbackoff=1", 0, 0, nullptr, 0},
    {{"testtask"}, API_BASE(taskbaseurl), "", 2, 2, nullptr, 1},
    {{"testupload"}, API_BASE(uploadbaseurl), "", 2, 2, nullptr, 1},
    {{"testdownload"}, API_BASE(downloadbaseurl), "", 2, 2, nullptr, 1},
    {{"pkgfetch"}, API_PKG, 0, "", 0, 0, nullptr, 0},
    {{"pkgfetchdigest"}, API_PKGDIGEST, 0, "", 0, 0, nullptr, 0},
    {{"linknew"}, API_BASE(taskbaseurl), "", 0, -3, nullptr, 0},
};

static int api_timeout(int row, int option) { return row == 0 ? option : row < 0 ? -row * option : row; }

// The package URL: the one "%s" of pkgfetchurl replaced by the version. The
// option is never a printf format, so a damaged value cannot read the stack;
// a version that could leave the package folder is refused.
static int api_pkg_url(const char **url, const global_options_t *g, const char *suffix, apr_pool_t *mp) {
  const char *fmt = g->pkgfetchurl, *ver = g->latestversion;
  const char *at = strstr(fmt, "%s");
  size_t vlen = strnlen(ver, sizeof g->latestversion);
  if (!at || strchr(at + 2, '%') || memchr(fmt, '%', static_cast<size_t>(at - fmt))) {
    LOG("pkgfetchurl '%s' must hold exactly one %%s and no other %% directive", fmt);
    return 1;
  }
  if (vlen > 63 || strstr(ver, "..") || strspn(ver, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._-") != vlen) {
    LOG("latestversion '%.70s' is not a version name", ver);
    return 1;
  }
  *url = apr_pstrcat(mp, apr_pstrndup(mp, fmt, static_cast<apr_size_t>(at - fmt)), ver, at + 2, suffix, "?command=",
                     nullptr);
  return *url ? 0 : 1;
}

int util_tohex(const char **out, const void *bytes, int len, int prefix, apr_pool_t *mp) {
  int rv = 1;
  char *buf = nullptr, *p = nullptr;
  const unsigned char *b = static_cast<const unsigned char *>(bytes);
  if (len < 0) len = static_cast<int>(strlen(static_cast<const char *>(bytes)));
  CHECK_PTR(buf = static_cast<char *>(apr_palloc(mp, 2 * static_cast<apr_size_t>(len) + 12)));
  p = buf;
  if (prefix >= 1) p += sprintf(p, "%d:", len);
  for (int i = 0; i < len; i++) p += sprintf(p, "%02x", b[i]);
  *p = '\0';
  *out = buf;
  rv = 0;
exit:
  return rv;
}

int util_proxy_url(const char **url, const char *type, const char *host, const char *port, const char *user,
                   const char *pass, const global_options_t *, apr_pool_t *mp) {
  int rv = 1;
  const char *euser = nullptr, *epass = nullptr, *cred = "";
  *url = nullptr;
  if (!type || !*type) return 0;
  if (strcasecmp(type, "auto") == 0) {
    // the proxy that the last system proxy discovery left in the status block
    char cache[1024];
    if (proxy_get_found(cache, sizeof cache) == 0) CHECK_PTR(*url = apr_pstrdup(mp, cache));
    return 0;
  }
  if (user && *user && pass && *pass) {
    CHECK_RC(util_to_urlenc(&euser, user, -1, mp));
    CHECK_RC(util_to_urlenc(&epass, pass, -1, mp));
    CHECK_PTR(cred = apr_pstrcat(mp, euser, ":", epass, "@", nullptr));
  }
  CHECK_PTR(*url = apr_pstrcat(mp, type, "://", cred, host ? host : "", port && *port ? ":" : "",
                               port && *port ? port : "", nullptr));
  rv = 0;
exit:
  if (rv) *url = nullptr;
  return rv;
}

// The system profiler pipe of other platforms has no meaning here, and nothing
// calls this: the system proxy comes from proxy discovery. Always "none".
int util_guess_proxy(const char **proxy, int, int, int, apr_pool_t *) {
  *proxy = nullptr;
  return 2;
}

// A command's URL: the base, extra parameters and time-outs of its API_CMDS
// row (the options' task base URL for a command without one), then the
// account, the engine version and the time-outs as query parameters, and the
// proxy in hex (never on the isup form of the network tests).
int util_api_url(const char **url, const char *name, const global_options_t *g, apr_pool_t *mp) {
  int rv = 1;
  const char *base = g->taskbaseurl, *extra = "", *sendas = name, *proxy = nullptr, *hex = nullptr;
  int conn = g->conntimeout, data = g->datatimeout, isup = 0;
  for (const api_cmd_t &c : API_CMDS) {
    int hit = 0;
    for (const char *n : c.names)
      if (n && strcasecmp(n, name) == 0) hit = 1;
    if (!hit) continue;
    switch (c.kind) {
      case API_OPTION: base = reinterpret_cast<const char *>(g) + c.base; break;
      case API_EMERGENCY: base = api_emergency_base(); break;
      case API_PKG: CHECK_RC(api_pkg_url(&base, g, "", mp)); break;
      case API_PKGDIGEST: CHECK_RC(api_pkg_url(&base, g, ".sha1", mp)); break;
    }
    extra = c.extra;
    conn = api_timeout(c.conn, g->conntimeout);
    data = api_timeout(c.data, g->datatimeout);
    if (c.sendas) sendas = c.sendas;
    isup = c.isup;
    break;
  }
  CHECK_PTR(*url = apr_psprintf(mp, "%s%s%s&userid=%.0f&deviceid=%.0f&engine=%s&devicetypeid=%d&conntimeout=%d&datatimeout=%d",
                                base, sendas, extra, static_cast<double>(g->userid), static_cast<double>(g->deviceid),
                                ZELVO_VERSION, g->devicetypeid, conn, data));
  if (isup) {
    // the host's isup resource: "scheme://host/path?query" -> "scheme://host/isup?query"
    const char *scheme = strstr(*url, "://");
    const char *slash = scheme ? strchr(scheme + 3, '/') : nullptr;
    const char *query = slash ? strchr(slash, '?') : nullptr;
    if (query) {
      CHECK_PTR(*url = apr_psprintf(mp, "%s/isup%s", apr_pstrndup(mp, *url, static_cast<apr_size_t>(slash - *url)), query));
      rv = 0;
      goto exit;
    }
  }
  // a proxy that cannot be expressed leaves the URL without one
  if (util_proxy_url(&proxy, g->proxytype, g->proxyhost, g->proxyport, g->proxyuser, g->proxypass, g, mp) == 0 &&
      proxy && *proxy && util_tohex(&hex, proxy, -1, 0, mp) == 0)
    CHECK_PTR(*url = apr_pstrcat(mp, *url, "&proxy=", hex, nullptr));
  rv = 0;
exit:
  return rv;
}

// A number of the convention as an int: 0 when it is integral and fits,
// else 1 (a cast of 1e300 or -3e9 would be undefined).
static int api_reply_int(const cJSON *item, int *value) {
  double d = item->valuedouble;
  if (!(d >= INT32_MIN && d <= INT32_MAX) || d != static_cast<double>(static_cast<int64_t>(d))) return 1;
  *value = static_cast<int>(d);
  return 0;
}

int api_read_reply(cJSON **out, const char *body, char *errbuf, int32_t errbuflen, const char *what,
                   apr_pool_t *mp) {
  int rv = 1, ok = 0, code = 0;
  cJSON *root = nullptr, *success = nullptr;
  *out = nullptr;
  if (!(root = cJSON_Parse(body))) {
    const char *at = cJSON_GetErrorPtr();
    LOG("parse failed at '%.50s'", at ? at : "");
    goto exit;
  }
  success = cJSON_IsObject(root) ? cJSON_GetObjectItem(root, "success") : nullptr;
  if (success && cJSON_IsNumber(success) && api_reply_int(success, &ok) != 0) {
    LOG("malformed reply from `%s`: success is not an integer", what);
    goto exit;
  }
  if (success && !(cJSON_IsNumber(success) && ok == 1)) {
    cJSON *code_item = cJSON_GetObjectItem(root, "error_code");
    cJSON *errors = cJSON_GetObjectItem(root, "errors");
    if (cJSON_IsNumber(code_item) && api_reply_int(code_item, &code) != 0) {
      LOG("malformed reply from `%s`: error_code is not an integer", what);
      goto exit;
    }
    if (code > 0) {
      log_set_errcode(LOG_ERRCLASS_NET, LOG_ERRSUB_API, code & 0xffffff);
      LOG("got error code %d", code);
    }
    if (errors && errbuf && errbuflen > 0) {
      // too long for the caller's buffer: logged there, the buffer stays empty
      int32_t n = errbuflen;
      if (util_json_to_str(errors, errbuf, &n) != 0) goto exit;
    }
    LOG("`%s` returned %s (success!=1)", what, net_redact_body(body, strlen(body), mp));
    goto exit;
  }
  *out = root;
  root = nullptr;
  rv = 0;
exit:
  cJSON_Delete(root);
  return rv;
}

int util_callapi_data(CURL *curl, apr_thread_mutex_t *mtx, const char *url, const char *data, int32_t datalen,
                      cJSON **out, int32_t maxread, char *errbuf, int32_t errbuflen, net_progress_fn_t progfunc,
                      void *progdata, apr_pool_t *mp) {
  return util_callapi_data_w_flags(curl, mtx, url, data, datalen, out, maxread, errbuf, errbuflen, 0, progfunc,
                                   progdata, mp);
}

int util_callapi_data_w_flags(CURL *curl, apr_thread_mutex_t *mtx, const char *url, const char *data,
                              int32_t datalen, cJSON **out, int32_t maxread, char *errbuf, int32_t errbuflen,
                              int32_t flags, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  int rv = 1, netfail = 0, st = 0;
  CURL *tmp = nullptr;
  char *buf = nullptr;
  int32_t len = maxread > 0 ? maxread + 1 : 8192;
  cJSON *root = nullptr;
  if (out) *out = nullptr;
  if (errbuf && errbuflen) errbuf[0] = '\0';
  if (!curl) CHECK_PTR(curl = tmp = curl_easy_init());
  CHECK_PTR(buf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(len))));
  if (mtx) apr_thread_mutex_lock(mtx);
  st = net_post_w_flags(curl, url, data, datalen, buf, &len, flags, progfunc, progdata, mp);
  if (mtx) apr_thread_mutex_unlock(mtx);
  if (st != 0) {
    LOG("net_post to `%s` failed (%d)", net_strip_proxy(url, mp), st);
    netfail = 1;
    goto exit;
  }
  CHECK_RC(api_read_reply(&root, buf, errbuf, errbuflen, net_strip_proxy(url, mp), mp));
  if (out) {
    *out = root;
    root = nullptr;
  }
  rv = 0;
exit:
  cJSON_Delete(root);
  if (tmp) curl_easy_cleanup(tmp);
  if (rv && netfail && errbuf && errbuflen > 20) apr_cpystrn(errbuf, "networkfail", static_cast<apr_size_t>(errbuflen));
  return rv;
}

int util_json_to_str(const cJSON *node, char *dst, int32_t *len) {
  char *text = cJSON_PrintUnformatted(node);
  size_t need = text ? strlen(text) + 1 : 0;
  int rv = 1;
  // a node that cannot be printed fails like one that does not fit
  if (!text || need > static_cast<size_t>(*len > 0 ? *len : 0)) {
    LOG("buf too small, want %d got %d", static_cast<int>(need), *len);
    *len = 0;
  } else {
    memcpy(dst, text, need);
    *len = static_cast<int32_t>(need - 1);
    rv = 0;
  }
  if (text) cJSON_free(text);
  return rv;
}

int util_callapi_json(CURL *curl, apr_thread_mutex_t *mtx, const char *url, const cJSON *in, cJSON **out,
                      int32_t maxread, char *errbuf, int32_t errbuflen, net_progress_fn_t progfunc, void *progdata,
                      apr_pool_t *mp) {
  int rv = 1;
  char *text = nullptr;
  if (out) *out = nullptr;
  CHECK_PTR(text = cJSON_PrintUnformatted(in));
  CHECK_RC(util_callapi_data(curl, mtx, url, text, static_cast<int32_t>(strlen(text)), out, maxread, errbuf, errbuflen,
                             progfunc, progdata, mp));
  rv = 0;
exit:
  if (text) cJSON_free(text);
  return rv;
}

int api_call(const char *cmdname, cJSON **out, cJSON *in, int32_t bufsize, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  cJSON *own = nullptr;
  const char *url = nullptr;
  char *errors = nullptr;
  if (!API_IS_INIT) {
    LOG("API has not been initialized");
    return 1;
  }
  if (bufsize == 0) bufsize = 4194304;
  *out = nullptr;
  if (!in) CHECK_PTR(in = own = cJSON_CreateObject());
  // added through cJSON, so the signature is escaped like any other string
  CHECK_RC(opt_copy_keys(&keys, API_DEFAULTS));
  CHECK_PTR(cJSON_AddStringToObject(in, "device_sig_b64", keys.devicesig));
  CHECK_RC(util_api_url(&url, cmdname, API_DEFAULTS, mp));
  CHECK_PTR(errors = static_cast<char *>(apr_palloc(mp, 8192)));
  CHECK_RC(util_callapi_json(API_CURL, API_MUTEX, url, in, out, bufsize, errors, 8192, nullptr, nullptr, mp));
  rv = 0;
exit:
  cJSON_Delete(own);
  if (rv && *out) {
    cJSON_Delete(*out);
    *out = nullptr;
  }
  return rv;
}
