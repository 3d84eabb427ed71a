// Sub-commands over the state store's handle and its locked operations.
#include <apr_strings.h>
#include <apr_time.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "config/opt.h"
#include "probe.h"
#include "probe_state.h"
#include "config/util_cfgdir.h"

// ---- shared rules ----

int probe_state_handle(state_t **s, int *argc, const char *const **argv, apr_pool_t *mp) {
  static const char *const OPT_ARGV[] = {"zelvo-probe", nullptr};
  const char **pos = static_cast<const char **>(apr_pcalloc(mp, sizeof(char *) * static_cast<size_t>(*argc + 1)));
  int npos = 0;
  const char *cfgdb = nullptr, *dir = nullptr;
  opt_t *h = nullptr;
  long linger = -1;
  for (int k = 0; k < *argc; k++) {
    const char *a = (*argv)[k];
    if (strncmp(a, "--linger=", 9) == 0) {
      char *end = nullptr;
      linger = strtol(a + 9, &end, 10);
      if (!*(a + 9) || *end) {
        fprintf(stderr, "bad --linger value '%s'\n", a + 9);
        return 2;
      }
    } else {
      pos[npos++] = a;
    }
  }
  *argc = npos;
  *argv = pos;

  if (util_locate_cfgdb(&cfgdb, 0, mp) != 0) {
    fprintf(stderr, "no configuration directory\n");
    return 1;
  }
  DEFAULT_CFGDB = cfgdb;
  opt_global_init(1, OPT_ARGV, nullptr, mp);
  if (opt_create(&h, nullptr, OPT_ARGV, 1, mp) != 0 || opt_update_global_options(h, mp) != 0) {
    fprintf(stderr, "cannot read the options of %s\n", cfgdb);
    return 1;
  }
  dir = apr_pstrndup(mp, cfgdb, strlen(cfgdb) - strlen("/cfg.db"));
  if (state_create(s, apr_pstrcat(mp, dir, "/state.db", nullptr), apr_pstrcat(mp, dir, "/state.db.lock", nullptr),
                   OPT, mp) != 0) {
    fprintf(stderr, "state_create failed\n");
    return 1;
  }
  state_set_linger_open(*s, static_cast<int>(linger));
  return 0;
}

enum probe_kind_t { PK_I64, PK_I32, PK_TEXT, PK_SECRET };
struct probe_field_t {
  const char *name;
  int bit;
  probe_kind_t kind;
  size_t offset;
};
#define PF(name, kind) {#name, SI_BIT_##name, kind, offsetof(state_info_t, name)}
// In declaration order of state_info_t.
static constexpr probe_field_t PROBE_FIELDS[] = {
    PF(id, PK_I64),           PF(pid, PK_I64),          PF(filetype, PK_I32),      PF(origfiletype, PK_I32),
    PF(servtime, PK_I64),     PF(mtime, PK_I64),        PF(blobid, PK_I64),        PF(blobsize, PK_I64),
    PF(size, PK_I64),         PF(perms, PK_I64),        PF(inode, PK_I64),         PF(device, PK_I64),
    PF(dirty, PK_I64),        PF(shareid, PK_I64),      PF(shareseq, PK_I64),      PF(sharetype, PK_I64),
    PF(pathcrc, PK_I64),      PF(label, PK_TEXT),       PF(digest, PK_TEXT),       PF(cachekey, PK_TEXT),
    PF(datakey, PK_SECRET),   PF(sharekey, PK_SECRET),  PF(fullpath, PK_TEXT),     PF(password, PK_SECRET),
    PF(pending, PK_I64),      PF(active, PK_I64),       PF(timestamp, PK_I64),     PF(synctype, PK_I64),
    PF(blobtype, PK_I64),     PF(excluded, PK_I64),     PF(pauseduntil, PK_I64),   PF(pausedcount, PK_I64),
    PF(candelete, PK_I32),    PF(shortdigest, PK_I64),  PF(queuestatus, PK_I64),   PF(queueid, PK_I64),
    PF(histid, PK_I64),       PF(eventdeviceid, PK_I64), PF(labelid, PK_I64),      PF(linkfeatures, PK_I64),
};
#undef PF

// The table follows the record: offsets rise and the last field ends it.
static constexpr bool probe_fields_in_order() {
  size_t n = sizeof PROBE_FIELDS / sizeof PROBE_FIELDS[0];
  for (size_t k = 1; k < n; k++)
    if (PROBE_FIELDS[k].offset <= PROBE_FIELDS[k - 1].offset) return false;
  return PROBE_FIELDS[n - 1].offset + sizeof(int64_t) == sizeof(state_info_t) &&
         PROBE_FIELDS[0].offset == sizeof(uint64_t);
}
static_assert(probe_fields_in_order(), "probe field table differs from state_info_t");

void probe_print_info(const state_info_t *i) {
  const char *base = reinterpret_cast<const char *>(i);
  for (const probe_field_t &f : PROBE_FIELDS) {
    if (!(i->setflags & (UINT64_C(1) << f.bit))) continue;
    const void *p = base + f.offset;
    const char *text = nullptr;
    switch (f.kind) {
      case PK_I64:
        printf("%s=%lld\n", f.name, static_cast<long long>(*static_cast<const int64_t *>(p)));
        break;
      case PK_I32:
        printf("%s=%d\n", f.name, *static_cast<const int32_t *>(p));
        break;
      case PK_TEXT:
        text = *static_cast<const char *const *>(p);
        printf("%s=%s\n", f.name, text ? text : "");
        break;
      case PK_SECRET:
        text = *static_cast<const char *const *>(p);
        printf("%s=%s\n", f.name, text && *text ? "(set)" : "(empty)");
        break;
    }
  }
  printf("\n");
}

void probe_print_infos(const apr_array_header_t *arr) {
  for (int k = 0; k < arr->nelts; k++) probe_print_info(APR_ARRAY_IDX(arr, k, const state_info_t *));
}

const state_usage_t *probe_usage_entry(state_t *s, const char *name) {
  for (const state_usage_t &u : s->usage)
    if (u.calls && strcmp(u.name, name) == 0) return &u;
  return nullptr;
}

// ---- state-hold ----

// A slot of the statement cache that no catalogue statement uses.
#define PROBE_HOLD_QUERY (STATE_STMTCACHE_SLOTS - 1)
static const char PROBE_HOLD_SQL[] = "UPDATE localpaths SET timestamp = :timestamp__int64 WHERE id = 0";

// Sleeps inside the operation, then rewrites the local root's timestamp rows
// times (each rewrite is one changed row).
static int probe_hold_locked(state_t *s, int64_t usec, int64_t rows, apr_pool_t *) {
  int rv = 1;
  sqlite3_stmt *stmt = nullptr;
  state_stmt_param_t p = {":timestamp__int64", STATE_PARAM_INT64, 0, nullptr};
  STATE_ASSERT_LOCKED(s);
  apr_sleep(usec);
  for (int64_t k = 0; k < rows; k++) {
    p.i = apr_time_now() + k;
    CHECK_RC(state_stmt_init(&stmt, s->db, s->stmtcache, PROBE_HOLD_QUERY, PROBE_HOLD_SQL, &p, 1));
    CHECK_RC(state_stmt_exec_step(stmt, PROBE_HOLD_SQL));
  }
  rv = 0;
exit:
  return rv;
}

static int probe_state_hold(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc < 1 || argc > 2) return probe_usage("state-hold");
  int64_t usec = static_cast<int64_t>(atof(argv[0]) * 1000000);
  int64_t rows = argc > 1 ? atoll(argv[1]) : 0;
  int r = STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, probe_hold_locked(s, usec, rows, mp));
  const state_usage_t *u = probe_usage_entry(s, "probe_hold");
  printf("result=%d changes=%lld\n", r, static_cast<long long>(u ? u->changes : 0));
  return r;
}
PROBE_COMMAND("state-hold", "SECONDS [ROWS] [--linger=SECONDS]", probe_state_hold);

// ---- state-size ----

static int probe_state_size(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int64_t db = 0, wal = 0, cc = 0;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 0) return probe_usage("state-size");
  int r = state_db_size(s, &db, &wal, &cc, mp);
  if (r == 0) printf("db=%lld wal=%lld changecount=%lld\n", static_cast<long long>(db), static_cast<long long>(wal),
                     static_cast<long long>(cc));
  return r;
}
PROBE_COMMAND("state-size", "[--linger=SECONDS]", probe_state_size);

// ---- remote children ----

static int probe_state_children(const char *name, int grand, int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  apr_array_header_t *kids = apr_array_make(mp, 16, sizeof(state_info_t *));
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 1) return probe_usage(name);
  int64_t pid = strtoll(argv[0], nullptr, 0);
  int r = grand ? state_fetch_remote_grandkids_no_proclock(s, pid, kids, mp) : state_fetch_remote_kids(s, pid, kids, mp);
  probe_print_infos(kids);
  return r;
}

static int probe_state_kids(int argc, const char *const *argv, apr_pool_t *mp) {
  return probe_state_children("state-kids", 0, argc, argv, mp);
}
PROBE_COMMAND("state-kids", "ID [--linger=SECONDS]", probe_state_kids);

static int probe_state_grandkids(int argc, const char *const *argv, apr_pool_t *mp) {
  return probe_state_children("state-grandkids", 1, argc, argv, mp);
}
PROBE_COMMAND("state-grandkids", "ID [--linger=SECONDS]", probe_state_grandkids);

// ---- state-backup ----

static int probe_state_backup(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 0) return probe_usage("state-backup");
  return state_save_backup_copy(s, nullptr, nullptr, mp);
}
PROBE_COMMAND("state-backup", "[--linger=SECONDS]", probe_state_backup);
