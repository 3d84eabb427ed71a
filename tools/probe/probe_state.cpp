/*
 * Builds the state handle that the state sub-commands work on, prints records, and reads records
 * from JSON. The handle comes first: it takes its directory from the located cfg.db and its
 * settings from the options loaded out of that file. Printing and reading share one field table,
 * whose offset, kind and flag bit let both reach a field of state_info_t without naming it. A
 * member that is read in sets the same flag that printing tests.
 */
#include "probe_state.h"

#include <apr_strings.h>
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "config/opt.h"
#include "config/util_cfgdir.h"
#include "probe_args.h"

int probe_state_handle(state_t **s, int *argc, const char *const **argv, apr_pool_t *mp) {
  static const char *const OPT_ARGV[] = {"zelvo-probe", nullptr};
  // One slot more than the arguments, zeroed, so the list still ends in a null pointer when
  // nothing is removed.
  const char **pos = static_cast<const char **>(apr_pcalloc(mp, sizeof(char *) * static_cast<size_t>(*argc + 1)));
  int npos = 0;
  const char *cfgdb = nullptr, *dir = nullptr;
  opt_t *h = nullptr;
  int linger = -1;
  for (int k = 0; k < *argc; k++) {
    const char *a = (*argv)[k];
    if (strncmp(a, "--linger=", 9) == 0) {
      // Returns before argc and argv are rewritten, so a bad option leaves the caller's arguments
      // as they were.
      if (probe_arg_int(a + 9, &linger) != 0) return 2;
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
  // The located path must end in "/cfg.db": its seven characters are cut off, so "/tmp/c/cfg.db"
  // gives "/tmp/c" and the database becomes "/tmp/c/state.db".
  dir = apr_pstrndup(mp, cfgdb, strlen(cfgdb) - strlen("/cfg.db"));
  if (state_create(s, apr_pstrcat(mp, dir, "/state.db", nullptr), apr_pstrcat(mp, dir, "/state.db.lock", nullptr),
                   OPT, mp) != 0) {
    fprintf(stderr, "state_create failed\n");
    return 1;
  }
  state_set_linger_open(*s, linger);
  return 0;
}

void probe_print_info(const state_info_t *i) {
  const char *base = reinterpret_cast<const char *>(i);
  for (int k = 0; k < STATE_INFO_FIELD_COUNT; k++) {
    const state_info_field_t &f = STATE_INFO_FIELDS[k];
    // A field whose bit is 3 is tested with the mask 8; an unset field prints nothing at all,
    // unlike a set but empty text.
    if (!(i->setflags & (UINT64_C(1) << f.bit))) continue;
    const void *p = base + f.offset;
    const char *text = nullptr;
    switch (f.kind) {
      case STATE_INFO_INT64:
        printf("%s=%lld\n", f.name, static_cast<long long>(*static_cast<const int64_t *>(p)));
        break;
      case STATE_INFO_INT32:
        printf("%s=%d\n", f.name, *static_cast<const int32_t *>(p));
        break;
      case STATE_INFO_TEXT:
        text = *static_cast<const char *const *>(p);
        if (f.secret)
          printf("%s=%s\n", f.name, text && *text ? "(set)" : "(empty)");
        else
          printf("%s=%s\n", f.name, text ? text : "");
        break;
    }
  }
  printf("\n");
}

void probe_print_infos(const apr_array_header_t *arr) {
  for (int k = 0; k < arr->nelts; k++) probe_print_info(APR_ARRAY_IDX(arr, k, const state_info_t *));
}

// One member into its field; 1 with a message for a member of another name
// or kind.
static int probe_info_member(state_info_t *info, const cJSON *m, const char *const *names, apr_pool_t *mp) {
  const state_info_field_t *f = nullptr;
  // A name must be in the caller's list and also in the field table; the list alone is not enough,
  // as f stays null.
  for (const char *const *n = names; *n && !f; n++)
    if (strcmp(*n, m->string) == 0) f = state_info_field(m->string);
  if (!f) {
    fprintf(stderr, "unknown field '%s'\n", m->string);
    return 1;
  }
  char *p = reinterpret_cast<char *>(info) + f->offset;
  if (f->kind == STATE_INFO_TEXT) {
    if (!cJSON_IsString(m)) {
      fprintf(stderr, "field '%s' must be a string\n", m->string);
      return 1;
    }
    *reinterpret_cast<const char **>(p) = apr_pstrdup(mp, m->valuestring);
  } else {
    int64_t v = 0;
    if (cJSON_IsNumber(m)) {
      // Beyond 2^53 a double loses digits: such ids come as strings.
      if (m->valuedouble != std::trunc(m->valuedouble) || std::fabs(m->valuedouble) > 9007199254740992.0) {
        fprintf(stderr, "field '%s' must be a whole number\n", m->string);
        return 1;
      }
      // Exact, since the check above leaves whole numbers up to 2^53 in size: 12.0 becomes 12,
      // while 12.5 has been turned away.
      v = static_cast<int64_t>(m->valuedouble);
    } else if (!cJSON_IsString(m) || probe_arg_int64(m->valuestring, &v) != 0) {
      fprintf(stderr, "field '%s' must be a number\n", m->string);
      return 1;
    }
    if (f->kind == STATE_INFO_INT32)
      *reinterpret_cast<int32_t *>(p) = static_cast<int32_t>(v);
    else
      *reinterpret_cast<int64_t *>(p) = v;
  }
  // Set last, so a rejected member leaves its flag as it was.
  info->setflags |= UINT64_C(1) << f->bit;
  return 0;
}

int probe_read_infos(apr_array_header_t *l, const char *path, const state_info_t *preset,
                     const char *const *names, apr_pool_t *mp) {
  const cJSON *arr = nullptr;
  if (probe_arg_json_array(path, &arr, mp) != 0) return 1;
  for (const cJSON *obj = arr->child; obj; obj = obj->next) {
    auto *info = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    // Copies the preset's text pointers and flags, not the text itself, so that text must outlive
    // the records.
    if (preset) *info = *preset;
    for (const cJSON *m = obj->child; m; m = m->next)
      if (probe_info_member(info, m, names, mp) != 0) return 1;
    // Pushed only once every member has been accepted. On a failure the records before the bad one
    // stay in l.
    APR_ARRAY_PUSH(l, state_info_t *) = info;
  }
  return 0;
}

// Entries without calls are skipped before their name is compared. The result points into the
// handle itself, so it must not be used after the handle is gone.
const state_usage_t *probe_usage_entry(state_t *s, const char *name) {
  for (const state_usage_t &u : s->usage)
    if (u.calls && strcmp(u.name, name) == 0) return &u;
  return nullptr;
}
