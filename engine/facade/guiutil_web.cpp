// Web-panel addresses and public links: the addresses that open the web
// panel at a chosen place (logged in through a one-time deposit at the
// service, or at the plain login page), the public-link request for the
// worker, and the public address of an existing link.
//
// What holds:
// - An automatic-login address carries two keys in its fragment: the lookup
//   key of the deposit and the key that opens the deposited account keys.
//   They go to the caller's buffer only; the log shows the address up to
//   its fragment.
// - Text from outside (sync ids, a link's cache key and password) is checked
//   before it is put into JSON, a request file or an address.
#include <apr_strings.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "base/util_file.h"
#include "config/opt.h"
#include "crypto/encrypt.h"
#include "facade/guiutil.h"
#include "facade/guiutil_keys.h"
#include "net/setup.h"
#include "put/put_publink.h"
#include "state/state.h"
#include "state/state_share.h"

// The largest id the task engine accepts.
#define GUIUTIL_SYNCID_MAX ((static_cast<int64_t>(1) << 48) - 1)

// The text blurred and cut for a log line.
static const char *guiutil_blurred(const char *text, apr_pool_t *mp) {
  char *copy = apr_pstrndup(mp, text ? text : "", 64);
  if (!copy) return "";
  util_blur_text(copy, static_cast<int>(strlen(copy)));
  return copy;
}

// 1 when text is a decimal sync id from 1 to GUIUTIL_SYNCID_MAX, nothing
// else; logs "unexpected value of syncid" otherwise.
static int guiutil_syncid_ok(const char *text, apr_pool_t *mp) {
  size_t n = text ? strlen(text) : 0;
  int ok = n >= 1 && n <= 15 && strspn(text, "0123456789") == n && text[0] != '0';
  if (ok) ok = strtoll(text, nullptr, 10) <= GUIUTIL_SYNCID_MAX;
  if (!ok) LOG("unexpected value of syncid '%s'", guiutil_blurred(text, mp));
  return ok;
}

static void guiutil_clear(char *buf, int len) {
  if (buf && len > 0) buf[0] = '\0';
}

// The address for the log: up to its fragment, which holds login keys.
static void guiutil_log_goto(const char *buf) {
  if (!(VERBOSE & VERBOSE_STATE)) return;
  const char *hash = strchr(buf, '#');
  if (hash)
    LOG("goto='%.*s#(not logged)'", static_cast<int>(hash - buf), buf);
  else
    LOG("goto='%s'", buf);
}

// ---- automatic login ----

struct guiutil_dest_t {
  const char *action;  // applied to p1, p2, p3
  size_t query;        // offset of the query option in global_options_t, or 0
  int takes_p1;
};

static const guiutil_dest_t GUIUTIL_DESTS[] = {
    {"{\"action\":\"default\"} %s%s%s", 0, 0},
    {"{\"action\":\"manage_share\",\"sync_id\":%s} %s%s", offsetof(global_options_t, managesharequerystr), 1},
    {"{\"action\":\"manage_publink\",\"sync_id\":%s} %s%s", offsetof(global_options_t, managepublinkquerystr), 1},
    {"{\"action\":\"device_list\", \"sync_pid\":%s} %s%s", offsetof(global_options_t, devicelistquerystr), 1},
    {"{\"action\":\"goto_sync_pid\", \"sync_pid\":%s} %s%s", offsetof(global_options_t, gotofolderquerystr), 1},
    {"{\"action\":\"more_space\"} %s%s%s", offsetof(global_options_t, morespacequerystr), 0},
    {"{\"action\":\"goto_events\"} %s%s%s", 0, 0},
};

// The query of an address: prefix + "&loc=" + the action's hex, or "loc=" +
// the hex without a prefix.
static int guiutil_dest_query(const char **query, const char *prefix, const char *action, apr_pool_t *mp) {
  int rv = 1;
  const char *hex = nullptr;
  CHECK_RC(util_bin_to_hex(&hex, action, strlen(action), mp));
  if (prefix)
    CHECK_PTR(*query = apr_pstrcat(mp, prefix, "&loc=", hex, nullptr));
  else
    CHECK_PTR(*query = apr_pstrcat(mp, "loc=", hex, nullptr));
  rv = 0;
exit:
  return rv;
}

static int _guiutil_autologin_dest_url(int dest, char *buf, int len, const char *p1, apr_pool_t *mp) {
  int rv = 1;
  const guiutil_dest_t *d = nullptr;
  const char *prefix = nullptr, *action = nullptr, *query = nullptr, *lookupkey = nullptr, *enckey = nullptr;
  guiutil_opt_copy g;
  if (dest < 0 || dest > 6) {
    LOG("unknown dest %d", dest);
    goto exit;
  }
  d = &GUIUTIL_DESTS[dest];
  if (!d->takes_p1 || !p1) p1 = "";
  // The device list goes without an id, as the web panel has always had it.
  if (d->takes_p1 && !(dest == 3 && !*p1) && !guiutil_syncid_ok(p1, mp)) goto exit;
  CHECK_RC(guiutil_copy_options(g));
  if (d->query) prefix = reinterpret_cast<const char *>(g.get()) + d->query;
  if (dest == 4) CHECK_PTR(prefix = apr_pstrcat(mp, prefix, p1, nullptr));
  CHECK_PTR(action = d->takes_p1 ? apr_psprintf(mp, d->action, p1, "", "") : apr_psprintf(mp, d->action, "", "", ""));
  CHECK_RC(guiutil_dest_query(&query, prefix, action, mp));
  g.reset();
  // The deposit needs the plain keys; without them the browser goes to the
  // login page instead.
  if (guiutil_copy_unlocked_options(g) == 0 && setup_autologin(&lookupkey, &enckey, g.get(), mp) == 0) {
    apr_snprintf(buf, static_cast<apr_size_t>(len), "%s?%s#%s,%s", g->autologinurl, query, lookupkey, enckey);
  } else {
    if (!g) CHECK_RC(guiutil_copy_options(g));
    apr_cpystrn(buf, g->autologinfailurl, static_cast<apr_size_t>(len));
  }
  guiutil_log_goto(buf);
  rv = 0;
exit:
  if (enckey) explicit_bzero(const_cast<char *>(enckey), strlen(enckey));
  return rv;
}

int guiutil_autologin_dest_url(int dest, char *buf, int len, const char *p1, const char *, const char *) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  if (!buf || len < 1) return 1;
  buf[0] = '\0';
  CHECK_APR(apr_pool_create(&mp, nullptr));
  rv = _guiutil_autologin_dest_url(dest, buf, len, p1, mp);
exit:
  if (rv) guiutil_clear(buf, len);
  if (mp) apr_pool_destroy(mp);
  return rv;
}

int guiutil_manuallogin_dest_url(int dest, char *buf, int len, const char *, const char *, const char *) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  const char *action = nullptr, *query = nullptr;
  if (!buf || len < 1) return 1;
  buf[0] = '\0';
  CHECK_APR(apr_pool_create(&mp, nullptr));
  if (dest != 0) {
    LOG("unknown destination \"%d\"", dest);
    goto exit;
  }
  CHECK_PTR(OPT);
  CHECK_PTR(action = apr_psprintf(mp, "{\"action\": \"device_activate\", \"device_id\": %" APR_INT64_T_FMT "}%s%s%s",
                                  static_cast<apr_int64_t>(OPT->deviceid), "", "", ""));
  CHECK_RC(guiutil_dest_query(&query, nullptr, action, mp));
  apr_snprintf(buf, static_cast<apr_size_t>(len), "%s?%s", OPT->manualloginurl, query);
  guiutil_log_goto(buf);
  rv = 0;
exit:
  if (rv) guiutil_clear(buf, len);
  if (mp) apr_pool_destroy(mp);
  return rv;
}

int guiutil_autologin_url(char *buf, int len) { return guiutil_autologin_dest_url(0, buf, len, "", "", ""); }
int guiutil_manageshare_url(const char *syncid, char *buf, int len) {
  return guiutil_autologin_dest_url(1, buf, len, syncid, "", "");
}
int guiutil_managepublink_url(const char *syncid, char *buf, int len) {
  return guiutil_autologin_dest_url(2, buf, len, syncid, "", "");
}
int guiutil_devicelist_url(char *buf, int len) { return guiutil_autologin_dest_url(3, buf, len, "", "", ""); }
int guiutil_gotofolder_url(const char *syncpid, char *buf, int len) {
  return guiutil_autologin_dest_url(4, buf, len, syncpid, "", "");
}
int guiutil_morespace_url(char *buf, int len) { return guiutil_autologin_dest_url(5, buf, len, "", "", ""); }
int guiutil_events_url(char *buf, int len) { return guiutil_autologin_dest_url(6, buf, len, "", "", ""); }
int guiutil_device_activate_url(char *buf, int len) { return guiutil_manuallogin_dest_url(0, buf, len, "", "", ""); }

// ---- public links ----

int guiutil_publink_create(const char *syncid, int compat) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  const char *logdir = nullptr, *request = nullptr, *text = nullptr;
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_PTR(OPT);
  CHECK_RC(path_logdir(&logdir, mp));
  CHECK_RC(util_concat_path(&request, logdir, OPT->publinktodofile, mp));
  // From here on the tray program hears of a failure.
  if (!guiutil_syncid_ok(syncid, mp) ||
      !(text = apr_psprintf(mp, "%s,%s", syncid, compat ? "Compat" : "Secure")) ||
      util_write_file(request, text, -1, mp) != 0) {
    LOG("cannot file the public-link request for '%s'", guiutil_blurred(syncid, mp));
    _guiutil_sendmsg_taskbar(OPT, "makepublinkerr", mp);
    goto exit;
  }
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

int guiutil_publink_url(const char *syncid, char *buf, int len) { return put_publink_url(syncid, buf, len); }
