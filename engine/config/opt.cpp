// Options store: cfg.db, serialised between threads by the handle's mutex and
// between processes by an flock on "<cfg.db>.lock". Every public operation
// opens the database, works in one transaction and closes it again.
#include "config/opt.h"

#include <apr_env.h>
#include <apr_getopt.h>
#include <apr_portable.h>
#include <apr_strings.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_file.h"

// Set by the first opt_create that succeeds and not cleared by opt_close, so a process gets one
// ordinary handle. Handles whose argv[0] is OPT_LEGACY_ARGV0 pass the test but set the flag too:
// create the ordinary handle before a legacy one.
static int OPT_IS_CREATED = 0;
// Per process, not per handle: the first opt_open adds the fixed patterns and later opens skip
// them.
static int FIXED_EXCLUDE_ITEMS = 0;
// Programs and tools that only read cfg.db do not take the lock file.
int OPT_BUSY_MSEC = 10000;

// As argv[0] this marks a handle that opt_create accepts although another one was already created.
#define OPT_LEGACY_ARGV0 "dummy-for-legacy"

#include "config/util_cfgdir.h"

// Ignores case, as the lookup in prefs does, so a secret asked for in another spelling is still
// hidden in the log lines below.
int opt_is_secret(const char *name) {
  for (const char *const *s = OPT_SECRETS; *s; s++)
    if (strcasecmp(*s, name) == 0) return 1;
  return 0;
}

// Unlike the prefs lookup this is case-sensitive, because the command line is matched exactly.
// "cfgdb" is tested by itself: opt_create reads it from the command line to find the database.
int opt_is_cmdline_name(const char *name) {
  if (strcmp(name, "cfgdb") == 0) return 1;
  for (const opt_default_t *d = OPT_DEFAULTS; d->name; d++)
    if (strcmp(name, d->name) == 0) return 1;
  for (const opt_list_table_t *t = OPT_LIST_TABLES; t->table; t++)
    if (strcmp(name, t->table) == 0) return 1;
  return 0;
}

// A table name cannot be a bound SQL parameter, so the list functions paste it into the statement
// text. They must get a non-NULL answer here first, which limits the names to those in
// OPT_LIST_TABLES.
static const opt_list_table_t *opt_list_table(const char *table) {
  for (const opt_list_table_t *t = OPT_LIST_TABLES; t->table; t++)
    if (strcmp(t->table, table) == 0) return t;
  LOG("`%s` is not a list table", table);
  return nullptr;
}

// 0 means the name is acceptable, the reverse of opt_list_column_ok. An empty name passes.
static int opt_check_alnum(const char *name) {
  for (const char *p = name; *p; p++) {
    // isalnum is undefined for negative values, which a plain char above 127 can be; hence the
    // cast.
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_') {
      LOG("%s is not alphanum (contains %c)", name, *p);
      return 1;
    }
  }
  return 0;
}

static int opt_getopt_silent(void *, const char *, ...) { return 0; }
// Each scan knows a single option and meets all the others as errors; without this handler APR
// would print a message for them to standard error.
static void opt_getopt_silent_err(void *, const char *, ...) {}

// Builds a handle in mp without opening the database; that happens in each store call. The handle
// keeps argv itself, not a copy, because later lookups search it again, so argv must live as long
// as the handle.
int opt_create(opt_t **handle, const char *const **rest, const char *const *argv, int argc, apr_pool_t *mp) {
  int rv = 1;
  opt_t *h = nullptr;
  const char *cfgdb = nullptr;
  apr_getopt_t *os = nullptr;
  static const char *const EMPTY_ARGV[] = {"", nullptr};
  static const apr_getopt_option_t XXXX[] = {{"xxxx", 256, 1, ""}, {nullptr, 0, 0, nullptr}};
  // Taken from the caller's argv before the fallback to SAVED_ARGV, so a NULL argv counts as an
  // ordinary creation.
  const char *first = (argv && argv[0]) ? argv[0] : "";
  if (OPT_IS_CREATED && strcmp(first, OPT_LEGACY_ARGV0) != 0) {
    LOG("opt_create has already been called");
    return 1;
  }
  if (!argv) {
    argv = SAVED_ARGV;
    argc = SAVED_ARGC;
    if (!argv) {
      argv = EMPTY_ARGV;
      argc = 0;
    }
  }
  // Zeroed memory matters: opt_open takes a non-NULL db for a database that is already open.
  CHECK_PTR(h = static_cast<opt_t *>(apr_pcalloc(mp, sizeof *h)));
  h->argv = argv;
  h->argc = argc;
  // The path can come only from the command line or DEFAULT_CFGDB: the other sources of get_str
  // need a handle, and one of them is the database being located.
  CHECK_RC(lookup_cmdline(&cfgdb, argv, argc, "cfgdb", mp));
  CHECK_PTR(h->dbpath = apr_pstrdup(mp, cfgdb ? cfgdb : DEFAULT_CFGDB));
  {
    apr_status_t st = dblock_open(&h->lock, h->dbpath, nullptr, DBLOCK_THREADS, mp);
    if (st != APR_SUCCESS) {
      LOG_APR(st, "apr_file_open %s failed", h->lock.path);
      goto exit;
    }
  }
  if (rest) {
    // Only "xxxx" is known, so the scan stops at once: rest is everything
    // after the program name, or what follows a leading bare "--".
    int optch;
    const char *optarg;
    CHECK_APR(apr_getopt_init(&os, mp, argc, argv));
    os->errfn = opt_getopt_silent_err;
    while (apr_getopt_long(os, XXXX, &optch, &optarg) != APR_EOF) {
    }
    *rest = argv + (os->ind <= argc ? os->ind : argc);
  }
  (void)opt_getopt_silent;
  // Set only once all steps have succeeded, so a failed creation can be tried again.
  OPT_IS_CREATED = 1;
  *handle = h;
  rv = 0;
exit:
  return rv;
}

// Accepts NULL. The handle's memory belongs to the pool given to opt_create and stays until that
// pool goes.
int opt_close(opt_t *handle) {
  if (handle) dblock_close(&handle->lock);
  return 0;
}

const char *opt_dbpath(opt_t *handle) { return handle->dbpath; }

// Opens the newest 0.8.x store next to the current configuration folder. The handle gets a
// three-word command line of its own, so its lookups do not see the options of the running
// program.
int opt_create_legacy_v8(opt_t **handle, apr_pool_t *mp) {
  int rv = 1;
  const char *cfgdir = nullptr, *appdir = nullptr, *found = nullptr;
  const char **argv = nullptr;
  char *slash = nullptr;
  CHECK_RC(path_cfgdir(&cfgdir, mp));
  CHECK_PTR(appdir = apr_pstrdup(mp, cfgdir));
  // Cuts the last path component to reach the parent: "/home/u/app/0.9.1" becomes "/home/u/app",
  // and the first candidate is then "/home/u/app/0.8.50/cfg.db".
  CHECK_PTR(slash = strrchr(const_cast<char *>(appdir), '/'));
  *slash = '\0';
  // Counts down so that the highest number wins: with 0.8.7 and 0.8.12 present, 0.8.12 is taken.
  // Versions above 0.8.50 are not looked for.
  for (int n = 50; n >= 0 && !found; n--) {
    char path[1024];
    int exists = 0;
    apr_snprintf(path, sizeof path, "%s/0.8.%d/cfg.db", appdir, n);
    CHECK_RC(util_path_exists(&exists, path, nullptr, mp));
    if (exists) CHECK_PTR(found = apr_pstrdup(mp, path));
  }
  if (!found) {
    LOG("no legacy config exists");
    goto exit;
  }
  LOG("legacy cfg %s", found);
  // Allocated from mp, not on the stack, since the handle keeps the pointer. The fourth, zeroed
  // entry is the closing NULL.
  CHECK_PTR(argv = static_cast<const char **>(apr_pcalloc(mp, 4 * sizeof *argv)));
  argv[0] = OPT_LEGACY_ARGV0;
  argv[1] = "--cfgdb";
  argv[2] = found;
  CHECK_RC(opt_create(handle, nullptr, argv, 3, mp));
  rv = 0;
exit:
  return rv;
}

// ---- opening and closing ----

static int opt_open(opt_t *h) {
  // "OR IGNORE" lets a pattern that conflicts with an existing row pass without an error.
  static const char *const FIXED[] = {
      "INSERT OR IGNORE INTO excludepatterns (pattern) VALUES ('Zelvo.Cache');",
      "INSERT OR IGNORE INTO excludepatterns (pattern) VALUES ('..namedfork');",
      "INSERT OR IGNORE INTO excludepatterns (pattern) VALUES ('._*');",
      "INSERT OR IGNORE INTO excludepatterns (pattern) VALUES ('*READONLY-CONFLICT*');",
  };
  // db is set only between opt_open and opt_close_db, so finding it set means a store call was
  // started inside another on the same handle. Work functions therefore call get_str and the like,
  // not the opt_ operations.
  if (h->db) {
    LOG("db %s is already open", h->dbpath);
    return 1;
  }
  sqlite3 *db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new database with no
  // tables.
  if (sqlite3_open_v2(h->dbpath, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    LOG("open %s failed: %s", h->dbpath, db ? sqlite3_errmsg(db) : "out of memory");
    // SQLite may hand back a connection even when opening fails, and it must be closed; closing
    // NULL does nothing.
    sqlite3_close(db);
    return 1;
  }
  h->db = db;
  // Set before BEGIN, so that every statement of the call waits up to OPT_BUSY_MSEC for a database
  // lock held by a connection that does not use the lock file.
  sqlite3_busy_timeout(db, OPT_BUSY_MSEC);
  if (sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK)
    LOG("sqlite3_exec BEGIN failed: %s", sqlite3_errmsg(db));
  // Runs inside the transaction of whichever call comes first, so even a plain lookup can write to
  // the database. A failed insert is logged and does not fail the open.
  if (!FIXED_EXCLUDE_ITEMS) {
    LOG_IF(VERBOSE_STATE, "adding extra items to excludepatterns");
    for (const char *sql : FIXED)
      if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        LOG("sqlite3_exec %s failed: %s", sql, sqlite3_errmsg(db));
    FIXED_EXCLUDE_ITEMS = 1;
  }
  return 0;
}

// Commits and closes. A connection SQLite cannot close at once (a statement
// still open) is handed to sqlite3_close_v2, which finishes the close when
// the statement goes: no connection outlives its store call, and the next
// call opens afresh.
static int opt_close_db(opt_t *h) {
  if (!h->db) return 0;
  // A failed commit rolls the transaction back when the connection closes:
  // the call must not look like it stored anything.
  int committed = sqlite3_exec(h->db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!committed) LOG("sqlite3_exec COMMIT failed: %s", sqlite3_errmsg(h->db));
  int rc = sqlite3_close(h->db);
  if (rc != SQLITE_OK) sqlite3_close_v2(h->db);
  h->db = nullptr;
  // A first close that was refused also counts as failure, even when the commit before it went
  // through.
  return rc != SQLITE_OK || !committed;
}

// Thread mutex first, then the file lock; released in reverse, so a store
// call always holds the cross-process lock for its whole length.
int opt_store_call(opt_t *h, const std::function<int(opt_t *)> &work) {
  int rv = 1, result = 1;
  // Starts empty because the release at exit also runs when the mutex or the file lock was not
  // obtained.
  dblock_held_t held = {};
  apr_status_t st;
  if (!h) {
    LOG("options store has no handle");
    return 1;
  }
  CHECK_APR(dblock_lock_mutex(&h->lock, &held));
  st = dblock_lock_file(&h->lock, &held);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "(flock %s) failed", h->lock.path);
    goto exit;
  }
  CHECK_RC(opt_open(h));
  // work runs with both locks held and the transaction open. It must finalize its statements, and
  // what it returns to the caller must be copied into a pool, since the connection is closed right
  // after.
  result = work(h);
  // A failing work is still committed: rows it wrote before failing stay.
  CHECK_RC(opt_close_db(h));
  // Reached only when the commit and close succeeded. If work returns 0 but the commit fails, rv
  // is still 1 and the caller sees the failure.
  rv = result;
exit:
  st = dblock_release(&h->lock, &held);
  if (st != APR_SUCCESS) {
    LOG_APR(st, "(flock %s) failed", h->lock.path);
    // A failed release turns the answer into 1 although the transaction has already been
    // committed.
    rv = 1;
  }
  return rv;
}

// ---- lookups ----

int lookup_cmdline(const char **out, const char *const *argv, int argc, const char *name, apr_pool_t *mp) {
  // Returns 0 both when the option is found and when it is absent; only *out tells them apart. An
  // option given with an empty value is found and yields "", not NULL.
  int rv = 1;
  apr_pool_t *scratch = nullptr;
  apr_getopt_t *os = nullptr;
  apr_getopt_option_t opts[2] = {{name, 256, 1, ""}, {nullptr, 0, 0, nullptr}};
  *out = nullptr;
  if (!argv || argc < 2) return 0;
  // The parser state lives in a scratch pool, so repeated lookups do not pile it up in mp. The
  // value is copied to mp before the scratch pool is destroyed.
  CHECK_APR(apr_pool_create(&scratch, mp));
  CHECK_APR(apr_getopt_init(&os, scratch, argc, argv));
  os->errfn = opt_getopt_silent_err;
  // With interleaving off, the scan ends at the first word that is not an option; anything after
  // it is not searched.
  os->interleave = 0;
  for (;;) {
    int optch = 0;
    const char *optarg = nullptr;
    apr_status_t st = apr_getopt_long(os, opts, &optch, &optarg);
    if (st == APR_EOF) break;
    // Errors for other options fall through and the loop goes on with the next argument. The first
    // match wins: "--port=1 --port=2" gives "1" for port.
    if (st == APR_SUCCESS && optch == 256) {
      CHECK_PTR(*out = apr_pstrdup(mp, optarg ? optarg : ""));
      break;
    }
  }
  rv = 0;
exit:
  if (scratch) apr_pool_destroy(scratch);
  return rv;
}

// A missing row is success with *out NULL. lower() on both sides makes the match ignore case,
// unlike the setters, which compare the name exactly.
static int lookup_sql(const char **out, sqlite3 *db, const char *name, apr_pool_t *mp) {
  int rv = 1, rc;
  sqlite3_stmt *stmt = nullptr;
  static const char SQL[] = "SELECT val FROM prefs  WHERE lower(name) = lower(?) LIMIT 1";
  *out = nullptr;
  if (opt_check_alnum(name) != 0) return 1;
  if (sqlite3_prepare_v2(db, SQL, -1, &stmt, nullptr) != SQLITE_OK ||
      sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC) != SQLITE_OK) {
    LOG("query %s failed: %s", SQL, sqlite3_errmsg(db));
    goto exit;
  }
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const unsigned char *v = sqlite3_column_text(stmt, 0);
    // Copied because SQLite's text is valid only until the statement is stepped or finalized. A
    // NULL val becomes "", so a row that exists is not mistaken for a missing one.
    CHECK_PTR(*out = apr_pstrdup(mp, v ? reinterpret_cast<const char *>(v) : ""));
  } else if (rc != SQLITE_DONE) {
    LOG("query %s failed: %s", SQL, sqlite3_errmsg(db));
    goto exit;
  }
  rv = 0;
exit:
  // Reached with a NULL stmt when the prepare failed; sqlite3_finalize ignores NULL.
  sqlite3_finalize(stmt);
  return rv;
}

// A plain INSERT: get_str calls this only after lookup_sql found no row for the name.
static int opt_insert_default(opt_t *h, const opt_default_t *d, const char *val) {
  int rv = 1;
  sqlite3_stmt *stmt = nullptr;
  static const char SQL[] = "INSERT INTO prefs     (name, val, editable, preserved) VALUES (?, ?, ?, ?)";
  CHECK_RC(sqlite3_prepare_v2(h->db, SQL, -1, &stmt, nullptr));
  CHECK_RC(sqlite3_bind_text(stmt, 1, d->name, -1, SQLITE_STATIC));
  CHECK_RC(sqlite3_bind_text(stmt, 2, val, -1, SQLITE_STATIC));
  CHECK_RC(sqlite3_bind_int(stmt, 3, d->editable));
  CHECK_RC(sqlite3_bind_int(stmt, 4, d->preserved));
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    LOG("sqlite3_step failed for %s", SQL);
    goto exit;
  }
  rv = 0;
exit:
  if (rv) LOG("sqlite query:%s err:%s", SQL, sqlite3_errmsg(h->db));
  sqlite3_finalize(stmt);
  return rv;
}

// Looks for $CACHEDIR/<name>.override. Every failure, such as an unset variable or an unreadable
// file, means "no override" and returns 0 with *out NULL.
static int opt_read_override_file(const char **out, const char *name, apr_pool_t *mp) {
  const char *cachedir = getenv("CACHEDIR");
  apr_file_t *f = nullptr;
  char buf[4096];
  // One byte is kept back for the NUL; content beyond 4095 bytes is not read.
  apr_size_t n = sizeof buf - 1;
  *out = nullptr;
  if (!cachedir) return 0;
  const char *path = apr_pstrcat(mp, cachedir, "/", name, ".override", nullptr);
  if (!path || apr_file_open(&f, path, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, mp) != APR_SUCCESS) return 0;
  apr_status_t st = apr_file_read_full(f, buf, n, &n);
  apr_file_close(f);
  // APR_EOF is the usual result, as the file is normally shorter than the buffer; n then holds the
  // bytes actually read.
  if (st != APR_SUCCESS && st != APR_EOF) return 0;
  buf[n] = '\0';
  // Drops the final newline that editors and echo append: "abc\n" gives "abc". The cut is at the
  // last newline, so anything behind it goes too.
  if (char *nl = strrchr(buf, '\n')) *nl = '\0';
  LOG("using override value for '%s' from '%s' ('%s')", name, path, opt_is_secret(name) ? "(hidden)" : buf);
  *out = apr_pstrdup(mp, buf);
  return 0;
}

// A default that names the home directory ("~/...") is resolved when it is
// first used, so the stored row holds this user's real path.
static int opt_default_value(const char **val, const opt_default_t *d, apr_pool_t *mp) {
  // Only a leading "~/" is expanded; every other default is handed out as the pointer from the
  // table, which get_str then copies.
  if (d->val[0] == '~' && d->val[1] == '/') return path_expand(val, d->val, mp);
  *val = d->val;
  return 0;
}

// The first source that has the option wins: override file, environment, command line, database,
// built-in default. Must run inside opt_store_call, since the later steps use h->db. With nullok
// an unknown option is success with *out NULL, but a name with characters other than letters,
// digits and "_" still fails at the database step.
int get_str(const char **out, const char *name, opt_t *h, int nullok, apr_pool_t *mp) {
  int rv = 1;
  const char *v = nullptr;
  *out = nullptr;
  CHECK_RC(opt_read_override_file(&v, name, mp));
  if (v) {
    *out = v;
    return 0;
  }
  {
    char envname[1024];
    // The prefix takes 9 characters and the name at most 974, so the result fits the buffer. The
    // variable name keeps the case the caller used: "Port" is looked up as OVERRIDE_Port.
    apr_snprintf(envname, sizeof envname, "OVERRIDE_%.974s", name);
    if (const char *e = getenv(envname)) {
      LOG("using override value for '%s' from env ('%s')", name, opt_is_secret(name) ? "(hidden)" : e);
      CHECK_PTR(*out = apr_pstrdup(mp, e));
      return 0;
    }
  }
  CHECK_RC(lookup_cmdline(&v, h->argv, h->argc, name, mp));
  if (v) {
    *out = v;
    return 0;
  }
  CHECK_RC(lookup_sql(&v, h->db, name, mp));
  if (v) {
    *out = v;
    return 0;
  }
  // Reached only when prefs has no row. The new row gets the spelling of the table, not the
  // caller's, and from then on the stored value is used even if the built-in default changes.
  for (const opt_default_t *d = OPT_DEFAULTS; d->name; d++) {
    if (strcasecmp(d->name, name) != 0) continue;
    CHECK_RC(opt_default_value(&v, d, mp));
    CHECK_PTR(*out = apr_pstrdup(mp, v));
    opt_insert_default(h, d, v);  // logged; the lookup still has its value
    return 0;
  }
  if (!nullok) {
    LOG("option %s not found on cmdline or in db %s", name, h->dbpath);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

int get_int64(int64_t *out, const char *name, opt_t *h, int nullok, apr_pool_t *mp) {
  const char *v = nullptr;
  *out = 0;
  // Always asks with nullok, so that a non-zero return is a real error and a missing option shows
  // as NULL and is judged here.
  if (get_str(&v, name, h, 1, mp) != 0) return 1;
  if (!v) {
    // *out stays 0, so the caller cannot tell a missing option from a stored 0.
    if (nullok) return 0;
    LOG("option %s not found on cmdline or in db %s", name, h->dbpath);
    return 1;
  }
  // strtoll: white space, sign, digits up to the first other character,
  // saturating at the 64-bit limits.
  *out = strtoll(v, nullptr, 10);
  return 0;
}

// Keeps the low 32 bits without a range check: 4294967297 becomes 1 and 2147483648 becomes
// -2147483648. On failure *out is 0.
int get_int(int32_t *out, const char *name, opt_t *h, int nullok, apr_pool_t *mp) {
  int64_t v = 0;
  int rv = get_int64(&v, name, h, nullok, mp);
  *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
  return rv;
}

// ---- setters ----

static int opt_update(opt_t *h, const char *sql, const char *name, const char *value, int *changed) {
  int rv = 1;
  sqlite3_stmt *stmt = nullptr;
  // The statement text must have the value as its first parameter and the name as its second.
  CHECK_RC(sqlite3_prepare_v2(h->db, sql, -1, &stmt, nullptr));
  CHECK_RC(sqlite3_bind_text(stmt, 1, value, -1, SQLITE_STATIC));
  CHECK_RC(sqlite3_bind_text(stmt, 2, name, -1, SQLITE_STATIC));
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    LOG("sqlite3_step failed for %s", sql);
    goto exit;
  }
  // Counts the rows the UPDATE matched, including those that already held the same value. Left
  // untouched on failure.
  if (changed) *changed = sqlite3_changes(h->db);
  rv = 0;
exit:
  sqlite3_finalize(stmt);
  return rv;
}

// Updates only; it does not create a row. For a name without one nothing is stored, and the answer
// is still 0.
int set_str(opt_t *h, const char *name, const char *value, apr_pool_t *) {
  return opt_update(h, "UPDATE prefs SET val = ? WHERE name = ?", name, value, nullptr);
}

int set_int(opt_t *h, const char *name, int32_t value, apr_pool_t *mp) {
  return set_str(h, name, apr_psprintf(mp, "%d", value), mp);
}

// With 100 stored, now = 100 stores 101, a further call with 100 stores 102, and now = 200 stores
// 200. A clock that was set back also gives stored + 1, so the stamp keeps growing until
// INT32_MAX, where now is taken as it is.
int set_updatetime(opt_t *h, int32_t now, apr_pool_t *mp) {
  int rv = 1;
  int32_t stored = 0;
  CHECK_RC(get_int(&stored, "updatetime", h, 1, mp));
  // Whole seconds: a second change within the same second must still move
  // the stamp, or the processes that reload on a new stamp never see it.
  CHECK_RC(set_int(h, "updatetime", stored < INT32_MAX && stored >= now ? stored + 1 : now, mp));
  rv = 0;
exit:
  return rv;
}

static int update_if_editable(opt_t *h, const char *name, const char *value) {
  int changed = 0;
  if (opt_update(h, "UPDATE prefs SET val = ? WHERE name = ? and editable != 0", name, value, &changed) != 0)
    return 1;
  // No changed row means the name is unknown or the row is not editable. That is logged but still
  // returned as success.
  if (changed != 1)
    LOG("did not update pref '%s' to '%s' (%d)", name, opt_is_secret(name) ? "(hidden)" : value, changed);
  return 0;
}

// ---- lists ----

int str_array_get(apr_array_header_t **out, const char *table, opt_t *h, int, apr_pool_t *mp) {
  // A list given on the command line replaces the table completely; the two are not merged. *out
  // is set only on success.
  int rv = 1, rc;
  const char *cmdline = nullptr, *sql = nullptr;
  sqlite3_stmt *stmt = nullptr;
  apr_array_header_t *list = nullptr;
  *out = nullptr;
  CHECK_PTR(list = apr_array_make(mp, 50, sizeof(const char *)));
  CHECK_RC(lookup_cmdline(&cmdline, h->argv, h->argc, table, mp));
  if (cmdline) {
    char **words = nullptr;
    // Splits on white space and honours quotes, so --table="a 'b c'" gives the two entries a and b
    // c.
    CHECK_APR(apr_tokenize_to_argv(cmdline, &words, mp));
    for (char **w = words; *w; w++) APR_ARRAY_PUSH(list, const char *) = *w;
    *out = list;
    return 0;
  }
  if (opt_check_alnum(table) != 0 || !opt_list_table(table)) goto exit;
  // "SELECT *" with column 0 read below: the value must be the first column of each list table.
  CHECK_PTR(sql = apr_psprintf(mp, "SELECT * FROM %s", table));
  if (sqlite3_prepare_v2(h->db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    LOG("query '%s' failed: %s", sql, sqlite3_errmsg(h->db));
    goto exit;
  }
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char *v = sqlite3_column_text(stmt, 0);
    // Rows holding NULL are skipped, so the list has no NULL entries from the table.
    if (v) APR_ARRAY_PUSH(list, const char *) = apr_pstrdup(mp, reinterpret_cast<const char *>(v));
  }
  if (rc != SQLITE_DONE) {
    LOG("query '%s' failed: %s", sql, sqlite3_errmsg(h->db));
    goto exit;
  }
  *out = list;
  rv = 0;
exit:
  sqlite3_finalize(stmt);
  return rv;
}

// 1 means yes. Both names end up in SQL text, so the column must be exactly the one registered for
// its table.
static int opt_list_column_ok(const char *table, const char *column) {
  const opt_list_table_t *t = opt_list_table(table);
  if (!t) return 0;
  if (strcmp(t->column, column) != 0) {
    LOG("`%s` is not the column of %s", column, table);
    return 0;
  }
  return 1;
}

// Runs sql with value and value2 (when set) bound as its first two parameters.
static int opt_exec_bound(opt_t *h, const char *sql, const char *value, const char *value2) {
  int rv = 1;
  sqlite3_stmt *stmt = nullptr;
  CHECK_RC(sqlite3_prepare_v2(h->db, sql, -1, &stmt, nullptr));
  // A NULL argument is left unbound, which SQLite treats as NULL; statements without parameters
  // pass NULL for both.
  if (value) CHECK_RC(sqlite3_bind_text(stmt, 1, value, -1, SQLITE_STATIC));
  if (value2) CHECK_RC(sqlite3_bind_text(stmt, 2, value2, -1, SQLITE_STATIC));
  // Only statements that yield no rows fit here: a SELECT with a result would give SQLITE_ROW and
  // count as failure.
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    LOG("sqlite3_step failed");
    goto exit;
  }
  rv = 0;
exit:
  sqlite3_finalize(stmt);
  return rv;
}

// Deletes every row with this value. Deleting a value that is not there succeeds.
static int str_array_del(const char *value, const char *column, const char *table, opt_t *h, apr_pool_t *mp) {
  const char *sql = nullptr;
  if (opt_list_column_ok(table, column)) {
    sql = apr_psprintf(mp, "delete from %s where %s = ?", table, column);
    if (sql && opt_exec_bound(h, sql, value, nullptr) == 0) return 0;
  }
  LOG("sqlite query:%s err:%s", sql ? sql : "-", sqlite3_errmsg(h->db));
  return 1;
}

static int str_array_add(const char *value, const char *column, const char *table, opt_t *h, apr_pool_t *mp) {
  const char *sql = nullptr;
  // Deleting first keeps the value from appearing twice. It also checks table and column, which
  // the insert below relies on when it pastes them into its text.
  if (str_array_del(value, column, table, h, mp) != 0) return 1;
  sql = apr_psprintf(mp, "insert into %s (%s) values (?)", table, column);
  if (sql && opt_exec_bound(h, sql, value, nullptr) == 0) return 0;
  LOG("sqlite query:%s err:%s", sql ? sql : "-", sqlite3_errmsg(h->db));
  return 1;
}

static int table_reset(const char *table, const char *deftable, opt_t *h, apr_pool_t *mp) {
  const char *sqls[2];
  if (!opt_list_table(table) || !opt_list_table(deftable)) return 1;
  sqls[0] = apr_psprintf(mp, "delete from %s", table);
  // "select *" copies by position, so both tables must have the same columns in the same order.
  sqls[1] = apr_psprintf(mp, "insert into %s select * from %s", table, deftable);
  for (const char *sql : sqls) {
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(h->db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    // Finalized before rc is tested, so the error return leaves no open statement that would make
    // the close of the connection fail.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
      LOG("step %s returned %d", sql, rc);
      return 1;
    }
  }
  return 0;
}

// patterns is the complete new list, not an addition; NULL or an empty array leaves the table
// empty.
static int set_exclude_patterns(opt_t *h, const apr_array_header_t *patterns) {
  static const char INS[] = "INSERT OR IGNORE INTO excludepatterns(pattern) VALUES (?)";
  if (opt_exec_bound(h, "DELETE FROM excludepatterns", nullptr, nullptr) != 0) return 1;
  for (int i = 0; patterns && i < patterns->nelts; i++) {
    if (opt_exec_bound(h, INS, APR_ARRAY_IDX(patterns, i, const char *), nullptr) != 0) {
      LOG("sqlite3_step failed for %s", INS);
      return 1;
    }
  }
  return 0;
}

// Appends to prefs, which the caller must have made for opt_pref_t elements. After a failure the
// array may hold the rows read so far.
static int fetch_all(opt_t *h, apr_array_header_t *prefs, apr_pool_t *mp) {
  int rv = 1, rc;
  sqlite3_stmt *stmt = nullptr;
  static const char SQL[] = "SELECT name, val, preserved FROM prefs";
  CHECK_RC(sqlite3_prepare_v2(h->db, SQL, -1, &stmt, nullptr));
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const char *name = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
    const char *val = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1));
    opt_pref_t *p = nullptr;
    // A NULL name or value fails the whole fetch, whereas lookup_sql reads a NULL value as "".
    CHECK_PTR(name);
    CHECK_PTR(val);
    // p points into the array and is valid only until the next push, which may move the elements.
    p = &APR_ARRAY_PUSH(prefs, opt_pref_t);
    CHECK_PTR(p->name = apr_pstrdup(mp, name));
    CHECK_PTR(p->val = apr_pstrdup(mp, val));
    p->preserved = sqlite3_column_int(stmt, 2);
  }
  if (rc != SQLITE_DONE) {
    LOG("query did not return SQLITE_DONE");
    goto exit;
  }
  rv = 0;
exit:
  if (rv) LOG("sqlite query:%s err:%s", SQL, sqlite3_errmsg(h->db));
  sqlite3_finalize(stmt);
  return rv;
}

// Touches every row, editable or not, and every occurrence, with case respected: "/old" to "/new"
// turns "/old/a:/old/b" into "/new/a:/new/b". Neither text may be NULL, because REPLACE with a
// NULL argument yields NULL and would wipe the values.
static int find_and_replace(opt_t *h, const char *find, const char *replace) {
  static const char SQL[] = "UPDATE prefs SET val = REPLACE(val, ?, ?)";
  if (opt_exec_bound(h, SQL, find, replace) == 0) return 0;
  LOG("sqlite query:%s err:%s", SQL, sqlite3_errmsg(h->db));
  return 1;
}

// ---- public operations ----

int opt_str(const char **out, const char *name, opt_t *handle, int nullok, apr_pool_t *mp) {
  // Capturing by reference is fine here and in the operations below, because opt_store_call runs
  // the work before it returns. The string lives in mp and outlasts the closed database.
  return opt_store_call(handle, [&](opt_t *h) { return get_str(out, name, h, nullok, mp); });
}

int opt_int(int32_t *out, const char *name, opt_t *handle, int nullok, apr_pool_t *mp) {
  return opt_store_call(handle, [&](opt_t *h) { return get_int(out, name, h, nullok, mp); });
}

int opt_str_array(apr_array_header_t **out, const char *table, opt_t *handle, int nullok, apr_pool_t *mp) {
  return opt_store_call(handle, [&](opt_t *h) { return str_array_get(out, table, h, nullok, mp); });
}

int opt_str_array_add(const char *value, const char *column, const char *table, opt_t *handle, apr_pool_t *mp) {
  // The delete and the insert share one transaction, so other connections do not see the list
  // without the value in between.
  return opt_store_call(handle, [&](opt_t *h) { return str_array_add(value, column, table, h, mp); });
}

int opt_str_array_del(const char *value, const char *column, const char *table, opt_t *handle, apr_pool_t *mp) {
  return opt_store_call(handle, [&](opt_t *h) { return str_array_del(value, column, table, h, mp); });
}

int opt_table_reset(const char *table, const char *deftable, opt_t *handle, apr_pool_t *mp) {
  return opt_store_call(handle, [&](opt_t *h) { return table_reset(table, deftable, h, mp); });
}

int opt_set(opt_t *handle, const char *name, const char *value, apr_pool_t *mp) {
  return opt_store_call(handle, [&](opt_t *h) { return set_str(h, name, value, mp); });
}

int opt_set_int(opt_t *handle, const char *name, int32_t value, apr_pool_t *mp) {
  return opt_store_call(handle, [&](opt_t *h) { return set_int(h, name, value, mp); });
}

int opt_set_updatetime(opt_t *handle, int32_t now, apr_pool_t *mp) {
  // Reading the old stamp and writing the new one happen under one hold of the lock, so two
  // processes using the store cannot both start from the same stamp.
  return opt_store_call(handle, [&](opt_t *h) { return set_updatetime(h, now, mp); });
}

int opt_update_if_editable(opt_t *handle, const char *name, const char *value, apr_pool_t *) {
  return opt_store_call(handle, [&](opt_t *h) { return update_if_editable(h, name, value); });
}

int opt_set_exclude_patterns(opt_t *handle, const apr_array_header_t *patterns, apr_pool_t *) {
  return opt_store_call(handle, [&](opt_t *h) { return set_exclude_patterns(h, patterns); });
}

int opt_fetch_all(opt_t *handle, apr_array_header_t *prefs, apr_pool_t *mp) {
  return opt_store_call(handle, [&](opt_t *h) { return fetch_all(h, prefs, mp); });
}

int opt_find_and_replace(opt_t *handle, const char *find, const char *replace, apr_pool_t *) {
  return opt_store_call(handle, [&](opt_t *h) { return find_and_replace(h, find, replace); });
}

// Blocks without a time limit until ISREADY is non-zero; a missing option counts as 0. A failing
// lookup ends the wait with 1.
int opt_wait_until_ready(opt_t *handle, apr_pool_t *mp) {
  for (int pass = 0;; pass++) {
    int32_t ready = 0;
    // Each pass is a store call of its own, so the locks are free during the sleep and another
    // process can set the option.
    if (opt_int(&ready, "ISREADY", handle, 1, mp) != 0) return 1;
    if (ready) return 0;
    // Logs on the first pass and then on every tenth, about once in ten seconds.
    if (pass % 10 == 0) LOG("cfg is not initialized ... waiting until it is");
    apr_sleep(apr_time_from_sec(1));
  }
}
