// The copy to vault: context, vault paths, the folder chain, the estimate,
// mirroring of folders and files, and the change queue.
#include "put/vault.h"

#include <apr_strings.h>
#include <apr_tables.h>
#include <cjson/cJSON.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/crc64.h"
#include "base/ftw_walk.h"
#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "base/util_file.h"
#include "base/util_name.h"
#include "crypto/util_encname.h"
#include "put/put.h"
#include "put/put_round.h"
#include "state/state_local.h"
#include "state/state_remote.h"
#include "state/state_rows.h"
#include "state/state_share.h"
#include "transfer/upload.h"
#include "transfer/upload_batch.h"

// Copies a local folder or file into the vault, driven by a request file that vault_process_todo
// reads. It checks the path, estimates the work, creates the folder chain, mirrors the folders and
// then uploads the files. Each uploaded file becomes an item in a queue folder on disk, which
// vault_send_queued_batch sends to the service; vault_process_todo waits for that folder to empty
// before it reports and removes the request. Walk and sender meet only through the queue files,
// the stop flag in vault_t and the state, and progress goes to the shared status block.
int32_t VAULT_QUEUE_LIMIT = 5000;
// Counting the queue means listing its folder, so only about one added item in this many does it.
// A value of 1 or less counts after every item.
int32_t VAULT_QUEUE_CHECK_ONE_IN = 50;
// The pause between two counts while the queue is full.
int64_t VAULT_QUEUE_WAIT_USEC = 10 * APR_USEC_PER_SEC;

// ---- context ----

int vault_create(vault_t **v, global_options_t *defaults, state_t *state, tasks_status_t *status, put_t *put,
                 upload_t *upload, apr_pool_t *mp) {
  int rv = 1;
  void *mem = nullptr;
  vault_t *n = nullptr;
  CHECK_PTR(mem = apr_pcalloc(mp, sizeof(vault_t)));
  // Pool memory is raw, so the object is constructed in place to start the lifetime of its
  // members. No destructor runs when the pool goes.
  n = new (mem) vault_t{};
  // The pointers are kept, not copied, so what they point to must outlive the vault.
  n->defaults = defaults;
  n->state = state;
  n->status = status;
  n->put = put;
  n->upload = upload;
  n->stop.store(0);
  *v = n;
  rv = 0;
exit:
  return rv;
}

// Only raises the flag. The mirror walks, the wait for a full queue and the wait for the sender
// look at it, and it is also handed to the sending and sleeping calls.
void vault_stop(vault_t *v) { v->stop.store(1); }

int vault_stopping(const vault_t *v) { return v->stop.load() != 0; }

// Formats in two passes, the first to measure and the second to write. The first pass uses up ap,
// hence the copy in ap2. Returns null when the format fails or the pool has no memory.
char *vault_psprintf(apr_pool_t *mp, const char *fmt, ...) {
  va_list ap, ap2;
  va_start(ap, fmt);
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  char *out = n >= 0 ? static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(n) + 1)) : nullptr;
  if (out) vsnprintf(out, static_cast<size_t>(n) + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

// ---- counters of the status block: plain stores at their offsets ----

void vault_counters_add(vault_t *v, int64_t files, int64_t bytes) {
  // The status block is optional; without it the counters are skipped. Pass negative values to
  // take finished work off. Each change is a load and then a store, not one atomic step, so a
  // single writer is assumed.
  if (!v->status) return;
  tasks_totals_t *t = &v->status->vaulttotals;
  TASKS_STORE(t->filerem, TASKS_LOAD(t->filerem) + files);
  TASKS_STORE(t->bytesrem, TASKS_LOAD(t->bytesrem) + bytes);
}

// Sets the peak values together with what remains. vault_process_todo calls it with zeros at its
// end, on success and on failure.
void vault_counters_set(vault_t *v, int64_t totf, int64_t totb, int64_t remf, int64_t remb) {
  if (!v->status) return;
  tasks_totals_t *t = &v->status->vaulttotals;
  TASKS_STORE(t->filespeak, totf);
  TASKS_STORE(t->bytespeak, totb);
  TASKS_STORE(t->filerem, remf);
  TASKS_STORE(t->bytesrem, remb);
}

void (*VAULT_RATE_TEST_HOOK)(vault_t *v, double next) = nullptr;

// Besides real rates, vault_process_todo stores negative values here to mark its phases: -1000
// during the estimate, -2000 while the folder chain is made, -3000 while folders are mirrored. It
// goes back to 0 before files are copied.
void vault_set_rate(vault_t *v, double rate) {
  if (!v->status) return;
  if (VAULT_RATE_TEST_HOOK) VAULT_RATE_TEST_HOOK(v, rate);
  TASKS_STORE(v->status->vaulttotals.bps, rate);
}

// The scan-progress entry: a path and the time now; path null refreshes the
// time only.
static void vault_scan_progress(vault_t *v, const char *path) {
  if (!v->status) {
    LOG("SHM_STATUS is NULL");
    return;
  }
  tasks_scanprog_t *s = &v->status->scanprog;
  if (path) {
    size_t n = strlen(path);
    // A longer path is cut by bytes, leaving room for the terminator.
    if (n > sizeof s->path - 1) n = sizeof s->path - 1;
    memcpy(s->path, path, n);
    s->path[n] = '\0';
  }
  tasks_stamp_store(&s->stamp, apr_time_now());
}

// ---- paths ----

static int vault_is_space(unsigned char c) {
  // Only these six ASCII bytes count, whatever the locale. Bytes of a multi-byte UTF-8 character
  // never match, so trimming cannot split one.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The real path of path when it exists, else path as given, without
// trailing "/" (the root stays "/").
static std::string vault_real_path(const char *path) {
  char buf[PATH_MAX];
  std::string p = realpath(path, buf) ? buf : path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Returns 1 for the sync folder itself, 2 for a path below it and 0 otherwise, also when either
// path is empty. Both sides are resolved first, so a link that leads into the sync folder is found
// out. With "/home/a/Z" as sync folder, "/home/a/Z/x" gives 2 but "/home/a/Zebra" gives 0, because
// the next byte is not "/".
int vault_is_within_syncdir(const vault_t *v, const char *path) {
  const char *sync = v->defaults->sharedfolder;
  if (!sync || !sync[0] || !path || !path[0]) return 0;
  const std::string a = vault_real_path(path), s = vault_real_path(sync);
  if (a == s) return 1;
  // The root needs its own test: it ends in "/" itself, so in "/x" the byte after it is "x".
  if (a.size() > s.size() && a.compare(0, s.size(), s) == 0 && (a[s.size()] == '/' || s == "/")) return 2;
  return 0;
}

// Brings one path component into the form used as a vault label: normalised UTF-8, trimmed at both
// ends and without one trailing colon, so " C: " becomes "C". Returns null, with a line, when
// nothing is left or more than VAULT_LABEL_MAX bytes remain; the length is checked after trimming.
const char *vault_normalize_label(const vault_t *, const char *label, apr_pool_t *mp) {
  const char *norm = nullptr;
  if (util_utf8_normalize(&norm, label, mp) != 0 || !norm) {
    LOG("cannot normalize lable `%s`", label);
    return nullptr;
  }
  while (vault_is_space(static_cast<unsigned char>(*norm))) norm++;
  size_t n = strlen(norm);
  while (n > 0 && vault_is_space(static_cast<unsigned char>(norm[n - 1]))) n--;
  if (n > 0 && norm[n - 1] == ':') n--;
  char *out = apr_pstrmemdup(mp, norm, n);
  if (n == 0 || n > VAULT_LABEL_MAX) {
    LOG("bad length %d for lable `%s`", static_cast<int>(n), out ? out : "");
    return nullptr;
  }
  return out;
}

// Replaces each byte that is not an ASCII letter, digit or space with "_", so "lab-pc.1" becomes
// "lab_pc_1" and a two-byte UTF-8 character becomes two underscores. A "/" is replaced too, which
// keeps the device name a single path component.
const char *vault_device_label(const vault_t *v, apr_pool_t *mp) {
  char *out = apr_pstrdup(mp, v->defaults->devicename);
  if (!out) return nullptr;
  for (char *p = out; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || vault_is_space(c);
    if (!keep) *p = '_';
  }
  return out;
}

static int vault_label_excluded(const vault_t *v, const char *label) {
  // An include pattern wins over an exclude pattern.
  return util_search_patterns(v->defaults->excludepatterns, label) &&
         !util_search_patterns(v->defaults->includepatterns, label);
}

// Maps a local path to its vault path, with the device label as the first component. For the
// device "lab_pc", "/home//docs/" becomes "lab_pc/home/docs", since empty components are skipped.
// One component that cannot be normalised makes the result null. *excluded becomes 1 when any
// component of the local path is excluded, so a file below an excluded folder is excluded as well;
// the device label is not tested.
const char *vault_normalize_path(const vault_t *v, const char *path, int *excluded, apr_pool_t *mp) {
  if (excluded) *excluded = 0;
  const char *dev = vault_device_label(v, mp);
  // The folder chain normalises the device label like every other label, so
  // the path carries the same form, or no lookup would ever find it.
  if (!dev || !(dev = vault_normalize_label(v, dev, mp))) return nullptr;
  char *out = apr_pstrdup(mp, dev);
  const char *p = path;
  while (p && *p) {
    const char *slash = strchr(p, '/');
    size_t n = slash ? static_cast<size_t>(slash - p) : strlen(p);
    if (n > 0) {
      const char *label = vault_normalize_label(v, apr_pstrmemdup(mp, p, n), mp);
      if (!label) return nullptr;
      if (excluded && vault_label_excluded(v, label)) *excluded = 1;
      out = apr_pstrcat(mp, out, "/", label, nullptr);
      if (!out) return nullptr;
    }
    p = slash ? slash + 1 : nullptr;
  }
  return out;
}

// Splits a vault path at its last "/".
static int vault_split_last(const char **parent, const char **label, const char *vpath, apr_pool_t *mp) {
  // The label is not copied but points into vpath, so vpath must live as long as it is used. A
  // path of the device label alone has no "/" and fails.
  const char *slash = strrchr(vpath, '/');
  if (!slash) {
    LOG("vault path `%s` has no parent", vpath);
    return 1;
  }
  *parent = apr_pstrmemdup(mp, vpath, static_cast<size_t>(slash - vpath));
  *label = slash + 1;
  return 0;
}

// ---- the folder chain ----

int vault_mkdir(vault_t *v, const char *dirpath, int64_t *pid, apr_pool_t *mp) {
  int rv = 1, excluded = 0;
  const char *vpath = nullptr, *p = nullptr;
  state_info_t rpi;
  cJSON *arr = nullptr;
  memset(&rpi, 0, sizeof rpi);
  // Both non-zero results refuse: the sync folder itself and anything inside it.
  if (vault_is_within_syncdir(v, dirpath) != 0) {
    LOG("directory `%s` is within Zelvo", dirpath);
    goto exit;
  }
  CHECK_PTR(vpath = vault_normalize_path(v, dirpath, &excluded, mp));
  if (excluded) {
    LOG("path `%s` is excluded", dirpath);
    goto exit;
  }
  // The chain starts at the folder with id websyncid, and rpi moves down one level with each turn
  // of the loop. For "lab_pc/home/docs" that makes three sends: lab_pc below the start, home below
  // lab_pc, docs below home.
  CHECK_RC(state_fetch_remote_info_by_id(v->state, v->defaults->websyncid, &rpi, mp));
  for (p = vpath; p && *p;) {
    const char *slash = strchr(p, '/'), *label = nullptr;
    size_t n = slash ? static_cast<size_t>(slash - p) : strlen(p);
    const char *start = p;
    state_info_t li, next;
    int exists = 0;
    // p moves on before the test for an empty component, or the continue would repeat the same
    // position for ever.
    p = slash ? slash + 1 : nullptr;
    if (n == 0) continue;
    CHECK_PTR(label = vault_normalize_label(v, apr_pstrmemdup(mp, start, n), mp));
    memset(&li, 0, sizeof li);
    SI_SET(&li, id, 0);
    SI_SET(&li, label, label);
    // The item goes whether or not the folder exists: the service makes
    // nothing twice, and the reply brings the folder's row either way.
    CHECK_PTR(arr = cJSON_CreateArray());
    CHECK_RC(put_push_mkdir_json(v->put, arr, &rpi, &li, 0, mp));
    // One folder goes out at a time, because the item of the next one needs the row of this one as
    // its parent.
    CHECK_RC(put_send_changes_until_accepted(v->put, arr, nullptr, &v->stop, mp));
    cJSON_Delete(arr);
    arr = nullptr;
    memset(&next, 0, sizeof next);
    // Reads the row the accepted change has brought into the state. If it is not there, the chain
    // cannot go on and the call fails.
    CHECK_RC(state_fetch_remote_info_by_pid_and_label(v->state, rpi.id, label, &next, &exists, mp));
    if (!exists) {
      LOG("did not find label '%s' in pid %lld", label, static_cast<long long>(rpi.id));
      goto exit;
    }
    if (next.filetype != SI_FILETYPE_DIR) {
      LOG("found non-dir label '%s' in pid %lld", label, static_cast<long long>(rpi.id));
      goto exit;
    }
    // The folder just found is the parent of the next component, and after the last one it is the
    // folder whose id is returned.
    rpi = next;
  }
  if (pid) *pid = rpi.id;
  rv = 0;
exit:
  cJSON_Delete(arr);
  return rv;
}

// ---- the estimate ----

struct vault_estimate_ctx_t {
  vault_t *v;
  // Bytes and files seen by the walk, and the share of each that the vault seems to hold already.
  int64_t totb, totf, doneb, donef;
};

// Counts the regular files that are to go to the vault. An excluded folder is still entered, but
// its files come out as excluded because their paths contain its label. A path that cannot be
// mapped is logged and not counted.
int32_t vault_estimate_work_prog(void *ctxp, int32_t type, const char *path, apr_pool_t *mp) {
  auto *ctx = static_cast<vault_estimate_ctx_t *>(ctxp);
  vault_t *v = ctx->v;
  if (type == APR_NOFILE) return FTW_WALK_SKIP;
  if (type == APR_DIR) {
    vault_scan_progress(v, path);
    // Nothing at or below the sync folder belongs in the vault, so the whole branch is left out.
    return vault_is_within_syncdir(v, path) ? FTW_WALK_SKIP : FTW_WALK_GO;
  }
  vault_scan_progress(v, nullptr);
  int excluded = 0;
  const char *vpath = vault_normalize_path(v, path, &excluded, mp);
  if (!vpath) {
    LOG("cannot map `%s` to the vault", path);
    return FTW_WALK_GO;
  }
  if (excluded || vault_is_within_syncdir(v, path)) return FTW_WALK_GO;
  apr_finfo_t finfo;
  int64_t size = 0;
  // A file that cannot be examined still counts, with size 0.
  if (util_stat(&finfo, path, APR_FINFO_NORM, mp) == 0) size = finfo.size;
  ctx->totf += 1;
  ctx->totb += size;
  state_info_t ri;
  memset(&ri, 0, sizeof ri);
  // A file counts as done when a remote file of the same size is at its path. No digest is read
  // here, so this is an estimate; vault_mirror_files_prog compares digests before it decides to
  // leave a file alone.
  if (state_fetch_remote_info_relative(v->state, v->defaults->websyncid, vpath, &ri, mp) == 0 &&
      ri.size == size && ri.filetype == SI_FILETYPE_FILE) {
    ctx->donef += 1;
    ctx->doneb += ri.size;
  }
  return FTW_WALK_GO;
}

// Sets its outputs only after a complete walk. Too deep a tree has its own result, because
// vault_process_todo closes such a request as skipped, while other failures leave it to be served
// again.
int vault_estimate_work(vault_t *v, int64_t *totb, int64_t *totf, int64_t *doneb, int64_t *donef, const char *path,
                        apr_pool_t *mp) {
  vault_estimate_ctx_t ctx = {v, 0, 0, 0, 0};
  vault_scan_progress(v, path);
  int rc = ftw_traverse(path, vault_estimate_work_prog, &ctx, mp);
  if (rc != 0) {
    LOG("ftw_traverse(path, vault_estimate_work_prog, &ctx, mp) failed (0x%x)", rc);
    return rc == FTW_WALK_TOO_DEEP ? FTW_WALK_TOO_DEEP : 1;
  }
  *totb = ctx.totb;
  *totf = ctx.totf;
  *doneb = ctx.doneb;
  *donef = ctx.donef;
  return 0;
}

// ---- the folder mirror ----

struct vault_dirs_ctx_t {
  vault_t *v;
  // The array that collects the folder items of one walk; vault_mirror_dirs owns it.
  cJSON *json;
};

// Adds an item for a folder the vault does not have yet. It needs the parent's row for that, so
// below a new folder the walk stops and one pass gets only one missing level further on each
// branch. A folder that cannot be mapped or looked up is logged and its branch left out.
int32_t vault_mirror_dirs_prog(void *ctxp, int32_t type, const char *path, apr_pool_t *mp) {
  auto *ctx = static_cast<vault_dirs_ctx_t *>(ctxp);
  vault_t *v = ctx->v;
  int excluded = 0, exists = 0;
  const char *vpath = nullptr, *parent = nullptr, *label = nullptr;
  state_info_t rpi, ri, li;
  if (type == APR_REG) return FTW_WALK_GO;
  if (type == APR_NOFILE) return FTW_WALK_SKIP;
  if (vault_is_within_syncdir(v, path)) return FTW_WALK_SKIP;
  if (!(vpath = vault_normalize_path(v, path, &excluded, mp))) {
    LOG("cannot map `%s` to the vault", path);
    return FTW_WALK_SKIP;
  }
  // Leaving out the folder leaves out all below it, as each path there would contain the excluded
  // label.
  if (excluded) return FTW_WALK_SKIP;
  if (vault_split_last(&parent, &label, vpath, mp) != 0) return FTW_WALK_SKIP;
  memset(&rpi, 0, sizeof rpi);
  memset(&ri, 0, sizeof ri);
  if (state_fetch_remote_info_relative(v->state, v->defaults->websyncid, parent, &rpi, mp) != 0) {
    LOG("parent `%s` of `%s` is not in the vault", parent, path);
    return FTW_WALK_SKIP;
  }
  if (state_fetch_remote_info_by_pid_and_label(v->state, rpi.id, label, &ri, &exists, mp) != 0) {
    LOG("lookup of '%s' in pid %lld failed", label, static_cast<long long>(rpi.id));
    return FTW_WALK_SKIP;
  }
  int32_t result = FTW_WALK_GO;
  if (!exists || ri.filetype != SI_FILETYPE_DIR) {
    memset(&li, 0, sizeof li);
    SI_SET(&li, id, 0);
    SI_SET(&li, label, label);
    if (put_push_mkdir_json(v->put, ctx->json, &rpi, &li, 0, mp) != 0) {
      LOG("cannot make the folder item of `%s`", path);
      return FTW_WALK_SKIP;
    }
    // Its children wait for the next walk, once the folder exists.
    result = FTW_WALK_SKIP;
  }
  // Keeps one send near the limit: with putsendlimit at 100 the walk stops once 101 items are
  // collected, and the folders not reached yet are left to the next walk.
  if (cJSON_GetArraySize(ctx->json) > v->defaults->putsendlimit) return FTW_WALK_STOP;
  return result;
}

// Repeats the walk until one finds nothing to create. If a, a/b and a/b/c are missing, the first
// walk sends a, the second b, the third c, and the fourth collects nothing and ends the loop.
// Running out of walks before that is a failure.
int vault_mirror_dirs(vault_t *v, const char *dirpath, apr_pool_t *mp) {
  int rv = 1, excluded = 0, walk = 0, collected = 0;
  const char *vpath = nullptr;
  apr_pool_t *sub = nullptr;
  cJSON *arr = nullptr;
  state_info_t root;
  memset(&root, 0, sizeof root);
  CHECK_PTR(vpath = vault_normalize_path(v, dirpath, &excluded, mp));
  if (excluded) {
    LOG("path `%s` is excluded", dirpath);
    goto exit;
  }
  // The top folder must be in the vault already, so vault_mkdir has to run first.
  CHECK_RC(state_fetch_remote_info_relative(v->state, v->defaults->websyncid, vpath, &root, mp));
  CHECK_APR(apr_pool_create(&sub, mp));
  for (walk = 0; walk < VAULT_MIRROR_WALKS; walk++) {
    vault_dirs_ctx_t ctx = {v, nullptr};
    if (vault_stopping(v)) {
      LOG("vault copy stopped");
      goto exit;
    }
    CHECK_PTR(arr = cJSON_CreateArray());
    ctx.json = arr;
    CHECK_RC(ftw_traverse(dirpath, vault_mirror_dirs_prog, &ctx, sub));
    collected = cJSON_GetArraySize(arr);
    // The next walk can go deeper only because the accepted changes bring the rows of the new
    // folders into the state.
    if (collected > 0) CHECK_RC(put_send_changes_until_accepted(v->put, arr, nullptr, &v->stop, sub));
    apr_pool_clear(sub);
    cJSON_Delete(arr);
    arr = nullptr;
    if (collected == 0) break;
  }
  // collected still holds the count of the last walk, so anything above 0 means that the walks ran
  // out first.
  if (collected > 0) {
    LOG("mirror hier did not complete after %d attempts", VAULT_MIRROR_WALKS);
    goto exit;
  }
  rv = 0;
exit:
  cJSON_Delete(arr);
  if (sub) apr_pool_destroy(sub);
  return rv;
}

// ---- the file mirror ----

int vault_xferinfo_cb(void *xferctx, double rate, double eta, double total, double done) {
  auto *x = static_cast<vault_xferctx_t *>(xferctx);
  vault_t *v = x->vault;
  if (!v->status) return 0;
  tasks_prog_t *e = &v->status->vaultprog;
  const char *path = x->path ? x->path : "", *name = strrchr(path, '/');
  name = name ? name + 1 : path;
  size_t n = strlen(name);
  if (n > 1022) n = 1022;
  memcpy(e->name, name, n);
  e->name[n] = '\0';
  tasks_stamp_store(&e->stamp, apr_time_now());
  // The added 1 prevents a division by zero for an empty file. It also keeps the fraction just
  // below 1 at the end: 999 of 999 bytes give 0.999.
  TASKS_STORE(e->fraction, done / (1.0 + total));
  TASKS_STORE(e->rate, rate);
  // A running average in which the new rate weighs a tenth: 1000 with a new rate of 2000 becomes
  // 1100. A counter of 0 takes the first rate as it is, and a rate of 0 leaves the average alone.
  // The negative phase marks must be gone by now, or they would be averaged in.
  double counter = TASKS_LOAD(v->status->vaulttotals.bps);
  if (counter == 0.0)
    TASKS_STORE(v->status->vaulttotals.bps, rate);
  else if (rate > 0)
    TASKS_STORE(v->status->vaulttotals.bps, (9 * counter + rate) / 10);
  // May come out below 0 when more was sent than announced; it is stored as 0 then.
  int64_t left = static_cast<int64_t>(total - done);
  TASKS_STORE(e->secondsleft, static_cast<int64_t>(eta));
  TASKS_STORE(e->bytesdone, static_cast<int64_t>(done));
  TASKS_STORE(e->bytesleft, left < 0 ? int64_t{0} : left);
  return 0;
}

// Uploads the staged small files in one batch and writes a queue item for each. The staging area
// is emptied on every way out, so a failed batch is not tried again here; the caller counts it as
// an error. That reset also lets vault_mirror_files_prog go on filling from slot 0.
int vault_mirror_files_flush_multi(vault_mirror_files_prog_t *ctx, apr_pool_t *mp) {
  int rv = 1, n = ctx->nummulti, queued = 1;
  int64_t bytes = 0;
  vault_t *v = ctx->vault;
  put_file_t *putctxs = nullptr;
  state_info_t *linfos = nullptr;
  vault_xferctx_t x = {v, nullptr};
  if (n == 0) {
    rv = 0;
    goto exit;
  }
  CHECK_PTR(putctxs = static_cast<put_file_t *>(apr_pcalloc(mp, sizeof(put_file_t) * static_cast<size_t>(n))));
  CHECK_PTR(linfos = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t) * static_cast<size_t>(n))));
  for (int i = 0; i < n; i++) {
    // A plain struct copy, whose strings still point into the staging entry. The entries must
    // therefore stay untouched until the items below are queued.
    linfos[i] = ctx->multi[i].li;
    LOG_IF(VERBOSE_THUMB, "upload #%d `%s`", i, linfos[i].fullpath);
  }
  // The callback gets one path for the whole batch, so progress shows the name of the first file.
  x.path = linfos[0].fullpath;
  CHECK_RC(upload_send_batch(v->upload, putctxs, linfos, n, vault_xferinfo_cb, &x, mp));
  for (int i = 0; i < n; i++) {
    // Only these two upload results can become a queue item; vault_add_to_put_queue refuses
    // others.
    if (putctxs[i].type != PUT_FILE_TYPE_WHOLE && putctxs[i].type != PUT_FILE_TYPE_DEDUP) continue;
    if (vault_add_to_put_queue(v, &putctxs[i], &ctx->multi[i].rpi, &linfos[i], mp) != 0) {
      LOG("cannot queue the vault item of `%s`", linfos[i].fullpath);
      queued = 0;
      break;
    }
    bytes += linfos[i].size;
  }
  if (!queued) goto exit;
  vault_counters_add(v, -n, -bytes);
  rv = 0;
exit:
  ctx->nummulti = 0;
  ctx->multibytes = 0;
  return rv;
}

// Uploads the one staged large file and queues its item. The slot is freed whether this works or
// not, and the remaining counters go down only after the item is in the queue.
int vault_mirror_files_flush_single(vault_mirror_files_prog_t *ctx, apr_pool_t *mp) {
  int rv = 1;
  vault_t *v = ctx->vault;
  vault_todo_t *t = &ctx->single;
  vault_xferctx_t x = {v, t->li.fullpath};
  if (!ctx->numsingle) {
    rv = 0;
    goto exit;
  }
  LOG_IF(VERBOSE_THUMB, "upload: %s", t->li.fullpath);
  CHECK_RC(upload_path(v->upload, t->li.fullpath, 0, &t->putctx, vault_xferinfo_cb, &x, nullptr, mp));
  CHECK_RC(vault_add_to_put_queue(v, &t->putctx, &t->rpi, &t->li, mp));
  vault_counters_add(v, -1, -t->li.size);
  if (v->status) LOG("== c2vfiles %d", static_cast<int>(TASKS_LOAD(v->status->vaulttotals.filerem)));
  rv = 0;
exit:
  ctx->numsingle = 0;
  return rv;
}

// Copies a record into an entry's buffer; 1 (logged) when its strings do
// not fit.
static int vault_stage(vault_todo_t *t, const state_info_t *li, const state_info_t *rpi) {
  // The slots are used again after each flush, so the upload result of an earlier file has to be
  // wiped.
  memset(&t->putctx, 0, sizeof t->putctx);
  if (state_serialize_info(&t->li, li, t->buffer1, sizeof t->buffer1) != 0 ||
      state_serialize_info(&t->rpi, rpi, t->buffer2, sizeof t->buffer2) != 0) {
    LOG("cannot stage `%s` for the vault: its record does not fit", li->fullpath);
    return 1;
  }
  return 0;
}

// Decides for one walk entry whether its content must be uploaded, and stages it if so. Small
// files gather for a batch and a large one is flushed at once. A file that cannot be mapped, read
// or looked up is logged and left out while the walk goes on; only failed flushes raise numerrors.
int32_t vault_mirror_files_prog(void *ctxp, int32_t type, const char *path, apr_pool_t *mp) {
  auto *ctx = static_cast<vault_mirror_files_prog_t *>(ctxp);
  vault_t *v = ctx->vault;
  int excluded = 0, exists = 0;
  const char *vpath = nullptr, *parent = nullptr, *label = nullptr, *digest = nullptr;
  apr_finfo_t finfo;
  state_info_t rpi, ri, li;
  LOG_IF(VERBOSE_THUMB, "mirror %s", path);
  if (type == APR_NOFILE) return FTW_WALK_SKIP;
  if (type == APR_DIR) return vault_is_within_syncdir(v, path) ? FTW_WALK_SKIP : FTW_WALK_GO;
  if (vault_is_within_syncdir(v, path)) return FTW_WALK_GO;
  if (!(vpath = vault_normalize_path(v, path, &excluded, mp))) {
    LOG("cannot map `%s` to the vault", path);
    return FTW_WALK_GO;
  }
  if (excluded) return FTW_WALK_GO;
  if (util_stat(&finfo, path, APR_FINFO_NORM, mp) != 0) {
    LOG("cannot stat `%s`: left out of the vault", path);
    return FTW_WALK_GO;
  }
  // A digest the state already has for this file identity saves reading the file; otherwise it is
  // computed from the content.
  if (state_fetch_digest_by_finfo(v->state, &digest, &finfo, mp) != 0 || !digest) {
    digest = nullptr;
    if (util_file_digest(&digest, path, mp) != 0 || !digest) {
      LOG("no digest for `%s`", path);
      return FTW_WALK_GO;
    }
  }
  if (vault_split_last(&parent, &label, vpath, mp) != 0) return FTW_WALK_GO;
  memset(&rpi, 0, sizeof rpi);
  memset(&ri, 0, sizeof ri);
  if (state_fetch_remote_info_relative(v->state, v->defaults->websyncid, parent, &rpi, mp) != 0) {
    LOG("parent `%s` of `%s` is not in the vault", parent, path);
    return FTW_WALK_GO;
  }
  if (state_fetch_remote_info_by_pid_and_label(v->state, rpi.id, label, &ri, &exists, mp) != 0) {
    LOG("lookup of '%s' in pid %lld failed", label, static_cast<long long>(rpi.id));
    return FTW_WALK_GO;
  }
  // Nothing is uploaded when the vault has a file of this name with the same digest. The
  // comparison ignores case, so the hex form may differ.
  if (!(exists && ri.filetype == SI_FILETYPE_FILE && ri.digest && strcasecmp(ri.digest, digest) == 0)) {
    memset(&li, 0, sizeof li);
    // The id is derived from the parent's id and the label, so the same target gives the same id
    // each time. As the queue file is named after it, a repeated copy replaces a waiting item and
    // does not add a second one.
    SI_SET(&li, id, static_cast<int64_t>(crc64_path(static_cast<uint64_t>(rpi.id), label)) & VAULT_ID_MASK);
    SI_SET(&li, fullpath, path);
    SI_SET(&li, label, label);
    SI_SET(&li, digest, digest);
    state_info_set_identity(&li, &finfo);
    SI_SET(&li, filetype, static_cast<int32_t>(SI_FILETYPE_FILE));
    SI_SET(&li, shortdigest, util_to_shortdigest(digest));
    if (li.size < v->defaults->largeuploadfilesize) {
      // nummulti is a valid index here because the flush below empties the area as soon as it
      // reaches VAULT_MULTI_MAX, even if that flush fails.
      if (vault_stage(&ctx->multi[ctx->nummulti], &li, &rpi) == 0) {
        ctx->nummulti += 1;
        ctx->multibytes += li.size;
      }
    } else if (vault_stage(&ctx->single, &li, &rpi) == 0) {
      ctx->numsingle = 1;
    }
  }
  if (ctx->nummulti >= VAULT_MULTI_MAX && vault_mirror_files_flush_multi(ctx, ctx->pool) != 0) ctx->numerrors++;
  // Bounds the batch by size as well. Each staged file is smaller than largeuploadfilesize, so
  // with that at 10 MB a flush comes above 20 MB and the batch stays below 30 MB. After a flush by
  // count multibytes is 0, and this one does not run.
  if (ctx->multibytes > 2 * static_cast<int64_t>(v->defaults->largeuploadfilesize) &&
      vault_mirror_files_flush_multi(ctx, ctx->pool) != 0)
    ctx->numerrors++;
  // Flushed in the same call that staged it, so the single slot is free again for the next file.
  // The flushes use the pool of the run, not that of the walk entry.
  if (ctx->numsingle > 0 && vault_mirror_files_flush_single(ctx, ctx->pool) != 0) ctx->numerrors++;
  return FTW_WALK_GO;
}

// The flushes after the walk, and the verdict of the run.
static int vault_mirror_files_finish(vault_mirror_files_prog_t *ctx) {
  // Sends the last small files, which were too few or too small to trigger a flush during the
  // walk.
  if (ctx->nummulti > 0 && vault_mirror_files_flush_multi(ctx, ctx->pool) != 0) ctx->numerrors++;
  if (ctx->numsingle > 0 && vault_mirror_files_flush_single(ctx, ctx->pool) != 0) ctx->numerrors++;
  if (ctx->numerrors > 0) {
    LOG("mirror files had %d errors", ctx->numerrors);
    return 1;
  }
  return 0;
}

static int vault_mirror_files_ctx(vault_mirror_files_prog_t **ctx, vault_t *v, apr_pool_t *mp) {
  int rv = 1;
  // Zeroed memory matters: the counts have to start at 0.
  CHECK_PTR(*ctx = static_cast<vault_mirror_files_prog_t *>(apr_pcalloc(mp, sizeof(vault_mirror_files_prog_t))));
  (*ctx)->vault = v;
  (*ctx)->pool = mp;
  rv = 0;
exit:
  return rv;
}

// The folders must exist in the vault before this walk, as a file whose parent is not found is
// left out. vault_process_todo therefore runs vault_mirror_dirs first.
int vault_mirror_files(vault_t *v, const char *dirpath, apr_pool_t *mp) {
  int rv = 1;
  vault_mirror_files_prog_t *ctx = nullptr;
  CHECK_RC(vault_mirror_files_ctx(&ctx, v, mp));
  CHECK_RC(ftw_traverse(dirpath, vault_mirror_files_prog, ctx, mp));
  CHECK_RC(vault_mirror_files_finish(ctx));
  rv = 0;
exit:
  return rv;
}

int vault_mirror_file(vault_t *v, const char *path, apr_pool_t *mp) {
  int rv = 1;
  vault_mirror_files_prog_t *ctx = nullptr;
  CHECK_RC(vault_mirror_files_ctx(&ctx, v, mp));
  // Calls the walk callback directly, as if a walk had met this one file. For a regular file it
  // returns FTW_WALK_GO on every path, so success or failure is decided by
  // vault_mirror_files_finish.
  CHECK_RC(vault_mirror_files_prog(ctx, APR_REG, path, mp));
  CHECK_RC(vault_mirror_files_finish(ctx));
  rv = 0;
exit:
  return rv;
}

// ---- the change queue ----

int vault_queue_dir(const char **dir, const vault_t *v, apr_pool_t *mp) {
  int rv = 1;
  const char *cachedir = nullptr;
  CHECK_RC(path_cachedir(&cachedir, v->defaults, mp));
  CHECK_PTR(*dir = apr_pstrcat(mp, cachedir, "/" VAULT_QUEUE_DIRNAME, nullptr));
  // Creates the folder on first use and accepts one that exists, so callers can list or write at
  // once.
  CHECK_APR(apr_dir_make_recursive(*dir, UTIL_PRIVATE_DIR_PERMS, mp));
  rv = 0;
exit:
  return rv;
}

int vault_count_queued(const vault_t *v, const char *pattern, int32_t *count, apr_pool_t *mp) {
  int rv = 1;
  const char *dir = nullptr;
  apr_array_header_t *names = nullptr;
  CHECK_RC(vault_queue_dir(&dir, v, mp));
  CHECK_RC(util_glob_dir(&names, nullptr, dir, pattern, mp));
  *count = names->nelts;
  rv = 0;
exit:
  return rv;
}

// A queue file, whole: written under its name and six unique characters,
// then renamed, so a reader never sees part of an item. Not flushed to disk:
// an item torn by a power loss fails to parse, is dropped with a line, and
// its file is copied again when the request is served again; a flush per
// item would cost more than the upload of a small file.
static int vault_write_queue_file(const char *file, const char *text, apr_pool_t *mp) {
  int rv = 1;
  apr_file_t *fd = nullptr;
  char *tmp = nullptr;
  // While it is being written the name ends in six extra characters, so the sender's "*.put"
  // pattern does not match it. The "Q*.*" of purge and wait does.
  CHECK_PTR(tmp = apr_pstrcat(mp, file, "XXXXXX", nullptr));
  CHECK_APR(apr_file_mktemp(&fd, tmp, APR_FOPEN_CREATE | APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_EXCL |
                                          APR_FOPEN_BINARY,
                            mp));
  CHECK_APR(apr_file_write_full(fd, text, strlen(text), nullptr));
  {
    // fd is nulled before the check, so a failed close is reported but not repeated at exit.
    apr_status_t st = apr_file_close(fd);
    fd = nullptr;
    CHECK_APR(st);
  }
  CHECK_APR(apr_file_rename(tmp, file, mp));
  // The temporary name no longer exists after the rename. On the failure paths tmp is still set,
  // and exit removes the leftover.
  tmp = nullptr;
  rv = 0;
exit:
  if (fd) apr_file_close(fd);
  if (tmp) apr_file_remove(tmp, mp);
  return rv;
}

// Turns a finished upload into a change item and stores it as a queue file for
// vault_send_queued_batch. It may then block while the queue is full, so something else has to
// empty the queue meanwhile. When the copy is stopped during that wait the result is 1, although
// the item has been written and stays queued.
int vault_add_to_put_queue(vault_t *v, const put_file_t *putctx, const state_info_t *rpi, const state_info_t *li,
                           apr_pool_t *mp) {
  int rv = 1;
  cJSON *item = nullptr;
  char *text = nullptr;
  const char *dir = nullptr, *file = nullptr;
  switch (putctx->type) {
    case PUT_FILE_TYPE_WHOLE:
      CHECK_RC(put_make_whole_file_json(v->put, &item, &putctx->data.whole, rpi, li, mp));
      break;
    case PUT_FILE_TYPE_DEDUP:
      CHECK_RC(put_make_dedup_file_json(v->put, &item, &putctx->data.dedup, rpi, li, mp));
      break;
    default:
      LOG("unexpected puttype %d", putctx->type);
      goto exit;
  }
  CHECK_PTR(text = cJSON_PrintUnformatted(item));
  CHECK_RC(vault_queue_dir(&dir, v, mp));
  CHECK_PTR(file = vault_psprintf(mp, "%s/Q%lld.put", dir, static_cast<long long>(SI_GET(li, id))));
  CHECK_RC(vault_write_queue_file(file, text, mp));
  // Back-pressure: a walk far ahead of the queue thread waits for it.
  if (VAULT_QUEUE_CHECK_ONE_IN <= 1 || rand() % VAULT_QUEUE_CHECK_ONE_IN == 0) {
    for (;;) {
      int32_t count = 0;
      CHECK_RC(vault_count_queued(v, "*.put", &count, mp));
      // The wait ends once fewer than VAULT_QUEUE_LIMIT items are left, and this is tested before
      // the stop flag, so a queue with room never fails the call.
      if (count < VAULT_QUEUE_LIMIT) break;
      if (vault_stopping(v)) {
        LOG("vault copy stopped");
        goto exit;
      }
      LOG("too many items in vault upload queue, sleeping a bit");
      PUT_SLEEP(VAULT_QUEUE_WAIT_USEC, &v->stop);
    }
  }
  rv = 0;
exit:
  // cJSON allocated the text outside the pool, so it has to be freed by hand.
  if (text) cJSON_free(text);
  cJSON_Delete(item);
  return rv;
}

// One queue file whole, as parsed JSON; null (logged) when it cannot be read
// or parsed. Items carry several blobs and long encrypted paths, so no fixed
// buffer: the file's own size decides, up to a sane bound.
static cJSON *vault_read_item(const char *file, apr_pool_t *mp) {
  apr_finfo_t finfo;
  apr_size_t len = 0;
  char *buf = nullptr;
  cJSON *js = nullptr;
  if (apr_stat(&finfo, file, APR_FINFO_SIZE, mp) != APR_SUCCESS) {
    LOG("vault queue item `%s` is gone", file);
    return nullptr;
  }
  if (finfo.size > VAULT_QUEUE_ITEM_MAX) {
    LOG("vault queue item `%s` has %lld bytes, more than %d: dropped", file, static_cast<long long>(finfo.size),
        VAULT_QUEUE_ITEM_MAX);
    return nullptr;
  }
  // One byte more than the file holds, as cJSON_Parse needs a terminated string.
  if (!(buf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(finfo.size) + 1))) ||
      util_read_file(file, buf, static_cast<apr_size_t>(finfo.size) + 1, &len, 1, mp) != 0) {
    LOG("cannot read vault queue item `%s`", file);
    return nullptr;
  }
  // Valid JSON that is not an object is refused too, and its tree freed; deleting a null one does
  // nothing.
  if (!(js = cJSON_Parse(buf)) || !cJSON_IsObject(js)) {
    LOG("vault queue item `%s` is not a JSON object: dropped", file);
    cJSON_Delete(js);
    return nullptr;
  }
  return js;
}

// Sends the queue files found, up to putsendlimit, as one change list and then removes them. If
// the send itself fails, the files stay and a later call takes them again. *sent counts the items
// handed over, including those the service refused.
int vault_send_queued_batch(vault_t *v, int *sent, apr_pool_t *mp) {
  int rv = 1, n = 0;
  const char *dir = nullptr;
  apr_array_header_t *paths = nullptr, *errors = nullptr, *purge = nullptr;
  cJSON *arr = nullptr;
  apr_pool_t *sub = nullptr;
  if (sent) *sent = 0;
  CHECK_APR(apr_pool_create(&sub, mp));
  CHECK_RC(vault_queue_dir(&dir, v, sub));
  CHECK_RC(util_glob_dir(nullptr, &paths, dir, "*.put", sub));
  n = paths->nelts < v->defaults->putsendlimit ? paths->nelts : v->defaults->putsendlimit;
  if (n <= 0) {
    rv = 0;
    goto exit;
  }
  CHECK_PTR(arr = cJSON_CreateArray());
  for (int i = 0; i < n; i++) {
    // An unreadable item is left out of the list, but its file still goes in the removal below, so
    // it cannot block the queue.
    cJSON *item = vault_read_item(APR_ARRAY_IDX(paths, i, const char *), sub);
    if (item) cJSON_AddItemToArray(arr, item);
  }
  if (cJSON_GetArraySize(arr) > 0) {
    CHECK_PTR(errors = apr_array_make(sub, 200, sizeof(put_error_t)));
    CHECK_RC(put_send_changes_until_accepted(v->put, arr, errors, &v->stop, sub));
    if (sent) *sent = cJSON_GetArraySize(arr);
    CHECK_PTR(purge = apr_array_make(sub, 4, sizeof(state_info_t *)));
    for (int i = 0; i < errors->nelts; i++) {
      const put_error_t &e = APR_ARRAY_IDX(errors, i, put_error_t);
      // Only an error 151 that names a blob and a path is parked; the file is renamed to
      // ".nodedup" for vault_retry_failed_puts. Other errors are logged and the item is dropped.
      if (e.code == 151 && e.blobid != 0 && e.fullpath) {
        const char *from = vault_psprintf(sub, "%s/Q%lld.put", dir, static_cast<long long>(e.localid));
        const char *to = vault_psprintf(sub, "%s/Q%lld.nodedup", dir, static_cast<long long>(e.localid));
        state_info_t *bi = nullptr;
        CHECK_RC(util_rename(from, to, sub));
        CHECK_PTR(bi = static_cast<state_info_t *>(apr_pcalloc(sub, sizeof(state_info_t))));
        SI_SET(bi, blobid, e.blobid);
        APR_ARRAY_PUSH(purge, state_info_t *) = bi;
        LOG("vault item %lld parked: its blob %lld is no longer at the service", static_cast<long long>(e.localid),
            static_cast<long long>(e.blobid));
      } else {
        LOG("vault item %lld refused with error %d: dropped", static_cast<long long>(e.localid), e.code);
      }
    }
    // The blobs reported as gone are purged from the local state in one call for the whole batch.
    if (purge->nelts > 0) CHECK_RC(state_purge_blob(v->state, purge, sub));
  }
  // Sent, refused or unreadable: each of the batch leaves the queue (parked
  // ones were renamed away already).
  for (int i = 0; i < n; i++) util_file_remove(APR_ARRAY_IDX(paths, i, const char *), sub);
  rv = 0;
exit:
  cJSON_Delete(arr);
  if (sub) apr_pool_destroy(sub);
  return rv;
}

// Sends one batch at most, so a queue longer than putsendlimit needs further calls.
int vault_process_queued_puts(vault_t *v, apr_pool_t *mp) { return vault_send_queued_batch(v, nullptr, mp); }

// Empties the queue folder of waiting, parked and half-written items alike, since "Q*.*" matches
// all three. vault_wait_until_puts_done notices the empty folder and ends.
int vault_purge_queued_puts(vault_t *v, apr_pool_t *mp) {
  int rv = 1;
  const char *dir = nullptr;
  apr_array_header_t *paths = nullptr;
  CHECK_RC(vault_queue_dir(&dir, v, mp));
  CHECK_RC(util_glob_dir(nullptr, &paths, dir, "Q*.*", mp));
  for (int i = 0; i < paths->nelts; i++) util_file_remove(APR_ARRAY_IDX(paths, i, const char *), mp);
  rv = 0;
exit:
  return rv;
}

// ---- waiting and retries ----

int vault_retry_failed_puts(vault_t *v, const apr_array_header_t *failed, apr_pool_t *mp) {
  opt_keys_t keys;
  int rv = 1;
  vault_mirror_files_prog_t *ctx = nullptr;
  apr_pool_t *sub = nullptr;
  CHECK_RC(vault_mirror_files_ctx(&ctx, v, mp));
  CHECK_RC(opt_copy_keys(&keys, v->defaults));
  CHECK_APR(apr_pool_create(&sub, mp));
  for (int i = 0; i < failed->nelts; i++) {
    const char *file = APR_ARRAY_IDX(failed, i, const char *), *enc = nullptr, *path = nullptr;
    cJSON *item = nullptr;
    const cJSON *e = nullptr;
    apr_finfo_t finfo;
    int exists = 0;
    CHECK_PTR(item = vault_read_item(file, sub));
    e = cJSON_GetObjectItemCaseSensitive(item, "agent_encfullpath");
    // The string belongs to the JSON tree, which is deleted on the next line, so it is copied
    // first.
    enc = cJSON_IsString(e) ? apr_pstrdup(sub, e->valuestring) : nullptr;
    cJSON_Delete(item);
    CHECK_PTR(enc);
    // The queue file holds the local path only in encrypted form; the meta key gives it back.
    CHECK_RC(util_decrypt_filename(&path, enc, keys.metakey, sub));
    CHECK_RC(util_path_exists(&exists, path, &finfo, sub));
    // If the local file has gone meanwhile there is nothing to copy, and only the parked item is
    // removed.
    if (exists) {
      // The first upload already took this file off the remaining counters. It is added again,
      // because the new flush will subtract it once more.
      vault_counters_add(v, 1, finfo.size);
      LOG("retrying vault upload for `%s`", path);
      // Staged in the run's pool: the walk's per-entry pool is cleared below.
      vault_mirror_files_prog(ctx, APR_REG, apr_pstrdup(mp, path), sub);
    }
    CHECK_RC(util_file_remove(file, sub));
    apr_pool_clear(sub);
  }
  // Small files may only have been staged by the loop; this flushes them and gives the result of
  // all retries.
  CHECK_RC(vault_mirror_files_finish(ctx));
  rv = 0;
exit:
  if (sub) apr_pool_destroy(sub);
  return rv;
}

// Waits until the queue is empty, retrying parked items on the way. It ends when one pass finds
// neither waiting nor parked items. A pass that retried something is always followed by another,
// because the retry puts new items in the queue.
int vault_wait_until_puts_done(vault_t *v, apr_pool_t *mp) {
  int rv = 1;
  const char *dir = nullptr;
  apr_pool_t *sub = nullptr;
  CHECK_APR(apr_pool_create(&sub, mp));
  for (int64_t k = 1;; k++) {
    apr_array_header_t *pending = nullptr, *parked = nullptr;
    CHECK_RC(vault_queue_dir(&dir, v, sub));
    // Waiting items are listed before parked ones. An item the sender parks between the two
    // listings is then in the second, so it cannot slip past both.
    CHECK_RC(util_glob_dir(nullptr, &pending, dir, "Q*.put", sub));
    CHECK_RC(util_glob_dir(nullptr, &parked, dir, "Q*.nodedup", sub));
    CHECK_RC(vault_retry_failed_puts(v, parked, sub));
    if (pending->nelts == 0 && parked->nelts == 0) break;
    if (vault_stopping(v)) {
      LOG("vault copy stopped");
      goto exit;
    }
    // In steps of a second: a purge from the GUI empties the folder, and
    // the wait then ends at once.
    for (int64_t s = 0; s < (k < 5 ? k : 5) && !vault_stopping(v); s++) {
      apr_array_header_t *left = nullptr;
      PUT_SLEEP(APR_USEC_PER_SEC, &v->stop);
      CHECK_RC(util_glob_dir(nullptr, &left, dir, "Q*.*", sub));
      if (left->nelts == 0) break;
    }
    apr_pool_clear(sub);
  }
  rv = 0;
exit:
  if (sub) apr_pool_destroy(sub);
  return rv;
}

// ---- the request ----

int vault_todo_file(const char **todofile, const vault_t *v, apr_pool_t *mp) {
  int rv = 1;
  const char *logdir = nullptr;
  CHECK_RC(path_logdir(&logdir, mp));
  // Only builds the name; neither the folder nor the file is created here.
  CHECK_PTR(*todofile = apr_psprintf(mp, "%s/%s/%s", logdir, v->defaults->copytovaultdir, VAULT_TODO_FILENAME));
  rv = 0;
exit:
  return rv;
}

// Maps a result of vault_process_todo to its answer text. A request that is gone or has failed has
// no answer, and the result is null.
const char *vault_todo_answer(int code) {
  switch (code) {
    case VAULT_TODO_OK:
      return "copytovaultsuccess";
    case VAULT_TODO_DISABLED:
      return "copytovaultdisabled";
    case VAULT_TODO_SKIPPED:
      return "copytovaultskipped";
    case VAULT_TODO_PARTIAL:
      return "copytovaultpartial";
    default:
      return nullptr;
  }
}

// The request file whole: the path, nothing trimmed. 2 when it is longer
// than a path can be.
static int vault_read_todo(const char **path, const char *todofile, apr_pool_t *mp) {
  char *buf = static_cast<char *>(apr_palloc(mp, PATH_MAX + 1));
  apr_size_t len = 0;
  if (!buf || util_read_file(todofile, buf, PATH_MAX + 1, &len, 1, mp) != 0) return 1;
  // PATH_MAX includes the terminator, so the longest path accepted has PATH_MAX - 1 bytes.
  if (len >= PATH_MAX) {
    LOG("copy to vault request `%s` is longer than a path", todofile);
    return 2;
  }
  *path = buf;
  return 0;
}

// Serves one request file from start to end. code stays -1 while nothing has settled the outcome;
// a path that is gone, disabled or skipped sets it and jumps to finish, where the request file is
// removed. Going to failed keeps the request file unless its own removal was what failed, so that
// the request can be served again.
int vault_process_todo(vault_t *v, const char *todofile, const char **reportfile, apr_pool_t *mp) {
  int code = -1, exists = 0, haserr = 0, rc = 0, excluded = 0;
  const char *path = nullptr, *report = nullptr;
  apr_finfo_t finfo;
  // A megabyte is 1000000 bytes here: a setting of 500 allows 500000000 bytes, and exactly that
  // much still passes.
  int64_t limit = static_cast<int64_t>(v->defaults->copytovaultmaxmb) * 1000000;
  rc = vault_read_todo(&path, todofile, mp);
  if (rc == 2) {
    code = VAULT_TODO_GONE;
    // path was not set by the failed read, and finish looks at its first byte. Empty means that no
    // report is made.
    path = "";
    goto finish;
  }
  if (rc != 0) goto failed;
  if (!path[0]) {
    LOG("copy to vault request `%s` is empty", todofile);
    code = VAULT_TODO_GONE;
    goto finish;
  }
  if (util_path_exists(&exists, path, &finfo, mp) != 0) goto failed;
  if (!exists) {
    LOG("copy to vault path `%s` no long exists", path);
    code = VAULT_TODO_GONE;
    goto finish;
  }
  if (!v->defaults->copytovaultenabled) {
    LOG("skip copytovault `%s`, feature not enabled", path);
    code = VAULT_TODO_DISABLED;
    goto finish;
  }
  // Requests that can never succeed end here instead of being served again
  // and again.
  if (vault_is_within_syncdir(v, path) != 0) {
    LOG("directory `%s` is within Zelvo", path);
    code = VAULT_TODO_SKIPPED;
    goto finish;
  }
  if (!vault_normalize_path(v, path, &excluded, mp)) goto failed;
  if (excluded) {
    LOG("path `%s` is excluded", path);
    code = VAULT_TODO_SKIPPED;
    goto finish;
  }
  if (finfo.filetype == APR_DIR) {
    int64_t totb = 0, totf = 0, doneb = 0, donef = 0;
    vault_set_rate(v, -1000.0);
    rc = vault_estimate_work(v, &totb, &totf, &doneb, &donef, path, mp);
    if (rc == FTW_WALK_TOO_DEEP) {
      LOG("`%s` is too deep", path);
      code = VAULT_TODO_SKIPPED;
      goto finish;
    }
    if (rc != 0) goto failed;
    vault_set_rate(v, 0.0);
    // What is left is the total less the part that seems to be in the vault already.
    vault_counters_set(v, totf, totb, totf - donef, totb - doneb);
    if (totb > limit) {
      LOG("skip copytovault `%s`, too large %lld lim %dmb", path, static_cast<long long>(totb),
          v->defaults->copytovaultmaxmb);
      code = VAULT_TODO_SKIPPED;
      goto finish;
    }
    vault_set_rate(v, -2000.0);
    // The order matters: vault_mirror_dirs needs the top folder that this call makes, and
    // vault_mirror_files needs the folders made by both.
    if (vault_mkdir(v, path, nullptr, mp) != 0) goto failed;
    vault_set_rate(v, -3000.0);
    if (vault_mirror_dirs(v, path, mp) != 0) goto failed;
    vault_set_rate(v, 0.0);
    if (vault_mirror_files(v, path, mp) != 0) goto failed;
  } else if (finfo.filetype == APR_REG) {
    const char *parent = nullptr;
    vault_set_rate(v, 0.0);
    vault_counters_set(v, 1, finfo.size, 1, finfo.size);
    if (finfo.size > limit) {
      LOG("skip copytovault `%s`, too large %lld lim %dmb", path, static_cast<long long>(finfo.size),
          v->defaults->copytovaultmaxmb);
      code = VAULT_TODO_SKIPPED;
      goto finish;
    }
    vault_set_rate(v, -2000.0);
    // For a single file only the chain down to its parent folder is made.
    if (util_dirname(&parent, path, mp) != 0 || vault_mkdir(v, parent, nullptr, mp) != 0) goto failed;
    vault_set_rate(v, 0.0);
    if (vault_mirror_file(v, path, mp) != 0) goto failed;
  }
finish:
  // Skipped requests pass through here as well, so items left in the queue are dealt with before
  // any request is closed.
  if (vault_wait_until_puts_done(v, mp) != 0) goto failed;
  if (path[0] && vault_generate_report(v, path, &haserr, &report, mp) == 0) {
    *reportfile = report;
    // A failed upload of the report is only logged; the copy itself is complete by then.
    if (vault_upload_report(v, report, mp) != 0) LOG("upload of vault report `%s` failed", report);
  } else {
    if (report) *reportfile = report;
    // Nothing confirms the copy.
    if (code < 0) haserr = 1;
  }
  // Removed only after the queue has been emptied and the report dealt with. An interruption
  // before this point leaves the request in place.
  if (util_file_remove(todofile, mp) != 0) goto failed;
  vault_counters_set(v, 0, 0, 0, 0);
  vault_set_rate(v, 0.0);
  // An outcome settled earlier wins over the report; otherwise haserr decides between partial and
  // complete.
  if (code >= 0) return code;
  return haserr ? VAULT_TODO_PARTIAL : VAULT_TODO_OK;
failed:
  vault_counters_set(v, 0, 0, 0, 0);
  vault_set_rate(v, 0.0);
  return VAULT_TODO_FAILED;
}
