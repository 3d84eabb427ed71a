// Sub-commands over the engine's view of the sync folder: the exclusion
// rule, the listing of a folder, the walk over a folder tree, the digest
// steps of a rescan, and the local-tree forms of state-local. The commands
// that take paths relative to the sync folder run in the folder that the
// option sharedfolder names.
#include <apr_strings.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "probe.h"
#include "probe_args.h"
#include "probe_recon.h"
#include "probe_state.h"
#include "recon/recon_digest.h"
#include "recon/recon_listing.h"
#include "recon/recon_localtree.h"
#include "recon/recon_rebuild.h"

// A name for the terminal: valid UTF-8 as it is, every other byte as \xHH.
static std::string probe_name(const char *name) {
  // Walks the bytes up to the terminating NUL and copies each decoded sequence unchanged. The
  // string never holds a raw invalid byte, so listings stay printable whatever the file system
  // returns.
  std::string out;
  const utf8proc_uint8_t *p = reinterpret_cast<const utf8proc_uint8_t *>(name);
  while (*p) {
    utf8proc_int32_t cp;
    // The length of -1 tells utf8proc that the input ends at a NUL. A negative return marks a
    // malformed sequence; then a single byte is escaped and decoding resumes at the next one, so
    // `a`, 0xff, `b` comes out as `a\xffb`.
    utf8proc_ssize_t n = utf8proc_iterate(p, -1, &cp);
    if (n > 0) {
      out.append(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
      p += n;
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", *p);
      out += hex;
      p++;
    }
  }
  return out;
}

// Into the sync folder, as the sync worker runs.
static int probe_enter_sync_folder(state_t *s) {
  // An empty option is refused before chdir is tried. On success the whole process has moved, so
  // relative paths used afterwards resolve below the sync folder.
  if (!*s->defaults->sharedfolder || chdir(s->defaults->sharedfolder) != 0) {
    fprintf(stderr, "cannot enter the sync folder '%s'\n", s->defaults->sharedfolder);
    return 1;
  }
  return 0;
}

// ---- exclude ----

static int probe_exclude(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int parents = 0;
  // The handle call gets the addresses of argc and argv and may change both, so arguments are
  // counted and read only after it.
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  // The flag is recognised only as the second argument. Lowering argc lets the count check below
  // accept both forms.
  if (argc == 2 && strcmp(argv[1], "--parents") == 0) {
    parents = 1;
    argc--;
  }
  if (argc != 1) return probe_usage("exclude");
  // The answer is in the printed field alone: the exit status is 0 for an excluded path as well as
  // for one that is not.
  printf("excluded=%d\n", state_should_exclude_path(s, argv[0], parents, mp));
  return 0;
}
PROBE_COMMAND("exclude", "PATH [--parents]", probe_exclude);

// ---- ls-local ----

static int probe_list(state_t *s, const char *dir, apr_array_header_t *kids, bool print, apr_pool_t *mp) {
  // The three arrays differ in element type: kids holds pointers, excluded holds C strings,
  // leftout holds whole structs. Each size given here must match the type that APR_ARRAY_IDX names
  // below.
  apr_array_header_t *excluded = apr_array_make(mp, 4, sizeof(const char *));
  apr_array_header_t *leftout = apr_array_make(mp, 4, sizeof(state_leftout_t));
  int r = state_fetch_filesys_kids(s, dir, kids, excluded, leftout, mp);
  // A caller that passes print as false wants just the filled kids array; the excluded and
  // left-out names are then dropped.
  if (r != 0 || !print) return r;
  for (int k = 0; k < kids->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(kids, k, state_info_t *);
    printf("kid %s filetype=%d size=%lld\n", probe_name(i->label).c_str(), i->filetype,
           static_cast<long long>(i->size));
  }
  for (int k = 0; k < excluded->nelts; k++)
    printf("excludedname %s\n", probe_name(APR_ARRAY_IDX(excluded, k, const char *)).c_str());
  for (int k = 0; k < leftout->nelts; k++) {
    const state_leftout_t &l = APR_ARRAY_IDX(leftout, k, state_leftout_t);
    printf("leftout %s reason=%s\n", probe_name(l.name).c_str(), l.reason);
  }
  return 0;
}

static int probe_ls_local(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 1) return probe_usage("ls-local");
  // DIR is relative to the sync folder, so the move has to come before the listing.
  if (probe_enter_sync_folder(s)) return 1;
  return probe_list(s, argv[0], apr_array_make(mp, 16, sizeof(state_info_t *)), true, mp);
}
PROBE_COMMAND("ls-local", "DIR", probe_ls_local);

// ---- walk-local ----

static int probe_walk_print(void *, const char *path, const apr_finfo_t *, apr_pool_t *) {
  printf("%s\n", probe_name(path).c_str());
  return 0;
}

static int probe_walk_local(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 1) return probe_usage("walk-local");
  if (probe_enter_sync_folder(s)) return 1;
  return state_walk_filesys(s, argv[0], nullptr, probe_walk_print, mp);
}
PROBE_COMMAND("walk-local", "DIR", probe_walk_local);

// ---- digests ----

static int probe_digests(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int hashed = 0;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  if (argc != 1) return probe_usage("digests");
  if (probe_enter_sync_folder(s)) return 1;
  const char *dir = argv[0];
  apr_array_header_t *kids = apr_array_make(mp, 16, sizeof(state_info_t *));
  // Lists silently, with the same call that ls-local uses, so that the digest steps work on the
  // same set of names.
  if (int r = probe_list(s, dir, kids, false, mp)) return r;
  // The rebuild's work items of the listed regular files, keyed as listed.
  apr_array_header_t *items = apr_array_make(mp, kids->nelts, sizeof(state_rebuild_todo_t *));
  for (int k = 0; k < kids->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(kids, k, state_info_t *);
    // Other kinds of entry get no work item, so the array may end up shorter than the listing it
    // was sized for.
    if (i->filetype != SI_FILETYPE_FILE) continue;
    // The zeroed allocation matters: digest starts as null, and the count of hashed items at the
    // end relies on that.
    auto *t = static_cast<state_rebuild_todo_t *>(apr_pcalloc(mp, sizeof(state_rebuild_todo_t)));
    // The listing accepts "." for the sync folder itself, while the work items get an empty string
    // for it; "a/b" stays as it is.
    t->dir = strcmp(dir, ".") == 0 ? "" : dir;
    t->label = i->label;
    t->finfo.filetype = APR_REG;
    t->finfo.device = static_cast<apr_dev_t>(static_cast<uint64_t>(i->device));
    t->finfo.inode = static_cast<apr_ino_t>(static_cast<uint64_t>(i->inode));
    t->finfo.mtime = i->mtime;
    t->finfo.size = i->size;
    APR_ARRAY_PUSH(items, state_rebuild_todo_t *) = t;
  }
  // The steps depend on this order: mark the items that lack a digest, compute, then store. The ||
  // chain stops at the first failure, and then no result line is printed.
  if (state_mark_items_wo_digest(s, items, mp) != 0 || state_recalc_digests(s, items, mp) != 0 ||
      state_save_digests(s, items, mp) != 0)
    return 1;
  // Counts the items that hold a digest after the three steps, adding 1 or 0 for each.
  for (int k = 0; k < items->nelts; k++) hashed += APR_ARRAY_IDX(items, k, state_rebuild_todo_t *)->digest != nullptr;
  // The number saved is read from the usage record kept under this name, not from the items.
  // Without such a record, 0 is printed.
  const state_usage_t *u = probe_usage_entry(s, "state_save_digests");
  printf("hashed=%d saved=%lld\n", hashed, u ? static_cast<long long>(u->changes) : 0LL);
  return 0;
}
PROBE_COMMAND("digests", "DIR", probe_digests);

// ---- rebuild-local ----

static int probe_rebuild_local(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  const char *dir = "";
  int mode = STATE_REBUILD_FULL, maxdepth = STATE_REBUILD_MAXDEPTH, positional = 0;
  if (int r = probe_state_handle(&s, &argc, &argv, mp)) return r;
  // Options and DIR may come in any order. A number that does not parse returns 2 at once, before
  // the working directory changes or the rebuild starts.
  for (int k = 0; k < argc; k++) {
    if (strncmp(argv[k], "--mode=", 7) == 0) {
      if (probe_arg_int(argv[k] + 7, &mode) != 0) return 2;
      if (mode < -1 || mode > 1) return probe_usage("rebuild-local");
    } else if (strncmp(argv[k], "--maxdepth=", 11) == 0) {
      if (probe_arg_int(argv[k] + 11, &maxdepth) != 0) return 2;
    } else if (positional++ == 0) {
      // The first argument that matches neither prefix becomes DIR, and a second one is a usage
      // error. Without DIR the empty string is passed on.
      dir = argv[k];
    } else {
      return probe_usage("rebuild-local");
    }
  }
  if (probe_enter_sync_folder(s)) return 1;
  // The over-full list lives in the progress block, as in the worker.
  if (!SHM_STATUS) SHM_STATUS = s->taskstatus;
  apr_array_header_t *excluded = apr_array_make(mp, 16, sizeof(const char *));
  const int r = state_rebuild_local(s, dir, mode, maxdepth, excluded, mp);
  // The excluded names are printed even when the rebuild failed, ahead of the result line.
  for (int k = 0; k < excluded->nelts; k++)
    printf("excluded = `%s`\n", probe_name(APR_ARRAY_IDX(excluded, k, const char *)).c_str());
  printf("result=%d\n", r);
  return r;
}
PROBE_COMMAND("rebuild-local", "[DIR] [--mode=1|0|-1] [--maxdepth=N]", probe_rebuild_local);

// ---- state-local: kids-by-path, label, mkdir ----

bool probe_recon_local_handles(const char *op) {
  // These names must stay in step with the branches of probe_recon_local; a name accepted here
  // without a branch there ends in the usage message.
  return strcmp(op, "kids-by-path") == 0 || strcmp(op, "label") == 0 || strcmp(op, "mkdir") == 0;
}

int probe_recon_local(state_t *s, int argc, const char *const *argv, apr_pool_t *mp) {
  const char *op = argv[0];
  int r = 0;
  // argc counts the operation name too, so one operand means 2. A known operation with the wrong
  // number of operands falls through to the usage message.
  if (strcmp(op, "kids-by-path") == 0 && argc == 2) {
    apr_array_header_t *kids = apr_array_make(mp, 16, sizeof(state_info_t *));
    r = state_fetch_local_kids_by_path(s, argv[1], kids, mp);
    if (r == 0) probe_print_infos(kids);
    return r;
  }
  if (strcmp(op, "label") == 0 && argc == 3) {
    int64_t id = 0;
    // An id that does not parse returns 2 before the state is touched.
    if (probe_arg_int64(argv[1], &id) != 0) return 2;
    return state_change_local_label_by_id(s, id, argv[2], mp);
  }
  if (strcmp(op, "mkdir") == 0 && argc == 2) {
    state_info_t info;
    r = state_mkdir_local(s, argv[1], &info, mp);
    // info is not initialised here, so its id is read only after the call has succeeded.
    if (r == 0) printf("id=%lld\n", static_cast<long long>(info.id));
    return r;
  }
  return probe_usage("state-local");
}
