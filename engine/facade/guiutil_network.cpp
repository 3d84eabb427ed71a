// The network settings of the facade: the system proxy guess, the stored
// proxy settings, the certificate switch, and the connection test against
// the service's task, upload and download hosts that the first-run setup
// and the refresh helper ask before anything else.
#include <apr_strings.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/opt_record.h"
#include "facade/guiutil.h"
#include "facade/own_pool.h"
#include "net/api.h"
#include "net/net.h"
#include "net/proxy.h"

CURL *SAVEDCURL = nullptr;
CURL *(*GUIUTIL_CURL_INIT)(void) = curl_easy_init;

// Guards SAVEDCURL: one network test uses the kept connection at a time; a
// second one meanwhile gets a fresh handle instead of sharing it.
static std::mutex SAVEDCURL_MUTEX;

namespace {

// The handle of one network test: the kept one (its lock held) or a fresh
// one of its own.
struct test_handle {
  CURL *curl = nullptr;
  bool cached = false;
  ~test_handle() {
    if (cached)
      SAVEDCURL_MUTEX.unlock();
    else if (curl)
      curl_easy_cleanup(curl);
  }
  // After a failed test the kept connection goes: the next cached test
  // starts on a new one.
  void discard_kept() {
    if (!cached || !SAVEDCURL) return;
    curl_easy_cleanup(SAVEDCURL);
    SAVEDCURL = nullptr;
    curl = nullptr;
  }
};

}  // namespace

static CURL *guiutil_new_handle(apr_pool_t *mp) {
  CURL *curl = GUIUTIL_CURL_INIT();
  if (!curl) {
    LOG("curl_easy_init returned NULL");
    return nullptr;
  }
  if (net_set_dns(curl, mp) != 0) {
    LOG("net_set_dns(curl, mp) failed");
    curl_easy_cleanup(curl);
    return nullptr;
  }
  return curl;
}

static int guiutil_take_handle(test_handle *h, int usecached, apr_pool_t *mp) {
  if (usecached && SAVEDCURL_MUTEX.try_lock()) {
    h->cached = true;
    if (!SAVEDCURL) {
      LOG_IF(VERBOSE_BODIES, "new kept connection for network test");
      SAVEDCURL = guiutil_new_handle(mp);
    }
    LOG_IF(VERBOSE_BODIES, "using cached connection for network test (thread %d)", static_cast<int>(gettid()));
    h->curl = SAVEDCURL;
  } else {
    LOG_IF(VERBOSE_BODIES, "using fresh connection for network test");
    h->curl = guiutil_new_handle(mp);
  }
  return h->curl ? 0 : 1;
}

// One test: 0, or failbit with GUIUTIL_NET_CERT when the service's
// certificate was not trusted.
static int guiutil_test_one(CURL *curl, const char *url, const char *proxy, guiutil_xfer_progress_fn progfunc,
                            void *progdata, int ignorecert, int failbit, apr_pool_t *mp) {
  int curlret = 0;
  if (net_test_conn(curl, url, nullptr, proxy, progfunc, progdata, &curlret, ignorecert, mp) == 0) return 0;
  return failbit | (curlret == 51 || curlret == 60 ? GUIUTIL_NET_CERT : 0);
}

int guiutil_test_network(const char *proxytype, const char *proxyhost, const char *proxyport, const char *proxyuser,
                         const char *proxypass, const char *proxyurl, int usecached, int taskonly,
                         guiutil_xfer_progress_fn progfunc, void *progdata, int ignorecert) {
  int result = 0;
  const char *task = nullptr, *upload = nullptr, *download = nullptr, *proxy = nullptr;
  const global_options_t *g = G->defaults;
  test_handle h;
  own_pool p;
  if (!p.mp || !g) return GUIUTIL_NET_NOTEST;
  if (guiutil_take_handle(&h, usecached, p.mp) != 0) return GUIUTIL_NET_NOTEST;
  if (util_api_url(&task, "testtask", g, p.mp) != 0 || util_api_url(&upload, "testupload", g, p.mp) != 0 ||
      util_api_url(&download, "testdownload", g, p.mp) != 0) {
    LOG("network test: the test addresses cannot be made");
    return GUIUTIL_NET_NOTEST;
  }
  if (proxyurl) {
    proxy = *proxyurl ? proxyurl : nullptr;
  } else {
    if (!proxytype) {
      proxytype = g->proxytype;
      proxyhost = g->proxyhost;
      proxyport = g->proxyport;
      proxyuser = g->proxyuser;
      proxypass = g->proxypass;
    }
    if (util_proxy_url(&proxy, proxytype, proxyhost, proxyport, proxyuser, proxypass, g, p.mp) != 0) {
      LOG("network test: the proxy address cannot be made");
      return GUIUTIL_NET_NOTEST;
    }
  }
  // every test runs, whatever an earlier one gave
  result |= guiutil_test_one(h.curl, task, proxy, progfunc, progdata, ignorecert, GUIUTIL_NET_TASK, p.mp);
  if (!taskonly) {
    result |= guiutil_test_one(h.curl, upload, proxy, progfunc, progdata, ignorecert, GUIUTIL_NET_UPLOAD, p.mp);
    result |= guiutil_test_one(h.curl, download, proxy, progfunc, progdata, ignorecert, GUIUTIL_NET_DOWNLOAD, p.mp);
  }
  if (result != 0) h.discard_kept();
  return result;
}

int guiutil_guess_proxy(char *buf, int size, void *a, void *b) {
  const char *url = nullptr;
  if (!buf || size < 1) return 1;
  buf[0] = '\0';
  own_pool p;
  if (!p.mp) return 1;
  if (G->defaults && proxy_guess(&url, G->defaults, a, b, p.mp) == 0 && url)
    apr_cpystrn(buf, url, static_cast<apr_size_t>(size));
  return buf[0] ? 0 : 2;
}

// ---- stored proxy settings and the certificate switch ----

int guiutil_get_proxy_info(char *type, char *host, char *port, char *user, char *pass) {
  const global_options_t *g = G->defaults;
  struct {
    char *buf;
    apr_size_t size;
    const char *value;
  } fields[] = {{type, GUIUTIL_PROXY_TYPE_LEN, g ? g->proxytype : ""},
                {host, GUIUTIL_PROXY_HOST_LEN, g ? g->proxyhost : ""},
                {port, GUIUTIL_PROXY_PORT_LEN, g ? g->proxyport : ""},
                {user, GUIUTIL_PROXY_USER_LEN, g ? g->proxyuser : ""},
                {pass, GUIUTIL_PROXY_PASS_LEN, g ? g->proxypass : ""}};
  for (auto &f : fields)
    if (f.buf) apr_cpystrn(f.buf, f.value, f.size);
  return 0;
}

// Reloads the options record whatever its stamp says: the proxy fields are
// stored one by one, and this process must see them all at once.
static void guiutil_reload_options(void) {
  opt_t *opt = nullptr;
  apr_pool_t *mp = nullptr;
  const char *baseurl = nullptr;
  if (guiutil_begin(&opt, &mp, &baseurl) != 0) return;
  if (opt_update_global_options(opt, mp) != 0) LOG("opt_update_global_options(opt, mp) failed");
  guiutil_end(opt, mp);
}

int guiutil_set_proxy_info(const char *type, const char *host, const char *port, const char *user,
                           const char *pass) {
  struct {
    const char *name, *value;
    size_t size;
  } prefs[] = {{"proxytype", type ? type : "", GUIUTIL_PROXY_TYPE_LEN},
               {"proxyhost", host ? host : "", GUIUTIL_PROXY_HOST_LEN},
               {"proxyport", port ? port : "", GUIUTIL_PROXY_PORT_LEN},
               {"proxyuser", user ? user : "", GUIUTIL_PROXY_USER_LEN},
               {"proxypass", pass ? pass : "", GUIUTIL_PROXY_PASS_LEN}};
  // A value longer than its field in the options record would make every
  // later start-up of the engine fail: nothing is stored then.
  for (auto &p : prefs)
    if (strlen(p.value) >= p.size) {
      LOG("proxy setting %s of %d bytes does not fit %d bytes: not stored", p.name, static_cast<int>(strlen(p.value)),
          static_cast<int>(p.size) - 1);
      return 1;
    }
  for (auto &p : prefs) guiutil_set_pref(p.name, p.value);
  guiutil_reload_options();
  return 0;
}

int guiutil_set_ignore_ssl_check(const char *text) {
  // Any text but "0" sets the switch; what is stored is the number itself,
  // which the next options reload reads back as an integer.
  int value = text && apr_strnatcasecmp(text, "0") == 0 ? 0 : 1;
  if (G->defaults) G->defaults->ignoresslcheck = value;
  guiutil_set_pref("ignoresslcheck", value ? "1" : "0");
  return 0;
}
