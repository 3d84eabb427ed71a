// Service API: command URLs, the API call and its reply convention.
#include "net/api.h"

#include <apr_strings.h>

#include <cstdlib>
#include <cstring>

#include "deploy.h"
#include "base/log.h"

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
struct api_cmd_t {
  const char *names[5];
  size_t base;  // offset of the base URL option; SIZE_MAX = emergency endpoint
  const char *extra;
  int conn, data;
  const char *sendas;
};

#define API_BASE(f) offsetof(global_options_t, f)
#define API_EMERGENCY SIZE_MAX
static const api_cmd_t API_CMDS[] = {
    {{"uploadmultichunk", "uploadchunk", "upload", "webupload"}, API_BASE(uploadbaseurl), "&canbackoff=1", 0, -3, nullptr},
    {{"uploadwithput"}, API_BASE(autouploadbaseurl), "&canbackoff=0", 0, 0, nullptr},
    {{"vaultuploadbaseurl", "vaultuploadmultichunk"}, API_BASE(vaultuploadbaseurl), "&isvault=1&canbackoff=1", 0, -3, nullptr},
    {{"emergency-refresh"}, API_EMERGENCY, "", 0, 0, "refresh"},
    {{"emergency-getintkey"}, API_EMERGENCY, "", 0, 0, "getintkey"},
    {{"debugdump"}, API_BASE(uploadbaseurl), "", 0, 60, nullptr},
    {{"health"}, API_BASE(taskbaseurl), "", 3, 3, nullptr},
    {{"download", "downloadmulti"}, API_BASE(downloadbaseurl), "&canbackoff=1", 0, -3, nullptr},
    {{"sleep"}, API_BASE(taskbaseurl), "&ispollcmd=1", 0, 0, nullptr},
    {{"dirty"}, API_BASE(taskbaseurl), "", 0, 0, nullptr},
    {{"dump"}, API_BASE(taskbaseurl), "&canbackoff=1", 0, 0, nullptr},
    {{"linknew"}, API_BASE(taskbaseurl), "", 0, -3, nullptr},
};

static int api_timeout(int row, int option) { return row == 0 ? option : row < 0 ? -row * option : row; }

// A JSON command's URL: the base, extra parameters and time-outs of its
// API_CMDS row (the options' task base URL for a command without one), then
// the account, the engine version and the time-outs as query parameters.
int util_api_url(const char **url, const char *name, const global_options_t *g, apr_pool_t *mp) {
  int rv = 1;
  const char *base = g->taskbaseurl, *extra = "", *sendas = name;
  int conn = g->conntimeout, data = g->datatimeout;
  for (const api_cmd_t &c : API_CMDS) {
    int hit = 0;
    for (const char *n : c.names)
      if (n && strcasecmp(n, name) == 0) hit = 1;
    if (!hit) continue;
    base = c.base == API_EMERGENCY ? api_emergency_base() : reinterpret_cast<const char *>(g) + c.base;
    extra = c.extra;
    conn = api_timeout(c.conn, g->conntimeout);
    data = api_timeout(c.data, g->datatimeout);
    if (c.sendas) sendas = c.sendas;
    break;
  }
  CHECK_PTR(*url = apr_psprintf(mp, "%s%s%s&userid=%.0f&deviceid=%.0f&engine=%s&devicetypeid=%d&conntimeout=%d&datatimeout=%d",
                                base, sendas, extra, static_cast<double>(g->userid), static_cast<double>(g->deviceid),
                                ZELVO_VERSION, g->devicetypeid, conn, data));
  rv = 0;
exit:
  return rv;
}

int util_callapi_data(CURL *curl, apr_thread_mutex_t *mtx, const char *url, const char *data, int32_t datalen,
                      cJSON **out, int32_t maxread, char *errbuf, int32_t errbuflen, net_progress_fn_t progfunc,
                      void *progdata, apr_pool_t *mp) {
  int rv = 1, netfail = 0, st = 0;
  CURL *tmp = nullptr;
  char *buf = nullptr;
  int32_t len = maxread > 0 ? maxread + 1 : 8192;
  cJSON *root = nullptr, *success = nullptr;
  if (out) *out = nullptr;
  if (errbuf && errbuflen) errbuf[0] = '\0';
  if (!curl) CHECK_PTR(curl = tmp = curl_easy_init());
  CHECK_PTR(buf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(len))));
  if (mtx) apr_thread_mutex_lock(mtx);
  st = net_post(curl, url, data, datalen, buf, &len, progfunc, progdata, mp);
  if (mtx) apr_thread_mutex_unlock(mtx);
  if (st != 0) {
    LOG("net_post to %s failed (%d)", url, st);
    netfail = 1;
    goto exit;
  }
  if (!(root = cJSON_Parse(buf))) {
    const char *at = cJSON_GetErrorPtr();
    LOG("parse failed at '%.50s'", at ? at : "");
    goto exit;
  }
  success = cJSON_IsObject(root) ? cJSON_GetObjectItem(root, "success") : nullptr;
  if (success && !(cJSON_IsNumber(success) && static_cast<int>(success->valuedouble) == 1)) {
    cJSON *code = cJSON_GetObjectItem(root, "error_code");
    cJSON *errors = cJSON_GetObjectItem(root, "errors");
    if (cJSON_IsNumber(code) && static_cast<int>(code->valuedouble) > 0) {
      log_set_errcode(LOG_ERRCLASS_NET, LOG_ERRSUB_API, static_cast<int>(code->valuedouble) & 0xffffff);
      LOG("got error code %d", static_cast<int>(code->valuedouble));
    }
    if (errors && errbuf && errbuflen > 0) {
      char *text = cJSON_PrintUnformatted(errors);
      if (text && static_cast<int32_t>(strlen(text)) < errbuflen) {
        memcpy(errbuf, text, strlen(text) + 1);
      } else {
        LOG("buf too small, want %d got %d", text ? static_cast<int>(strlen(text) + 1) : 0, errbuflen);
        cJSON_free(text);
        goto exit;
      }
      cJSON_free(text);
    }
    LOG("%s returned %s (success!=1)", url, buf);
    goto exit;
  }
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
