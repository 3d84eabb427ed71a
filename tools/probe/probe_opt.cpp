// Sub-commands over the options store and the global options record. Options
// after the positional arguments ("--name=value") reach the store's
// command-line lookup, e.g. "--cfgdb=PATH".
#include <apr_sha1.h>
#include <apr_strings.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "config/opt.h"
#include "net/opt_decrypt.h"
#include "probe.h"
#include "probe_cfg.h"

static int probe_opt_get(int argc, const char *const *argv, apr_pool_t *mp) {
  opt_t *h = nullptr;
  const char *v = nullptr;
  if (argc < 1) return probe_usage("opt-get");
  if (probe_cfg_handle(&h, 1, argc, argv, mp) != 0 || opt_str(&v, argv[0], h, 1, mp) != 0) return 1;
  if (!v) return 2;
  printf("%s\n", v);
  return 0;
}
PROBE_COMMAND("opt-get", "NAME [--option=value...]", probe_opt_get);

// The row of an option that has none, made from its default row's flags
// with value as its value.
static int probe_opt_insert(opt_t *h, const opt_default_t *d, const char *value) {
  static const char SQL[] = "INSERT INTO prefs (name, val, editable, preserved) VALUES (?, ?, ?, ?)";
  sqlite3_stmt *stmt = nullptr;
  int rc = sqlite3_prepare_v2(h->db, SQL, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, 1, d->name, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, 2, value, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 3, d->editable);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 4, d->preserved);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc == SQLITE_DONE) return 0;
  fprintf(stderr, "cannot add the row of option '%s': %s\n", d->name, sqlite3_errmsg(h->db));
  return 1;
}

// The store's setter changes existing rows only; a seeded configuration must
// not report a value it never stored. So an option without a row gets one
// (from its default row's flags) in the same store call, and a name that is
// neither a row nor a default (names match exactly, as the setter's) fails.
// Several NAME VALUE pairs go in one call (one process and one store call to
// seed a configuration), in order; the first name that fails ends it, the
// pairs before it stay stored.
static int probe_opt_set1(opt_t *s, const char *name, const char *value, apr_pool_t *mp) {
  if (set_str(s, name, value, mp) != 0) return 1;
  if (sqlite3_changes(s->db) > 0) return 0;
  for (const opt_default_t *d = OPT_DEFAULTS; d->name; d++)
    if (strcmp(d->name, name) == 0) return probe_opt_insert(s, d, value);
  fprintf(stderr, "no option '%s': no row and no default\n", name);
  return 1;
}

static int probe_opt_set(int argc, const char *const *argv, apr_pool_t *mp) {
  opt_t *h = nullptr;
  if (argc < 2) return probe_usage("opt-set");
  // The first pair is taken as it stands; more pairs follow until an option.
  int npos = 2;
  while (npos < argc && strncmp(argv[npos], "--", 2) != 0) npos += 2;
  if (npos > argc) return probe_usage("opt-set");
  if (probe_cfg_handle(&h, npos, argc, argv, mp) != 0) return 1;
  return opt_store_call(h, [&](opt_t *s) {
    for (int i = 0; i + 1 < npos; i += 2)
      if (probe_opt_set1(s, argv[i], argv[i + 1], mp) != 0) return 1;
    return 0;
  });
}
PROBE_COMMAND("opt-set", "NAME VALUE [NAME VALUE...] [--option=value...]", probe_opt_set);

static void probe_print_field(const opt_field_t *f, const global_options_t *g) {
  const char *base = reinterpret_cast<const char *>(g) + f->offset;
  printf("%s=", f->name);
  if (opt_is_secret(f->name)) {
    printf("%s\n", base[0] ? "(set)" : "(empty)");
    return;
  }
  switch (f->kind) {
    case OPT_FIELD_I32:
      printf("%d\n", *reinterpret_cast<const int32_t *>(base));
      break;
    case OPT_FIELD_I64:
      printf("%lld\n", static_cast<long long>(*reinterpret_cast<const int64_t *>(base)));
      break;
    case OPT_FIELD_STR:
      printf("%s\n", base);
      break;
    case OPT_FIELD_ARR:
      for (const char *e = base; *e; e += strlen(e) + 1) printf("%s%s", e == base ? "" : "|", e);
      printf("\n");
      break;
  }
}

static int probe_opt_dump(int argc, const char *const *argv, apr_pool_t *mp) {
  opt_t *h = nullptr;
  if (probe_cfg_handle(&h, 0, argc, argv, mp) != 0 || opt_update_global_options(h, mp) != 0) return 1;
  for (const opt_field_t *f = OPT_FIELDS; f->name; f++) probe_print_field(f, OPT);
  return 0;
}
PROBE_COMMAND("opt-dump", "[--option=value...]", probe_opt_dump);

// Fills and decrypts the record; prints the SHA-1 of each key-material field
// (never the secret itself), so a test can compare it with what it stored.
static int probe_opt_decrypt(int argc, const char *const *argv, apr_pool_t *mp) {
  opt_t *h = nullptr;
  if (probe_cfg_handle(&h, 0, argc, argv, mp) != 0 || opt_update_global_options(h, mp) != 0 ||
      opt_decrypt_global_options(nullptr, nullptr, mp) != 0)
    return 1;
  const struct {
    const char *name, *value;
  } fields[] = {{"privkey", OPT->privkey}, {"metakey", OPT->metakey}, {"devicesig", OPT->devicesig}};
  for (auto &f : fields) {
    unsigned char digest[APR_SHA1_DIGESTSIZE];
    apr_sha1_ctx_t ctx;
    apr_sha1_init(&ctx);
    apr_sha1_update(&ctx, f.value, static_cast<unsigned int>(strlen(f.value)));
    apr_sha1_final(digest, &ctx);
    printf("%s=", f.name);
    for (unsigned char b : digest) printf("%02x", b);
    printf("\n");
  }
  return 0;
}
PROBE_COMMAND("opt-decrypt", "[--option=value...]", probe_opt_decrypt);
