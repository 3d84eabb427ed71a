// The global options record: its fill from the options store. The record,
// the built-in option defaults and the fill order are generated from
// engine/gen/options.txt (opt_autogen.cpp).
#include <apr_strings.h>

#include <cstddef>
#include <cstring>

#include "base/log.h"
#include "config/opt.h"
#include "crypto/keycache.h"

std::mutex OPT_KEY_MUTEX;
int SAVED_ARGC = 0;
const char *const *SAVED_ARGV = nullptr;
const char *const *SAVED_ENV = nullptr;

int opt_global_init(int argc, const char *const *argv, const char *const *env, apr_pool_t *) {
  memset(&GLOBAL_OPTIONS, 0, sizeof GLOBAL_OPTIONS);
  if (argv) SAVED_ARGV = argv;
  if (env) SAVED_ENV = env;
  if (argc) SAVED_ARGC = argc;
  OPT = nullptr;
  return 0;
}

int copy_str_item(opt_t *handle, char *field, int width, const char *name, int isoptional, apr_pool_t *mp) {
  const char *v = nullptr;
  if (get_str(&v, name, handle, isoptional, mp) != 0) return 1;
  if (!v) {
    field[0] = '\0';
    return 0;
  }
  size_t len = strlen(v);
  if (len > static_cast<size_t>(width - 1)) {
    LOG("buffer for item %s too small, want %d got %d", name, static_cast<int>(len + 1), width);
    return 1;
  }
  memcpy(field, v, len + 1);
  return 0;
}

// On overflow the field keeps its previous list: the entries are assembled
// aside and copied only when all of them fit.
int copy_arr_item(opt_t *handle, char *field, int width, const char *name, int isoptional,
                  const apr_array_header_t *extra, apr_pool_t *mp) {
  apr_array_header_t *list = nullptr;
  char *buf = nullptr;
  size_t room = static_cast<size_t>(width - 1), used = 0;
  if (str_array_get(&list, name, handle, isoptional, mp) != 0 || !list) return 1;
  if (extra) apr_array_cat(list, extra);
  buf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(width)));
  if (!buf) return 1;
  for (int i = 0; i < list->nelts; i++) {
    const char *e = APR_ARRAY_IDX(list, i, const char *);
    size_t len = strlen(e);
    if (len + 1 > room) {
      LOG("buffer for array item %s too small", name);
      return 1;
    }
    if (len == 0) continue;
    memcpy(buf + used, e, len + 1);
    used += len + 1;
    room -= len + 1;
  }
  buf[used++] = '\0';
  memcpy(field, buf, used);
  return 0;
}

static size_t opt_field_size(const opt_field_t *f) {
  switch (f->kind) {
    case OPT_FIELD_I32:
      return sizeof(int32_t);
    case OPT_FIELD_I64:
      return sizeof(int64_t);
    default:
      return static_cast<size_t>(f->width);
  }
}

static int opt_fill_field(opt_t *h, const opt_field_t *f, global_options_t *g, apr_pool_t *mp) {
  char *base = reinterpret_cast<char *>(g) + f->offset;
  switch (f->kind) {
    case OPT_FIELD_I32:
      return get_int(reinterpret_cast<int32_t *>(base), f->name, h, 0, mp);
    case OPT_FIELD_I64:
      return get_int64(reinterpret_cast<int64_t *>(base), f->name, h, 0, mp);
    case OPT_FIELD_STR:
      return copy_str_item(h, base, f->width, f->name, 0, mp);
    case OPT_FIELD_ARR:
      return copy_arr_item(h, base, f->width, f->name, 0, nullptr, mp);
  }
  return 1;
}

int update_global_options(opt_t *handle, apr_pool_t *mp) {
  // The key fields are read and written back under their mutex, so that
  // they appear together and never race an unlock.
  std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
  // Written once: every thread reads the pointer without a lock.
  if (OPT != &GLOBAL_OPTIONS) OPT = &GLOBAL_OPTIONS;
  // Other threads read the record without a lock while it is reloaded. The
  // values are read into a copy first, and only the fields whose bytes
  // changed are written back: a reload that changes nothing writes nothing,
  // so a reader can never see a text in the middle of being rewritten.
  auto *fresh = static_cast<global_options_t *>(apr_palloc(mp, sizeof(global_options_t)));
  memcpy(fresh, OPT, sizeof(global_options_t));
  for (const opt_field_t *f = OPT_FIELDS; f->name; f++) {
    char *base = reinterpret_cast<char *>(fresh) + f->offset;
    // Key material, once held (encrypted or already plain), stays until a
    // new attachment empties it.
    if (f->once && base[0] != '\0') continue;
    if (opt_fill_field(handle, f, fresh, mp) != 0) {
      LOG("%s failed (0x%x)", apr_psprintf(mp, "fill of %s", f->name), 1);
      return 1;
    }
  }
  for (const opt_field_t *f = OPT_FIELDS; f->name; f++) {
    size_t size = opt_field_size(f);
    char *to = reinterpret_cast<char *>(OPT) + f->offset;
    const char *from = reinterpret_cast<const char *>(fresh) + f->offset;
    if (memcmp(to, from, size) != 0) memcpy(to, from, size);
  }
  // The copy may hold plain keys.
  explicit_bzero(fresh->privkey, sizeof fresh->privkey);
  explicit_bzero(fresh->metakey, sizeof fresh->metakey);
  explicit_bzero(fresh->devicesig, sizeof fresh->devicesig);
  VERBOSE = OPT->verbose;
  return 0;
}

int opt_update_global_options(opt_t *handle, apr_pool_t *mp) {
  return opt_store_call(handle, [&](opt_t *h) { return update_global_options(h, mp); });
}

int opt_looks_encrypted(const char *value) {
  const char *p = value;
  while (*p >= '0' && *p <= '9') p++;
  return *p == ':';
}

int opt_copy_global_options(global_options_t *out) {
  if (!OPT) return 1;
  std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
  memcpy(out, OPT, sizeof *out);
  return 0;
}

opt_keys_t::opt_keys_t() {
  privkey[0] = '\0';
  metakey[0] = '\0';
  devicesig[0] = '\0';
}

opt_keys_t::~opt_keys_t() {
  explicit_bzero(privkey, sizeof privkey);
  explicit_bzero(metakey, sizeof metakey);
  explicit_bzero(devicesig, sizeof devicesig);
}

int opt_copy_keys(opt_keys_t *out, const global_options_t *from) {
  if (!from) return 1;
  std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
  memcpy(out->privkey, from->privkey, sizeof out->privkey);
  memcpy(out->metakey, from->metakey, sizeof out->metakey);
  memcpy(out->devicesig, from->devicesig, sizeof out->devicesig);
  return 0;
}

void opt_forget_keys(void) {
  {
    std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
    GLOBAL_OPTIONS.privkey[0] = '\0';
    GLOBAL_OPTIONS.metakey[0] = '\0';
    GLOBAL_OPTIONS.devicesig[0] = '\0';
  }
  // What was worked out from the keys leaves with them.
  keycache_wipe();
}
