// The account and this computer: the login test, the address check, the
// password change, the attachment of this computer to an account, the
// account's keys in memory, the settings stashes of earlier installations
// and their restore, the CA bundle and the raw refresh.
//
// What holds:
// - The key fields of OPT are read and written only under OPT_KEY_MUTEX
//   (config/opt.h): an unlock publishes the three plain keys together, and
//   a new attachment or a restore empties them before the options are
//   reloaded, so a process never keeps the keys of an account it left.
// - Passwords and keys never reach the log; copies of the options record
//   that hold plain keys are wiped before they are freed.
#include <apr_strings.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "autostart.h"
#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "base/util_file.h"
#include "base/util_format.h"
#include "config/opt.h"
#include "config/stash.h"
#include "config/util_cfgdir.h"
#include "facade/guiutil.h"
#include "facade/guiutil_keys.h"
#include "favourite.h"
#include "net/api.h"
#include "net/net.h"
#include "net/opt_decrypt.h"
#include "net/setup.h"
#include "state/state.h"
#include "state/state_views.h"

#define GUIUTIL_ALREADY_PROVISIONED \
  "[{\"display\":1, \"error_msg\":\"This device has already been attached to your Zelvo account.\"}]"

// ---- copies of the options record ----

void guiutil_opt_copy_free::operator()(global_options_t *g) const {
  if (!g) return;
  explicit_bzero(g, sizeof *g);
  free(g);
}

int guiutil_copy_options(guiutil_opt_copy &out) {
  out.reset(static_cast<global_options_t *>(calloc(1, sizeof(global_options_t))));
  if (!out) {
    LOG("%s returned NULL", "calloc(1, sizeof(global_options_t))");
    return 1;
  }
  if (opt_copy_global_options(out.get()) != 0) {
    LOG("%s failed (0x%x)", "opt_copy_global_options(out.get())", 1);
    out.reset();
    return 1;
  }
  return 0;
}

int guiutil_keys_locked(const global_options_t *g) {
  return opt_looks_encrypted(g->privkey) || opt_looks_encrypted(g->metakey) || opt_looks_encrypted(g->devicesig);
}

int guiutil_copy_unlocked_options(guiutil_opt_copy &out) {
  out.reset(static_cast<global_options_t *>(calloc(1, sizeof(global_options_t))));
  if (!out) {
    LOG("%s returned NULL", "calloc(1, sizeof(global_options_t))");
    return 1;
  }
  if (opt_copy_unlocked_options(out.get()) != 0) {
    out.reset();
    return 1;
  }
  return 0;
}

// Runs work(opt, mp, baseurl) inside a frame; the frame's failure gives 1.
template <class F>
static int guiutil_account_framed(F work) {
  int rv = 1;
  opt_t *opt = nullptr;
  apr_pool_t *mp = nullptr;
  const char *baseurl = nullptr;
  CHECK_RC(guiutil_begin(&opt, &mp, &baseurl));
  rv = work(opt, mp, baseurl);
exit:
  guiutil_end(opt, mp);
  return rv;
}

// ---- login test, address check, password change ----

int guiutil_testlogin(const char *username, const char *password, int *ok, char *errbuf, int errbuflen,
                      guiutil_xfer_fn progfunc, void *progdata) {
  return guiutil_account_framed([&](opt_t *, apr_pool_t *mp, const char *) {
    int rv = 1;
    const char *user = nullptr;
    char own[8192];
    // Without a buffer of the caller's, a refusal could not be told apart.
    if (!errbuf || errbuflen < 1) {
      errbuf = own;
      errbuflen = sizeof own;
    }
    errbuf[0] = '\0';
    CHECK_RC(util_strip_bom(&user, username, 0, mp));
    if (setup_testlogin(user, password, G->defaults, errbuf, errbuflen, progfunc, progdata, mp) == 0) {
      *ok = 1;
      return 0;
    }
    errbuf[errbuflen - 1] = '\0';
    // A refused password is an answer, not an error.
    if (strstr(errbuf, "Could not authenticate")) {
      *ok = 0;
      return 0;
    }
    LOG("setup_getkeys failed: %s", errbuf);
  exit:
    return rv;
  });
}

int guiutil_emailexists(const char *email, int *exists, char *errbuf, int errbuflen, guiutil_xfer_fn progfunc,
                        void *progdata) {
  return guiutil_account_framed([&](opt_t *, apr_pool_t *mp, const char *baseurl) {
    int rv = 1;
    const char *bomfree = nullptr;
    char *lc = nullptr;
    char own[8192];
    if (!errbuf || errbuflen < 1) {
      errbuf = own;
      errbuflen = sizeof own;
    }
    CHECK_RC(util_strip_bom(&bomfree, email, 0, mp));
    CHECK_PTR(lc = apr_pstrdup(mp, bomfree));
    for (char *p = lc; *p; p++)
      if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    rv = setup_emailexists(baseurl, lc, exists, G->defaults, errbuf, errbuflen, progfunc, progdata, mp);
  exit:
    return rv;
  });
}

int guiutil_chpass(const char *passwd, char *errbuf, int errbuflen, guiutil_xfer_fn, void *) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  guiutil_opt_copy g;
  if (errbuf && errbuflen > 0) errbuf[0] = '\0';
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_RC(guiutil_copy_unlocked_options(g));
  // The caller's progress callback is not forwarded.
  CHECK_RC(setup_chpass(passwd, g.get(), errbuf, errbuflen, nullptr, nullptr, mp));
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

int guiutil_is_chpass_enabled(void) { return OPT && OPT->disablechpass == 0 ? 1 : 0; }

// ---- the keys in memory ----

int guiutil_is_config_locked(void) {
  if (!OPT) return 0;
  std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
  return guiutil_keys_locked(OPT);
}

int guiutil_unlock_config(void) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  CHECK_PTR(OPT);
  if (!OPT->intkeyname[0]) return 0;
  CHECK_APR(apr_pool_create(&mp, nullptr));
  // Acts only when all three are locked, and publishes them all at once.
  CHECK_RC(opt_decrypt_global_options(nullptr, nullptr, mp));
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

int guiutil_reload_with_new_keys(opt_t *opt, apr_pool_t *mp) {
  int rv = 1;
  opt_forget_keys();
  CHECK_RC(opt_update_global_options(opt, mp));
  rv = 0;
exit:
  return rv;
}

// ---- attaching this computer ----

// Copies "tmp.stats" onto "latest.stats". Nothing in this system writes
// "tmp.stats": a missing marker is noted and skipped, so that an attachment
// already registered at the service is not left unfinished for it.
static int guiutil_copy_cfg_marker(apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const char *tmpmarker = nullptr, *cfgmarker = nullptr, *skip = getenv("SKIP_COPY_CFG_MARKER");
  CHECK_RC(path_marker_files(&tmpmarker, &cfgmarker, mp));
  if (skip && skip[0] == '1') {
    LOG("skip copy %s to %s since SKIP_COPY_CFG_MARKER is set", tmpmarker, cfgmarker);
    return 0;
  }
  CHECK_RC(util_path_exists(&exists, tmpmarker, nullptr, mp));
  if (!exists) {
    LOG("marker `%s` does not exist, nothing copied", tmpmarker);
    return 0;
  }
  CHECK_RC(util_simple_file_copy(tmpmarker, cfgmarker, mp));
  rv = 0;
exit:
  return rv;
}

// The sync folder with rwxr-x---; the mode is a nicety, its failure ignored.
static int guiutil_make_syncdir(const char *dir, apr_pool_t *mp) {
  int rv = 1;
  CHECK_RC(util_simple_mkdir(dir, mp));
  if (chmod(dir, 0750) != 0) LOG_ERRSTR("chmod `%s` failed", dir);
  rv = 0;
exit:
  return rv;
}

static int _guiutil_provision(const char *username, const char *firstname, const char *lastname,
                              const char *password, const char *syncdir, const char *devicename, int newuser,
                              int passwordstyle, const char *overrideversion, char *errbuf, int errbuflen,
                              guiutil_xfer_fn progfunc, void *progdata, opt_t *opt, apr_pool_t *mp, int *err) {
  int rv = 1;
  const char *user = nullptr, *dir = nullptr;
  setup_userinfo_t info;
  CHECK_RC(util_strip_bom(&user, username, 0, mp));
  CHECK_RC(util_normalize_path(&dir, syncdir, mp));
  info = {user, firstname, lastname, password, dir, devicename};
  CHECK_PTR(OPT);
  if (OPT->isready != 0) {
    if (errbuf && errbuflen > 0) apr_cpystrn(errbuf, GUIUTIL_ALREADY_PROVISIONED, static_cast<apr_size_t>(errbuflen));
    *err = 20001;
    LOG("device already provisioned (%d) %s", OPT->isready, DEFAULT_CFGDB);
    goto exit;
  }
  CHECK_RC(guiutil_make_syncdir(dir, mp));
  favourite_remove(dir, OPT->favname, mp);
  favourite_make(dir, OPT->favname, mp);
  path_overlay_logo(dir, mp);
  enable_autostart(G->defaults, mp);
  CHECK_RC(setup_provision(&info, newuser, passwordstyle, OPT, opt, overrideversion, errbuf, errbuflen, progfunc,
                           progdata, mp));
  CHECK_RC(guiutil_copy_cfg_marker(mp));
  CHECK_RC(state_save_backup_copy(G->state, nullptr, nullptr, mp));
  CHECK_RC(opt_set(opt, "isready", "1", mp));
  CHECK_RC(opt_set(opt, "devicename", devicename, mp));
  CHECK_RC(opt_set_updatetime(opt, static_cast<int32_t>(guiutil_now() / APR_USEC_PER_SEC), mp));
  // The keys in memory become the ones just stored, whatever this process
  // held before (a detached earlier account's keys, say).
  guiutil_reload_with_new_keys(opt, mp);
  upgrade_export_core_settings(opt, mp);
  rv = 0;
exit:
  return rv;
}

int guiutil_provision(const char *username, const char *firstname, const char *lastname, const char *password,
                      const char *syncdir, const char *devicename, int newuser, int, int passwordstyle,
                      const char *overrideversion, char *errbuf, int errbuflen, guiutil_xfer_fn progfunc,
                      void *progdata) {
  int err = 0;
  int rv = guiutil_account_framed([&](opt_t *opt, apr_pool_t *mp, const char *) {
    return _guiutil_provision(username, firstname, lastname, password, syncdir, devicename, newuser, passwordstyle,
                              overrideversion, errbuf, errbuflen, progfunc, progdata, opt, mp, &err);
  });
  if (err) errno = err;
  return rv;
}

// ---- settings stashes of earlier installations ----

static int stashed_backup_dirs(char ***dirs, apr_pool_t *mp) {
  int rv = 1;
  const char *latest = nullptr;
  apr_array_header_t *list = nullptr;
  char **out = nullptr;
  CHECK_PTR(list = apr_array_make(mp, 8, sizeof(const char *)));
  CHECK_RC(upgrade_choose_latest_stash_dir(&latest, list, mp));
  CHECK_PTR(out = static_cast<char **>(calloc(static_cast<size_t>(list->nelts) + 1, sizeof(char *))));
  for (int i = 0; i < list->nelts; i++) CHECK_PTR(out[i] = strdup(APR_ARRAY_IDX(list, i, const char *)));
  // The newest first: names are the stash's time in seconds.
  qsort(out, static_cast<size_t>(list->nelts), sizeof(char *), cmpstringp);
  *dirs = out;
  out = nullptr;
  rv = 0;
exit:
  guiutil_free_patterns(out);
  return rv;
}

int guiutil_stashed_backup_dirs(char ***dirs) {
  *dirs = nullptr;
  return guiutil_account_framed([&](opt_t *, apr_pool_t *mp, const char *) { return stashed_backup_dirs(dirs, mp); });
}

// The account this installation was attached to: the import of a stash
// brings back only the preferences marked to be carried over, which leaves
// out the keys, the device's signature and the sync folder; without them
// the restored installation could not reach its account. A file missing
// from the stash keeps the value cfg.db has.
static int guiutil_import_account(opt_t *opt, const char *dir, apr_pool_t *mp) {
  static const char *const ACCOUNT[] = {"pubkey", "intkeyname", "sharedfolder", "privkey", "metakey", "devicesig"};
  int rv = 1;
  char *buf = nullptr;
  CHECK_PTR(buf = static_cast<char *>(apr_palloc(mp, STASH_PREF_MAX)));
  for (const char *name : ACCOUNT) {
    if (upgrade_fetch_pair(dir, name, buf, STASH_PREF_MAX, mp) != 0) continue;
    CHECK_RC(opt_set(opt, name, buf, mp));
  }
  rv = 0;
exit:
  if (buf) explicit_bzero(buf, STASH_PREF_MAX);
  return rv;
}

static int _guiutil_restore_prev_config(const char *stashdir, guiutil_xfer_fn progf, void *progd, apr_pool_t *mp) {
  int rv = 1;
  const char *dir = stashdir;
  guiutil_opt_copy g;
  if (!dir || !*dir || strcmp(dir, "1") == 0) {
    CHECK_RC(upgrade_choose_latest_stash_dir(&dir, nullptr, mp));
    if (!dir) {
      LOG("cannot locate default stashdir");
      goto exit;
    }
  }
  CHECK_RC(upgrade_import_core_settings(G->opt, dir, mp));
  CHECK_RC(guiutil_import_account(G->opt, dir, mp));
  // The stash's keys replace whatever this process held.
  CHECK_RC(guiutil_reload_with_new_keys(G->opt, mp));
  CHECK_PTR(OPT);
  if (strstr(OPT->username, "_cancelled_")) {
    LOG("cannot restore a cancelled account");
    goto exit;
  }
  CHECK_RC(guiutil_make_syncdir(OPT->sharedfolder, mp));
  CHECK_RC(state_purge_local(G->state, mp));
  CHECK_RC(opt_decrypt_global_options(nullptr, nullptr, mp));
  CHECK_RC(guiutil_copy_options(g));
  CHECK_RC(setup_refresh(G->opt, nullptr, nullptr, g.get(), nullptr, nullptr, progf, progd, nullptr, mp));
  CHECK_RC(guiutil_copy_cfg_marker(mp));
  favourite_remove(OPT->sharedfolder, OPT->favname, mp);
  favourite_make(OPT->sharedfolder, OPT->favname, mp);
  autostart_disable(G->defaults ? G->defaults->taskbarcmd : nullptr, mp);
  autostart_enable(G->defaults ? G->defaults->taskbarcmd : nullptr, mp);
  CHECK_RC(state_save_backup_copy(G->state, nullptr, nullptr, mp));
  rv = 0;
exit:
  return rv;
}

int guiutil_restore_prev_config(const char *stashdir, guiutil_xfer_fn progf, void *progd) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  CHECK_APR(apr_pool_create(&mp, nullptr));
  rv = _guiutil_restore_prev_config(stashdir, progf, progd, mp);
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// The first line of a stash file (at most 1023 bytes, line ends removed).
static int guiutil_stash_line(const char **line, const char *dir, const char *key, apr_pool_t *mp) {
  int rv = 1;
  char *buf = nullptr;
  CHECK_PTR(buf = static_cast<char *>(apr_pcalloc(mp, 1024)));
  CHECK_RC(upgrade_fetch_pair(dir, key, buf, 1024, mp));
  buf[strcspn(buf, "\r\n")] = '\0';
  *line = buf;
  rv = 0;
exit:
  return rv;
}

static int _guiutil_restore_is_possible(char *name, int namelen, apr_pool_t *mp) {
  const char *dir = nullptr, *sig = nullptr, *keyname = nullptr, *username = nullptr;
  char own[1024];
  if (!OPT || OPT->isready != 0) return 0;
  if (upgrade_choose_latest_stash_dir(&dir, nullptr, mp) != 0) return 0;
  if (!dir) {
    opt_t *legacy = nullptr;
    if (opt_create_legacy_v8(&legacy, mp) == 0 && legacy) {
      if (upgrade_export_core_settings(legacy, mp) == 0) upgrade_choose_latest_stash_dir(&dir, nullptr, mp);
      opt_close(legacy);
    }
  }
  if (!dir) return 0;
  if (guiutil_stash_line(&sig, dir, "devicesig", mp) != 0) {
    LOG("%s failed (0x%x)", "guiutil_stash_line(&sig, dir, \"devicesig\", mp)", 1);
    return 0;
  }
  if (strchr(sig, ':') && guiutil_stash_line(&keyname, dir, "intkeyname", mp) != 0) {
    LOG("%s failed (0x%x)", "guiutil_stash_line(&keyname, dir, \"intkeyname\", mp)", 1);
    return 0;
  }
  if (setup_fetch_username(&username, G->defaults, sig, keyname, mp) != 0) {
    LOG("%s failed (0x%x)", "setup_fetch_username(&username, defaults, devicesig, intkeyname, mp)", 1);
    return 0;
  }
  if (!username) return 0;
  if (!name || namelen < 1) {
    name = own;
    namelen = sizeof own;
  }
  apr_cpystrn(name, username, static_cast<apr_size_t>(namelen));
  return 1;
}

int guiutil_restore_is_possible(char *name, int namelen) {
  apr_pool_t *mp = nullptr;
  if (apr_pool_create(&mp, nullptr) != APR_SUCCESS) return 0;
  int found = _guiutil_restore_is_possible(name, namelen, mp);
  apr_pool_destroy(mp);
  return found;
}

// ---- the CA bundle and the raw refresh ----

int guiutil_init_custom_certs(void) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  const char *appdir = nullptr, *cainfo = nullptr;
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_RC(path_appdir(&appdir, mp));
  CHECK_RC(util_locate_cainfo(&cainfo, mp));
  apr_cpystrn(DEFAULT_CAINFO, cainfo, sizeof DEFAULT_CAINFO);
  rv = 0;
exit:
  if (mp) apr_pool_destroy(mp);
  return rv;
}

// The raw refresh's own handle, kept for the life of the process; one
// request at a time goes through it.
static CURL *REFRESHCURL = nullptr;
static std::mutex REFRESHCURL_MUTEX;

int guiutil_fetch_raw_refresh_data(char *out, int outlen) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  guiutil_opt_copy g;
  char *folder = nullptr;
  const char *folderb64 = nullptr, *url = nullptr, *body = nullptr;
  int32_t n = outlen;
  std::lock_guard<std::mutex> one(REFRESHCURL_MUTEX);
  CHECK_PTR(out);
  if (outlen < 1) goto exit;
  out[0] = '\0';
  CHECK_APR(apr_pool_create(&mp, nullptr));
  if (!REFRESHCURL) CHECK_PTR(REFRESHCURL = curl_easy_init());
  CHECK_RC(guiutil_copy_unlocked_options(g));
  CHECK_PTR(folder = apr_pstrdup(mp, g->sharedfolder));
  util_blur_path(folder, static_cast<int>(strlen(folder)));
  CHECK_RC(util_to_b64(&folderb64, folder, -1, mp));
  CHECK_PTR(body = apr_psprintf(mp,
                                "{\"device_sig_b64\" : \"%s\", \"syncdir_b64\"    : \"%s\", "
                                "\"version\"        : \"%s\"}",
                                g->devicesig, folderb64, ZELVO_VERSION));
  CHECK_RC(util_api_url(&url, "refresh", g.get(), mp));
  CHECK_RC(net_post(REFRESHCURL, url, body, static_cast<int32_t>(strlen(body)), out, &n, nullptr, nullptr, mp));
  out[outlen - 1] = '\0';
  rv = 0;
exit:
  if (body) explicit_bzero(const_cast<char *>(body), strlen(body));
  if (mp) apr_pool_destroy(mp);
  return rv;
}
