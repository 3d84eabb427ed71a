// Options store (cfg.db) and the global options record. The record, its
// defaults, its fill table and the list tables are generated from
// engine/gen/options.txt.
#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_thread_mutex.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <mutex>

#include "base/dblock.h"
#include "base/opt_record.h"

extern int SAVED_ARGC;
extern const char *const *SAVED_ARGV;
extern const char *const *SAVED_ENV;

// The handle on cfg.db, one per process (a second one for a legacy
// configuration). No connection outlives one store call.
struct opt_t {
  const char *const *argv;
  int32_t argc;
  const char *dbpath;
  sqlite3 *db;
  dblock_t lock;  // the thread mutex and "<cfg.db>.lock"
};

// One row of prefs as opt_fetch_all returns it.
struct opt_pref_t {
  const char *name;
  const char *val;
  int32_t preserved;
};

// One row of the built-in option defaults.
struct opt_default_t {
  const char *name;
  const char *val;
  int32_t preserved;
  int32_t editable;
};

// The defaults table, closed by a row whose name is null.
extern const opt_default_t OPT_DEFAULTS[];

// A list table and the one column it is written through. Table and column
// names never come from anywhere else.
struct opt_list_table_t {
  const char *table;
  const char *column;
};
// Every list table, closed by a row whose table is null.
extern const opt_list_table_t OPT_LIST_TABLES[];

// Kinds of the record's fields, for walking the record by name.
enum opt_field_kind_t { OPT_FIELD_I32, OPT_FIELD_I64, OPT_FIELD_STR, OPT_FIELD_ARR };
struct opt_field_t {
  const char *name;
  opt_field_kind_t kind;
  size_t offset;
  int32_t width;  // bytes of a text or list field
  int32_t once;   // filled only while empty
};
// The record's fields in fill order, closed by a row whose name is null.
extern const opt_field_t OPT_FIELDS[];

// Options whose values are secrets: never logged or shown. The table is
// closed by a null.
extern const char *const OPT_SECRETS[];
int opt_is_secret(const char *name);

// 1 when name may follow "--" on a program's command line: an option, a
// list table, or "cfgdb" (the configuration database's path); else 0.
int opt_is_cmdline_name(const char *name);

// Handle operations.
int opt_create(opt_t **handle, const char *const **rest, const char *const *argv, int argc, apr_pool_t *mp);
int opt_create_legacy_v8(opt_t **handle, apr_pool_t *mp);
int opt_close(opt_t *handle);
const char *opt_dbpath(opt_t *handle);
int opt_wait_until_ready(opt_t *handle, apr_pool_t *mp);

// Public operations: each one store call.
int opt_str(const char **out, const char *name, opt_t *handle, int nullok, apr_pool_t *mp);
int opt_int(int32_t *out, const char *name, opt_t *handle, int nullok, apr_pool_t *mp);
int opt_str_array(apr_array_header_t **out, const char *table, opt_t *handle, int nullok, apr_pool_t *mp);
int opt_str_array_add(const char *value, const char *column, const char *table, opt_t *handle, apr_pool_t *mp);
int opt_str_array_del(const char *value, const char *column, const char *table, opt_t *handle, apr_pool_t *mp);
int opt_table_reset(const char *table, const char *deftable, opt_t *handle, apr_pool_t *mp);
int opt_set(opt_t *handle, const char *name, const char *value, apr_pool_t *mp);
int opt_set_int(opt_t *handle, const char *name, int32_t value, apr_pool_t *mp);
// Stamps "updatetime" (whole seconds) with the larger of now and the stored
// stamp plus one: every change moves it, two within one second too.
int opt_set_updatetime(opt_t *handle, int32_t now, apr_pool_t *mp);
int opt_update_if_editable(opt_t *handle, const char *name, const char *value, apr_pool_t *mp);
int opt_set_exclude_patterns(opt_t *handle, const apr_array_header_t *patterns, apr_pool_t *mp);
int opt_fetch_all(opt_t *handle, apr_array_header_t *prefs, apr_pool_t *mp);
int opt_find_and_replace(opt_t *handle, const char *find, const char *replace, apr_pool_t *mp);

// The store bracket: thread mutex, then the lock file, then cfg.db opened in
// one transaction; work runs inside it and its result is the call's result.
// A transaction that cannot be committed fails the call (its writes are
// gone); a reader of cfg.db outside the lock holds the commit back for at
// most OPT_BUSY_MSEC.
int opt_store_call(opt_t *handle, const std::function<int(opt_t *)> &work);
extern int OPT_BUSY_MSEC;

// Inside a store call only (the record fillers use them).
int get_str(const char **out, const char *name, opt_t *handle, int nullok, apr_pool_t *mp);
int get_int64(int64_t *out, const char *name, opt_t *handle, int nullok, apr_pool_t *mp);
int get_int(int32_t *out, const char *name, opt_t *handle, int nullok, apr_pool_t *mp);
int set_str(opt_t *handle, const char *name, const char *value, apr_pool_t *mp);
int set_int(opt_t *handle, const char *name, int32_t value, apr_pool_t *mp);
int set_updatetime(opt_t *handle, int32_t now, apr_pool_t *mp);
int str_array_get(apr_array_header_t **out, const char *table, opt_t *handle, int nullok, apr_pool_t *mp);

// The command-line lookup of one option over an argument vector.
int lookup_cmdline(const char **out, const char *const *argv, int argc, const char *name, apr_pool_t *mp);

// The global options record.
int opt_global_init(int argc, const char *const *argv, const char *const *env, apr_pool_t *mp);
int opt_update_global_options(opt_t *handle, apr_pool_t *mp);
int update_global_options(opt_t *handle, apr_pool_t *mp);
int copy_str_item(opt_t *handle, char *field, int width, const char *name, int isoptional, apr_pool_t *mp);
int copy_arr_item(opt_t *handle, char *field, int width, const char *name, int isoptional,
                  const apr_array_header_t *extra, apr_pool_t *mp);
typedef int (*opt_progress_fn_t)(void *data, int64_t done, int64_t total);

// The account's key material in OPT: the fields privkey, metakey and
// devicesig. They change together under OPT_KEY_MUTEX: an unlock publishes
// the three plain values at once, a new attachment empties them, a fill sets
// them only while empty. Threads other than the one that fills the record
// read them through opt_copy_global_options.
extern std::mutex OPT_KEY_MUTEX;
// 1 when value is an envelope: zero or more decimal digits, then ":".
int opt_looks_encrypted(const char *value);
// *out = OPT, the key fields read under OPT_KEY_MUTEX. 1 before the first fill.
int opt_copy_global_options(global_options_t *out);
// Empties the key fields of OPT, so that the next fill takes them from cfg.db.
void opt_forget_keys(void);

// A copy of a record's three key fields, for the readers outside the facade
// (the put context, the transfers): taken under OPT_KEY_MUTEX, so it holds
// the keys of one attachment, all plain or all locked, and stays so while a
// password change, a restore or a detach rewrites the record. It wipes
// itself when it goes.
struct opt_keys_t {
  char privkey[sizeof(global_options_t::privkey)];
  char metakey[sizeof(global_options_t::metakey)];
  char devicesig[sizeof(global_options_t::devicesig)];
  opt_keys_t();
  ~opt_keys_t();
  opt_keys_t(const opt_keys_t &) = delete;
  opt_keys_t &operator=(const opt_keys_t &) = delete;
};
// *out = the key fields of from (OPT or a record of the caller's own).
// 1 without a record.
int opt_copy_keys(opt_keys_t *out, const global_options_t *from);
