// Sub-commands over the options store and the global options record. Options
// after the positional arguments ("--name=value") reach the store's
// command-line lookup, e.g. "--cfgdb=PATH".
#include <apr_sha1.h>
#include <apr_strings.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "config/opt.h"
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

static int probe_opt_set(int argc, const char *const *argv, apr_pool_t *mp) {
  opt_t *h = nullptr;
  if (argc < 2) return probe_usage("opt-set");
  if (probe_cfg_handle(&h, 2, argc, argv, mp) != 0) return 1;
  return opt_set(h, argv[0], argv[1], mp) == 0 ? 0 : 1;
}
PROBE_COMMAND("opt-set", "NAME VALUE [--option=value...]", probe_opt_set);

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
