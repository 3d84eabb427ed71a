// The desktop's proxy settings: the environment, then GIO's settings.
#include "sysproxy.h"

#include <apr_strings.h>
#include <curl/curl.h>
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/log.h"

// Fills a sysproxy_t from the proxy variables of the environment or, when those yield no usable
// entry, from the GNOME proxy settings. The two sources are not mixed: one accepted variable keeps
// the desktop from being asked. Strings that end up in the result are copied into the caller's
// pool, so the libcurl and GLib originals are freed on the spot.
static const char *sysproxy_getenv(const char *lower, const char *upper) {
  const char *v = getenv(lower);
  if (!v || !*v) v = getenv(upper);
  return v && *v ? v : nullptr;
}

// Host and port of a proxy URL ("http://u:p@host:3128", "host:3128"); the
// scheme into *scheme. 0, or 1 when the value is not a URL.
static int sysproxy_parse(const char *value, const char **scheme, sysproxy_entry_t *e, apr_pool_t *mp) {
  int rv = 1;
  char *s = nullptr, *host = nullptr, *port = nullptr;
  CURLU *u = curl_url();
  // Guessing the scheme lets a bare "host:3128" parse, as http. The other flag admits schemes this
  // libcurl cannot transfer with, since the value is only taken apart here.
  if (u && curl_url_set(u, CURLUPART_URL, value, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0]) {
    *scheme = apr_pstrdup(mp, s);
    e->has_enable = e->enable = 1;
    e->host = apr_pstrdup(mp, host);
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) {
      e->has_port = 1;
      e->port = atoi(port);
    }
    rv = 0;
  }
  curl_free(s);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return rv;
}

int sysproxy_from_env(sysproxy_t *out, apr_pool_t *mp) {
  int found = 0;
  const char *scheme = nullptr;
  // The first variable set wins before it is parsed: a malformed https_proxy does not fall back to
  // http_proxy.
  const char *http = sysproxy_getenv("https_proxy", "HTTPS_PROXY");
  if (!http) http = sysproxy_getenv("http_proxy", "HTTP_PROXY");
  const char *all = sysproxy_getenv("all_proxy", "ALL_PROXY");
  if (http) {
    sysproxy_entry_t e = {};
    if (sysproxy_parse(http, &scheme, &e, mp) == 0) {
      // a SOCKS proxy named as the HTTPS proxy is still a SOCKS proxy
      if (strncasecmp(scheme, "socks", 5) == 0)
        out->socks = e;
      else
        out->http = e;
      found = 1;
    } else {
      LOG("the proxy of the environment is not a URL: ignored");
    }
  }
  if (all) {
    sysproxy_entry_t e = {};
    // all_proxy counts only with a socks scheme, and only while the variables above gave no SOCKS
    // host; otherwise it is passed over without a log line.
    if (sysproxy_parse(all, &scheme, &e, mp) == 0 && strncasecmp(scheme, "socks", 5) == 0 && !out->socks.host) {
      out->socks = e;
      found = 1;
    }
  }
  return found;
}

// One proxy type of the desktop settings: enabled in "manual" mode, with its
// host when set and its port when not 0.
static void sysproxy_desktop_entry(GSettings *root, const char *child, int manual, sysproxy_entry_t *e,
                                   apr_pool_t *mp) {
  GSettings *s = g_settings_get_child(root, child);
  if (!s) return;
  gchar *host = g_settings_get_string(s, "host");
  gint port = g_settings_get_int(s, "port");
  e->has_enable = 1;
  // Host and port are filled in even when the mode is not manual, so readers must check enable.
  e->enable = manual;
  if (host && *host) e->host = apr_pstrdup(mp, host);
  if (port > 0) {
    e->has_port = 1;
    e->port = port;
  }
  g_free(host);
  g_object_unref(s);
}

int sysproxy_from_desktop(sysproxy_t *out, apr_pool_t *mp) {
  GSettingsSchemaSource *src = g_settings_schema_source_get_default();
  // GSettings aborts the program when asked for a schema that is not installed, hence the lookup
  // first.
  GSettingsSchema *schema = src ? g_settings_schema_source_lookup(src, "org.gnome.system.proxy", TRUE) : nullptr;
  if (!schema) return 0;
  GSettings *root = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  if (!root) return 0;
  gchar *mode = g_settings_get_string(root, "mode");
  int manual = mode && strcmp(mode, "manual") == 0;
  sysproxy_desktop_entry(root, "http", manual, &out->http, mp);
  sysproxy_desktop_entry(root, "socks", manual, &out->socks, mp);
  out->has_pac_enable = 1;
  out->pac_enable = mode && strcmp(mode, "auto") == 0;
  gchar *pac = g_settings_get_string(root, "autoconfig-url");
  if (pac && *pac) out->pac_url = apr_pstrdup(mp, pac);
  g_free(pac);
  g_free(mode);
  g_object_unref(root);
  return 1;
}

int sysproxy_read(sysproxy_t *out, apr_pool_t *mp) {
  // The readers set only the fields they find, so the rest must start as zero.
  memset(out, 0, sizeof *out);
  if (sysproxy_from_env(out, mp)) return 0;
  sysproxy_from_desktop(out, mp);
  return 0;
}
