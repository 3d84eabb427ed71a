// The GUI engine facade's own state, its calling frame, the preferences,
// the settings record, the pattern lists and the path helpers.
#include "facade/guiutil.h"

#include <apr_strings.h>
#include <apr_tables.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/stats.h"
#include "base/opt_record.h"
#include "facade/guiutil_keys.h"
#include "tasks/tasks.h"

// Most operations here are short database jobs run inside a frame: guiutil_framed opens one with
// guiutil_begin, runs the given work with the options handle and a fresh pool, and closes it
// whatever the outcome. Start-up's record, reached through G, supplies the handle; nothing framed
// works until INIT_ALL_CALLED is set. Changes reach other processes through the stored second
// "updatetime", which each process compares with the one in its OPT before reloading. Because the
// pool dies with the frame, results leave it as plain numbers, caller memory or heap copies.
init_t GUIUTIL_INIT_VARS;
init_t *G = &GUIUTIL_INIT_VARS;
apr_time_t GUIUTIL_LAST_SPIN_TIME = 0;

int guiutil_global_init(const init_t *iv) {
  // A plain structure assignment: pointers in the record, such as opt and defaults, are shared
  // with the caller's record, so what they point at must stay alive as long as the facade is used.
  GUIUTIL_INIT_VARS = *iv;
  GUIUTIL_LAST_SPIN_TIME = apr_time_now();
  return 0;
}

// Start-up hands its record over through its hook: set during static
// initialisation, so every program that links the facade gets its copy.
[[maybe_unused]] static const bool GUIUTIL_TAKES_INIT_RECORD = (INIT_READY_HOOK = guiutil_global_init, true);

int guiutil_get_ignore_ssl_check(void) { return G && G->defaults ? G->defaults->ignoresslcheck : 0; }

// ---- the calling frame ----

apr_time_t (*GUIUTIL_CLOCK)(void) = apr_time_now;

apr_time_t guiutil_now(void) { return GUIUTIL_CLOCK(); }

static int32_t guiutil_now_seconds(void) { return static_cast<int32_t>(guiutil_now() / APR_USEC_PER_SEC); }

int guiutil_begin(opt_t **opt, apr_pool_t **mp, const char **baseurl) {
  int rv = 1;
  *opt = nullptr;
  *mp = nullptr;
  *baseurl = nullptr;
  // Tested before the pool is made, so this early return has nothing to release; the three outputs
  // are already NULL.
  if (!INIT_ALL_CALLED) {
    LOG("library has not been initialized");
    return 1;
  }
  CHECK_APR(apr_pool_create_ex(mp, nullptr, nullptr, nullptr));
  *opt = G->opt;
  CHECK_RC(opt_str(baseurl, "taskbaseurl", *opt, 0, *mp));
  if (VERBOSE == 0) {
    int32_t verbose = 0;
    CHECK_RC(opt_int(&verbose, "verbose", *opt, 1, *mp));
    VERBOSE = verbose;
  }
  rv = 0;
exit:
  if (rv != 0) {
    // baseurl was allocated in this pool, so the pointers are cleared together with it and none is
    // left dangling.
    if (*mp) apr_pool_destroy(*mp);
    *opt = nullptr;
    *mp = nullptr;
    *baseurl = nullptr;
  }
  return rv;
}

int guiutil_end(opt_t *, apr_pool_t *mp) {
  if (mp) apr_pool_destroy(mp);
  return 1;
}

// Runs work(opt, mp) inside a frame: the shape of every framed operation.
template <class F>
static int guiutil_framed(F work) {
  // The work's own result becomes the operation's result. When guiutil_begin fails, rv is still 1
  // and mp is NULL, so guiutil_end has nothing to destroy.
  int rv = 1;
  opt_t *opt = nullptr;
  apr_pool_t *mp = nullptr;
  const char *baseurl = nullptr;
  CHECK_RC(guiutil_begin(&opt, &mp, &baseurl));
  rv = work(opt, mp);
exit:
  guiutil_end(opt, mp);
  return rv;
}

// ---- preferences ----

static int set_pref(const char *key, const char *val, opt_t *opt, apr_pool_t *mp) {
  int rv = 1;
  // The value goes in before the stamp. In the reverse order another process could see the new
  // stamp, reload the old value and then hold a matching stamp, missing the change.
  CHECK_RC(opt_set(opt, key, val, mp));
  CHECK_RC(opt_set_updatetime(opt, guiutil_now_seconds(), mp));
  rv = 0;
exit:
  return rv;
}

int guiutil_set_pref(const char *key, const char *val) {
  return guiutil_framed([&](opt_t *opt, apr_pool_t *mp) { return set_pref(key, val, opt, mp); });
}

static int _guiutil_update_global_options(opt_t *opt, apr_pool_t *mp) {
  int rv = 1;
  int32_t stamp = 0;
  CHECK_RC(opt_int(&stamp, "updatetime", opt, 0, mp));
  // Tested for difference, not for a later time, because stamps can go backwards: a detach at
  // second 1000 stores 1005, and a save at 1002 then stores 1002, which must still cause a reload.
  // Without an OPT the options are loaded whatever the stamp.
  if (OPT && stamp == OPT->updatetime) return 0;
  LOG_IF(VERBOSE_TRACE, "updatetime %d differs from %d: reloading options", stamp, OPT ? OPT->updatetime : 0);
  CHECK_RC(opt_update_global_options(opt, mp));
  rv = 0;
exit:
  return rv;
}

int guiutil_update_global_options(void) { return guiutil_framed(_guiutil_update_global_options); }

int guiutil_isready(int *ready) {
  return guiutil_framed([&](opt_t *opt, apr_pool_t *mp) {
    int rv = 1;
    int32_t v = 0;
    CHECK_RC(opt_int(&v, "ISREADY", opt, 1, mp));
    *ready = v;
    rv = 0;
  exit:
    return rv;
  });
}

int guiutil_detach_device(void) {
  return guiutil_framed([&](opt_t *opt, apr_pool_t *mp) {
    int rv = 1;
    CHECK_RC(opt_set(opt, "isready", "0", mp));
    // Stamps count whole seconds, so a change in the same second as the previous one would look
    // like no change. If OPT holds 1000 and the detach also happens at 1000, the stored 1005 still
    // differs.
    CHECK_RC(opt_set_updatetime(opt, guiutil_now_seconds() + 5, mp));
    // The account's keys leave memory with the attachment.
    CHECK_RC(guiutil_reload_with_new_keys(opt, mp));
    rv = 0;
  exit:
    return rv;
  });
}

// ---- the settings record ----

int guiutil_fetch_config(guiutil_config_t *cfg) {
  return guiutil_framed([&](opt_t *opt, apr_pool_t *mp) {
    int rv = 1;
    CHECK_RC(opt_get_guiutil_config(opt, cfg, mp));
    rv = 0;
  exit:
    return rv;
  });
}

int guiutil_save_config(const guiutil_config_t *cfg) {
  return guiutil_framed([&](opt_t *opt, apr_pool_t *mp) {
    int rv = 1;
    CHECK_RC(opt_set_guiutil_config(opt, cfg, mp));
    // Stamped before the reload, so that OPT picks up the new stamp and this process does not
    // reload again at its next check.
    CHECK_RC(opt_set_updatetime(opt, guiutil_now_seconds(), mp));
    CHECK_RC(opt_update_global_options(opt, mp));
    rv = 0;
  exit:
    return rv;
  });
}

// ---- include and exclude patterns ----

void guiutil_free_patterns(char **patterns) {
  if (!patterns) return;
  for (char **p = patterns; *p; p++) free(*p);
  free(patterns);
}

static int guiutil_fetch_patterns(char ***out, const char *table) {
  *out = nullptr;
  return guiutil_framed([&](opt_t *opt, apr_pool_t *mp) {
    int rv = 1;
    apr_array_header_t *arr = nullptr;
    char **list = nullptr;
    CHECK_RC(opt_str_array(&arr, table, opt, 0, mp));
    // The zeroed extra slot is the end mark, and it keeps a half-filled list valid: if the third
    // strdup fails, the cleanup frees two strings and stops at the NULL.
    CHECK_PTR(list = static_cast<char **>(calloc(static_cast<size_t>(arr->nelts) + 1, sizeof(char *))));
    for (int i = 0; i < arr->nelts; i++) CHECK_PTR(list[i] = strdup(APR_ARRAY_IDX(arr, i, const char *)));
    *out = list;
    // Ownership has passed to the caller; clearing list makes the shared cleanup below free
    // nothing on success.
    list = nullptr;
    rv = 0;
  exit:
    guiutil_free_patterns(list);
    return rv;
  });
}

static int guiutil_pattern_op(const char *table, const char *pattern, int add) {
  return guiutil_framed([&](opt_t *opt, apr_pool_t *mp) {
    int rv = 1;
    if (add)
      CHECK_RC(opt_str_array_add(pattern, "pattern", table, opt, mp));
    else
      CHECK_RC(opt_str_array_del(pattern, "pattern", table, opt, mp));
    rv = 0;
  exit:
    return rv;
  });
}

static int guiutil_reset_patterns(const char *table) {
  return guiutil_framed([&](opt_t *opt, apr_pool_t *mp) {
    int rv = 1;
    const char *deftable = nullptr;
    // The defaults' table is named after the live one: "excludepatterns" is refilled from
    // "defaultexcludepatterns".
    CHECK_PTR(deftable = apr_pstrcat(mp, "default", table, nullptr));
    CHECK_RC(opt_table_reset(table, deftable, opt, mp));
    rv = 0;
  exit:
    return rv;
  });
}

// These wrappers fix the table names, so callers choose a pattern but never a table.
int guiutil_fetch_exclude_patterns(char ***out) { return guiutil_fetch_patterns(out, "excludepatterns"); }
int guiutil_fetch_include_patterns(char ***out) { return guiutil_fetch_patterns(out, "includepatterns"); }
int guiutil_add_exclude_pattern(const char *p) { return guiutil_pattern_op("excludepatterns", p, 1); }
int guiutil_add_include_pattern(const char *p) { return guiutil_pattern_op("includepatterns", p, 1); }
int guiutil_del_exclude_pattern(const char *p) { return guiutil_pattern_op("excludepatterns", p, 0); }
int guiutil_del_include_pattern(const char *p) { return guiutil_pattern_op("includepatterns", p, 0); }
int guiutil_reset_exclude_patterns(void) { return guiutil_reset_patterns("excludepatterns"); }
int guiutil_reset_include_patterns(void) { return guiutil_reset_patterns("includepatterns"); }

// ---- monthly traffic and paths ----

int guiutil_monthly_network_io(double *up, double *down, double *uplimit, double *downlimit) {
  int rv = 1;
  uint64_t u = 0, d = 0;
  // Both checks come before the first output is written, so a failure leaves the caller's four
  // values untouched. The limits are converted to double before multiplying, as 4096 megabytes
  // already make 4,294,967,296 bytes, too many for 32 bits.
  CHECK_PTR(OPT);
  CHECK_RC(stats_get_monthly_io(STATS, &u, &d));
  *up = static_cast<double>(u);
  *down = static_cast<double>(d);
  *uplimit = static_cast<double>(OPT->uploadlimitmb) * 1024.0 * 1024.0;
  *downlimit = static_cast<double>(OPT->downloadlimitmb) * 1024.0 * 1024.0;
  rv = 0;
exit:
  return rv;
}

int guiutil_path_concat(char *dst, int dstsize, const char *dir, const char *name) {
  if (!dst || dstsize < 1) return 1;
  std::string_view d(dir ? dir : ""), n(name ? name : "");
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  while (!n.empty() && n.front() == '/') n.remove_prefix(1);
  // The result is built apart from dst, so dst may be the same buffer as dir or name.
  std::string out(d);
  if (!out.empty()) out += '/';
  // Only a dir that is exactly "." is dropped: "." with "a" gives "a", while "./x" with "a" stays
  // "./x/a". A dir of "/" was already stripped to nothing above and got no separator.
  if (out == "./") out.clear();
  out += n;
  // Equality is refused too, since the NUL needs a byte: a path of 10 characters needs a dstsize
  // of at least 11.
  if (out.size() >= static_cast<size_t>(dstsize)) {
    LOG("path of %d bytes does not fit %d bytes", static_cast<int>(out.size() + 1), dstsize);
    dst[0] = '\0';
    return 1;
  }
  memcpy(dst, out.c_str(), out.size() + 1);
  return 0;
}

int guiutil_to_winpath(char **dst, const char *) {
  if (dst) *dst = nullptr;
  LOG("function not defined for this platform");
  return 1;
}

// ---- the folder limit the tray names ----

int guiutil_get_dir_file_limit(void) { return OPT ? OPT->maxfilesindir : 0; }
