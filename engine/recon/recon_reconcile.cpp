// The reconcile walk: one decision per item, the folder pairs merged from
// their sorted children, the walk's progress in the status block.
#include "recon/recon_reconcile.h"

#include <apr_strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <strings.h>
#include <sys/stat.h>

#include "base/crc64.h"
#include "base/log.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "base/util_format.h"
#include "base/util_name.h"
#include "recon/recon_case.h"
#include "recon/recon_listing.h"
#include "recon/recon_overfull.h"
#include "recon/recon_todo.h"
#include "state/state_local.h"
#include "state/state_queues.h"
#include "state/state_remote.h"
#include "state/state_rows.h"
#include "status/status.h"

// Remote items below the walk's depth are left out as too deep before it
// gets there, and the scan lists no local item below it.
static_assert(STATE_RECON_MAXDEPTH == STATE_PLACE_DEPTH_MAX, "the walk reaches every item that fits");

int64_t STATE_RECON_LAST_REFILL_TIME = 0;
apr_time_t (*STATE_RECON_NOW)(void) = apr_time_now;

// ---- the status block ----

// One of the three messages of indexrecon; nothing without a block.
static void state_recon_msg(int which, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void state_recon_msg(int which, const char *fmt, ...) {
  tasks_status_t *st = SHM_STATUS;
  if (!st) return;
  char *field = which == 1 ? st->indexrecon.msg1 : which == 2 ? st->indexrecon.msg2 : st->indexrecon.msg3;
  va_list ap;
  va_start(ap, fmt);
  apr_vsnprintf(field, sizeof st->indexrecon.msg1, fmt, ap);
  va_end(ap);
}

static void state_recon_msgs_done(void) {
  state_recon_msg(1, "-");
  state_recon_msg(2, "-");
  state_recon_msg(3, "-");
}

// The item just entered: its path, one more item, the time; the root
// (empty path) zeroes the time and the count.
static void state_recon_progress(const char *path, apr_time_t now) {
  tasks_status_t *st = SHM_STATUS;
  if (!st) {
    LOG("SHM_STATUS is NULL");
    return;
  }
  tasks_reconprog_t *p = &st->reconprog;
  if (!*path) {
    tasks_stamp_store(&p->stamp, 0);
    TASKS_STORE(p->count, 0);
    return;
  }
  apr_cpystrn(p->path, path, sizeof p->path);
  TASKS_STORE(p->count, TASKS_LOAD(p->count) + 1);
  tasks_stamp_store(&p->stamp, now);
}

static void state_recon_progress_abort(void) {
  tasks_status_t *st = SHM_STATUS;
  if (!st) {
    LOG("SHM_STATUS is NULL");
    return;
  }
  tasks_stamp_store(&st->reconprog.stamp, 0);
  TASKS_STORE(st->reconprog.count, 0);
}

// ---- remote names ----

static std::mutex STATE_RECON_LOGGED_MTX;
static std::unordered_set<int64_t> STATE_RECON_LOGGED;

void state_recon_forget_logged_names(void) {
  std::lock_guard<std::mutex> g(STATE_RECON_LOGGED_MTX);
  STATE_RECON_LOGGED.clear();
}

int state_recon_remote_name_is_usable(const state_info_t *r) {
  if (!r->label || !state_remote_label_is_valid(r->label, r->pid)) return 0;
  // Plain ASCII is always NFC; anything else is folded once to check.
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(r->label); *c; c++)
    if (*c >= 0x80) return util_is_utf8_normalized(r->label);
  return 1;
}

// Whether this process meets the remote row for the first time: the rows
// left out come back every round, and each is logged once.
static bool state_recon_first_sight(int64_t id) {
  std::lock_guard<std::mutex> g(STATE_RECON_LOGGED_MTX);
  return STATE_RECON_LOGGED.insert(id).second;
}

// Takes the children whose names cannot be walked out of rkids, keeping the
// order of the rest. They are marked clean (a folder with its subtree) so
// they do not keep their folder dirty; each is logged once per process, as
// the same rows come back every round. A name that is UTF-8 but not in NFC
// names an item this client cannot place (its NFC form would be another
// item's name at the service): while it lives it is remembered as left out,
// so that the excluded-items file lists it.
static int state_recon_drop_unusable_names(const char *prefix, apr_array_header_t *rkids, apr_array_header_t *todo,
                                           apr_pool_t *mp) {
  int rv = 1, kept = 0;
  for (int k = 0; k < rkids->nelts; k++) {
    state_info_t *rc = APR_ARRAY_IDX(rkids, k, state_info_t *);
    if (state_recon_remote_name_is_usable(rc)) {
      APR_ARRAY_IDX(rkids, kept++, state_info_t *) = rc;
      continue;
    }
    if (rc->label && state_remote_label_is_valid(rc->label, rc->pid) && util_is_utf8(rc->label)) {
      const char *path = nullptr;
      CHECK_PTR(path = apr_pstrcat(mp, prefix, rc->label, nullptr));
      if (SI_GET(rc, active) > 0) {
        if (state_recon_first_sight(rc->id))
          LOG("left out remote id %lld `%s`: its name is not in NFC (not synced)", static_cast<long long>(rc->id),
              path);
        CHECK_RC(state_push_postprocess_item_path(todo, PP_LEFTOUT, rc->id, path));
      } else {
        CHECK_RC(state_push_postprocess_item_path(todo, PP_LEFTOUT_GONE, rc->id, path));
      }
      if (rc->filetype == SI_FILETYPE_DIR) CHECK_RC(state_push_postprocess(todo, PP_REMOTE_TREE_CLEAN, rc->id));
    } else if (state_recon_first_sight(rc->id)) {
      LOG("remote id %lld has an unusable name `%s` (not synced)", static_cast<long long>(rc->id),
          rc->label ? rc->label : "");
    }
    CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, rc->id));
  }
  rv = 0;
exit:
  rkids->nelts = kept;
  return rv;
}

// ---- remote items left out ----

int state_remote_path_is_live(state_t *s, const char *path, int *live, apr_pool_t *mp) {
  uint64_t crc = 0;
  state_info_t info;
  *live = 0;
  // The sync root's path CRC is 0; each piece continues its parent's.
  for (const char *p = path; *p;) {
    const char *slash = strchr(p, '/');
    const size_t n = slash ? static_cast<size_t>(slash - p) : strlen(p);
    if (n > 0) {
      const char *piece = apr_pstrndup(mp, p, n);
      if (!piece) return 1;
      crc = crc64_path(crc, piece);
    }
    p += n + (slash ? 1 : 0);
  }
  memset(&info, 0, sizeof info);
  // The row of exactly the path, a live one first: an item put back under
  // the path of a deleted one is listed. A path too long to be built here
  // is found by its CRC alone, a live row first.
  if (crc == 0) return 0;
  if (state_fetch_remote_row_at_path(s, static_cast<int64_t>(crc), path, &info, mp) != 0 &&
      state_fetch_remote_row_at_path(s, static_cast<int64_t>(crc), nullptr, &info, mp) != 0)
    return 0;
  *live = SI_GET(&info, active) > 0;
  return 0;
}

// Takes the children this client cannot hold out of rkids: each is logged
// once per process, remembered for the excluded-items file and marked clean
// with its subtree, so its folder can be in sync without it.
static int state_recon_drop_unplaceable(const char *prefix, apr_array_header_t *rkids, apr_array_header_t *todo,
                                        apr_pool_t *mp) {
  int rv = 1, kept = 0;
  for (int k = 0; k < rkids->nelts; k++) {
    state_info_t *rc = APR_ARRAY_IDX(rkids, k, state_info_t *);
    const char *path = nullptr;
    CHECK_PTR(path = apr_pstrcat(mp, prefix, rc->label, nullptr));
    if (state_path_fits(path, rc->label)) {
      APR_ARRAY_IDX(rkids, kept++, state_info_t *) = rc;
      continue;
    }
    if (state_recon_first_sight(rc->id)) {
      if (state_path_depth(path) > STATE_PLACE_DEPTH_MAX)
        LOG("left out remote id %lld `%s`: it lies more than %d folders deep (not synced)",
            static_cast<long long>(rc->id), path, STATE_PLACE_DEPTH_MAX);
      else
        LOG("left out remote id %lld `%s`: its %s is too long for this file system (not synced)",
            static_cast<long long>(rc->id), path, strlen(rc->label) > STATE_PLACE_NAME_MAX ? "name" : "path");
    }
    CHECK_RC(state_push_postprocess_item_path(todo, SI_GET(rc, active) > 0 ? PP_LEFTOUT : PP_LEFTOUT_GONE, rc->id,
                                              path));
    CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, rc->id));
    if (rc->filetype == SI_FILETYPE_DIR) CHECK_RC(state_push_postprocess(todo, PP_REMOTE_TREE_CLEAN, rc->id));
  }
  rkids->nelts = kept;
  rv = 0;
exit:
  if (rv != 0) rkids->nelts = kept;
  return rv;
}

// The remote children the case check forgets (its entries from todo index
// from on): each is logged as left out, the loser of a name clash, which
// pass 1 records.
static void state_recon_log_losers(const char *prefix, const apr_array_header_t *rkids,
                                   const apr_array_header_t *todo, int from) {
  for (int k = from; k < todo->nelts; k++) {
    const state_postprocess_t &e = APR_ARRAY_IDX(todo, k, state_postprocess_t);
    if (e.action != PP_REMOTE_LOSER) continue;
    for (int j = 0; j < rkids->nelts; j++) {
      const state_info_t *rc = APR_ARRAY_IDX(rkids, j, state_info_t *);
      if (rc->id != e.id) continue;
      LOG("left out remote %s `%s%s` (id %lld): another item of its folder has its name",
          rc->filetype == SI_FILETYPE_DIR ? "folder" : "file", prefix, rc->label, static_cast<long long>(rc->id));
      break;
    }
  }
}

// The deleted rows the fold of a name's history looks at for the first
// time (rows of rall, the children before the fold, still dirty): each
// tells that its item is gone at the service, which ends the record of a
// loser of that id. Deleted rows take no part in the case check, so only
// this looks at them.
static int state_recon_note_history(const apr_array_header_t *rall, apr_array_header_t *todo) {
  int rv = 1;
  for (int j = 0; j < rall->nelts; j++) {
    const state_info_t *rc = APR_ARRAY_IDX(rall, j, state_info_t *);
    if (SI_GET(rc, active) <= 0 && rc->dirty != 0) CHECK_RC(state_push_postprocess(todo, PP_REMOTE_GONE, rc->id));
  }
  rv = 0;
exit:
  return rv;
}

// ---- rows whose transfer is queued ----

// What the walk keeps of a queue entry between passes.
struct state_recon_entry_t {
  int64_t queueid, status, paused, copies;
};

// An item whose last visit asked for its transfer: what that visit saw.
struct state_recon_queued_t {
  uint64_t sig;  // the four rows, the path and its lstat
  int64_t shortdigest;
  state_recon_entry_t entry;  // queueid 0: not queued yet when seen
};

// Per direction (0 uploads, by local id; 1 downloads, by remote id): the
// remembered items, and the queue's entries of the current pass by short
// digest, read once a pass and only while items are remembered. Only the
// sync loop's thread walks; the mutex keeps the tests' and a stray
// caller's use sound.
static std::mutex STATE_RECON_QUEUED_MTX;
static std::unordered_map<int64_t, state_recon_queued_t> STATE_RECON_QUEUED[2];
static std::unordered_map<int64_t, state_recon_entry_t> STATE_RECON_ENTRIES[2];
static int64_t STATE_RECON_SKIPS = 0;
static std::string STATE_RECON_QUEUED_DB;  // the state.db they belong to

// A folder pair left alone while nothing its last visit looked at changed,
// by local folder id.
struct state_recon_quiet_t {
  int64_t remoteid;
  uint64_t sig;  // the path, the two rows, its lstat
  std::vector<std::string> labels;  // every child, for the exclusions
  std::vector<std::pair<int, int64_t>> queued;  // children left alone as queued: direction, id
};
static std::unordered_map<int64_t, state_recon_quiet_t> STATE_RECON_QUIET;
// The folder (local id) of each remembered child row, per side.
static std::unordered_map<int64_t, int64_t> STATE_RECON_QUIET_OWNER[2];
// The folders (local ids) whose children's rows are read joined with a
// digest-cache key (local: a hash of device, inode, mtime and size) or a
// blob (remote), by that key.
static std::unordered_map<uint64_t, std::vector<int64_t>> STATE_RECON_QUIET_JOINED[2];
// Folders whose rows changed at this pass's start: visited, not remembered,
// as a write seen committing may not be readable yet.
static std::unordered_set<int64_t> STATE_RECON_QUIET_FRESH;
static int64_t STATE_RECON_FOLDER_SKIPS = 0, STATE_RECON_FOLDER_VISITS = 0;
// This walk's start: why every folder was forgotten (null: none was), how
// many the changed rows forgot, and how many were remembered then.
static const char *STATE_RECON_QUIET_WHY = nullptr;
static size_t STATE_RECON_QUIET_GONE = 0, STATE_RECON_QUIET_KEPT = 0;
static int64_t STATE_RECON_WALK_SKIPS = 0, STATE_RECON_WALK_VISITS = 0;  // the counts then
static int64_t STATE_RECON_QUIET_VERSION = 0, STATE_RECON_QUIET_OPENS = -1;
// Visits that did more than find an item in step or still queued, and the
// children the walk left alone as queued (while a folder collects them).
static int64_t STATE_RECON_ACTED = 0;
static std::vector<std::pair<int, int64_t>> *STATE_RECON_QUEUED_KIDS = nullptr;

int64_t state_recon_folder_skips(void) {
  std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
  return STATE_RECON_FOLDER_SKIPS;
}

int64_t state_recon_folder_visits(void) {
  std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
  return STATE_RECON_FOLDER_VISITS;
}

static void state_recon_quiet_clear(void) {
  STATE_RECON_QUIET.clear();
  for (auto &o : STATE_RECON_QUIET_OWNER) o.clear();
  for (auto &j : STATE_RECON_QUIET_JOINED) j.clear();
}

int64_t state_recon_queued_skips(void) {
  std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
  return STATE_RECON_SKIPS;
}

void state_recon_forget_queued(void) {
  std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
  for (int d = 0; d < 2; d++) {
    STATE_RECON_QUEUED[d].clear();
    STATE_RECON_ENTRIES[d].clear();
  }
  state_recon_quiet_clear();
}

static void state_recon_note_entry(void *ctx, const state_queue_entry_t *e) {
  auto *entries = static_cast<std::unordered_map<int64_t, state_recon_entry_t> *>(ctx);
  (*entries)[e->shortdigest] = {e->queueid, e->queuestatus, e->pausedcount, e->copies};
}

// At the start of a pass: the queues' entries afresh, and the items whose
// content has no entry any more forgotten (they are visited). A failed read
// forgets every item of its direction.
static void state_recon_queued_begin(state_t *s, apr_pool_t *mp) {
  std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
  if (STATE_RECON_QUEUED_DB != (s->dbfile ? s->dbfile : "")) {
    STATE_RECON_QUEUED_DB = s->dbfile ? s->dbfile : "";
    for (auto &items : STATE_RECON_QUEUED) items.clear();
    state_recon_quiet_clear();
  }
  for (int d = 0; d < 2; d++) {
    auto &items = STATE_RECON_QUEUED[d];
    auto &entries = STATE_RECON_ENTRIES[d];
    entries.clear();
    if (items.empty()) continue;
    if (state_each_ioqueue_entry(d == 0 ? STATE_IOQUEUE_UP : STATE_IOQUEUE_DOWN, s, &entries,
                                 state_recon_note_entry, mp) != 0) {
      items.clear();
      entries.clear();
      continue;
    }
    for (auto it = items.begin(); it != items.end();)
      it = entries.count(it->second.shortdigest) ? std::next(it) : items.erase(it);
  }
}

// One step a word (a queued file's visit mixes some 80 of them every pass).
// Each step is a one-to-one map of h for a given v, so two signatures that
// differ in one word only never meet.
static void state_recon_mix(uint64_t *h, int64_t v) {
  *h ^= static_cast<uint64_t>(v);
  *h *= 0x9e3779b97f4a7c15ULL;
  *h = (*h << 29) | (*h >> 35);
}

static void state_recon_mix_text(uint64_t *h, const char *t) {
  for (const char *c = t ? t : ""; *c; c++) {
    *h ^= static_cast<unsigned char>(*c);
    *h *= 1099511628211ULL;
  }
  state_recon_mix(h, -1);
}

static void state_recon_mix_row(uint64_t *h, const state_info_t *i) {
  if (!i) return state_recon_mix(h, -2);
  const int64_t fields[] = {i->id,          i->pid,      i->filetype, i->size,    i->mtime,    i->blobid,
                            i->shortdigest, i->active,   i->dirty,    i->inode,   i->device,   i->perms,
                            i->pauseduntil, i->pausedcount, i->excluded, i->synctype, i->labelid, i->pathcrc};
  for (int64_t v : fields) state_recon_mix(h, v);
  state_recon_mix_text(h, i->label);
  state_recon_mix_text(h, i->digest);
}

// What a visit of the item looks at, bar the queue entry: the rows as the
// walk read them this pass, the path, and what stands at the path on disk.
static uint64_t state_recon_signature(const char *path, const state_info_t *l, const state_info_t *r,
                                      const state_info_t *lp, const state_info_t *rp) {
  uint64_t h = 14695981039346656037ULL;
  struct stat st;
  state_recon_mix_text(&h, path);
  for (const state_info_t *i : {l, r, lp, rp}) state_recon_mix_row(&h, i);
  if (lstat(path, &st) == 0) {
    for (int64_t v : {static_cast<int64_t>(st.st_mode), static_cast<int64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                      static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)})
      state_recon_mix(&h, v);
  } else {
    state_recon_mix(&h, -errno);
  }
  return h;
}

// Whether the item of direction d (its row id) may be left alone this pass:
// remembered with the same signature, and its content's entry is the one
// seen then, not failed since, with as many other copies. Scheduling adds
// one attempt to pausedcount and a failure puts the entry back to pending:
// from pending, only one attempt more and scheduled is no failure; from
// scheduled, nothing may have changed.
// An entry met for the first time is taken unless it may have failed before
// it was seen (pending after an attempt, or more than one attempt) or a copy
// came in after it was queued (it is queued only while there is none).
static bool state_recon_entry_holds(const state_recon_entry_t &then, const state_recon_entry_t &now) {
  if (then.queueid == 0) return now.paused == now.status && now.paused <= 1 && now.copies == 0;
  return now.queueid == then.queueid && !(then.status == 1 && now.status == 0) &&
         now.paused == then.paused + (then.status == 0 && now.status == 1) && now.copies == then.copies;
}

static bool state_recon_still_queued(int d, int64_t id, const char *path, const state_info_t *l,
                                     const state_info_t *r, const state_info_t *lp, const state_info_t *rp) {
  {
    std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
    if (!STATE_RECON_QUEUED[d].count(id)) return false;
  }
  const uint64_t sig = state_recon_signature(path, l, r, lp, rp);
  std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
  auto it = STATE_RECON_QUEUED[d].find(id);
  if (it == STATE_RECON_QUEUED[d].end()) return false;
  state_recon_queued_t &q = it->second;
  auto e = STATE_RECON_ENTRIES[d].find(q.shortdigest);
  const bool same = q.sig == sig && e != STATE_RECON_ENTRIES[d].end() && state_recon_entry_holds(q.entry, e->second);
  if (!same) {
    STATE_RECON_QUEUED[d].erase(it);
    return false;
  }
  q.entry = e->second;
  STATE_RECON_SKIPS++;
  if (STATE_RECON_QUEUED_KIDS) STATE_RECON_QUEUED_KIDS->emplace_back(d, id);
  return true;
}

// ---- folders left alone ----

// A local row's digest-cache key, as the joined maps keep it.
static uint64_t state_recon_digest_key(int64_t device, int64_t inode, int64_t mtime, int64_t size) {
  uint64_t h = 14695981039346656037ULL;
  for (int64_t v : {device, inode, mtime, size}) state_recon_mix(&h, v);
  return h;
}

// Adds the remembered folders read joined with one of keys on side d to
// gone. With the lock held.
static void state_recon_quiet_joined(int d, const std::vector<int64_t> &keys, std::unordered_set<int64_t> *gone) {
  for (int64_t key : keys) {
    auto j = STATE_RECON_QUIET_JOINED[d].find(static_cast<uint64_t>(key));
    if (j != STATE_RECON_QUIET_JOINED[d].end()) gone->insert(j->second.begin(), j->second.end());
  }
}

// The parent ids of the rows changed[0] (local) and changed[1] (remote), each
// row read once, into pids. 1 when a row is gone or cannot be read.
static int state_recon_changed_parents_locked(state_t *s, std::vector<int64_t> *const changed[2],
                                              std::vector<int64_t> pids[2], apr_pool_t *mp) {
  for (int d = 0; d < 2; d++) {
    std::unordered_set<int64_t> seen;
    for (int64_t id : *changed[d]) {
      if (!seen.insert(id).second) continue;
      state_info_t info;
      memset(&info, 0, sizeof info);
      const int rc = d == 0 ? state_fetch_local_info_by_id_locked(s, id, &info, mp)
                            : state_fetch_remote_info_by_id_locked(s, id, &info, mp);
      if (rc != 0) return 1;
      pids[d].push_back(info.pid);
    }
  }
  return 0;
}

// At the start of a pass, after the queue entries: the folders whose child
// rows were written since are forgotten (every folder when any row may
// have changed or a row cannot be read back).
static void state_recon_quiet_begin(state_t *s, apr_pool_t *mp) {
  state_path_changes_t c;
  std::vector<int64_t> *changed[2] = {&c.local, &c.remote};
  std::vector<int64_t> digestkeys;
  const char *all = nullptr;
  int64_t version = 0, opens = 0;
  state_take_path_changes(&c, &all);
  // Only writes on s's connection are told row by row: a commit of any
  // other connection (another process's) counts as a change of every row.
  if (state_fetch_data_version(s, &version, &opens, mp) != 0) {
    all = "data version unread";
    opens = -1;
  }
  {
    std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
    if (opens != STATE_RECON_QUIET_OPENS && !all) all = "connection reopened";
    if (version != STATE_RECON_QUIET_VERSION && !all) all = "another connection committed";
    STATE_RECON_QUIET_VERSION = version;
    STATE_RECON_QUIET_OPENS = opens;
  }
  std::unordered_set<int64_t> gone;
  {
    std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
    STATE_RECON_QUIET_FRESH.clear();
    STATE_RECON_QUIET_WHY = STATE_RECON_QUIET.empty() ? nullptr : all;
    STATE_RECON_QUIET_GONE = 0;
    STATE_RECON_QUIET_KEPT = STATE_RECON_QUIET.size();
    STATE_RECON_WALK_SKIPS = STATE_RECON_FOLDER_SKIPS;
    STATE_RECON_WALK_VISITS = STATE_RECON_FOLDER_VISITS;
    if (all || STATE_RECON_QUIET.empty()) {
      state_recon_quiet_clear();
      return;
    }
    for (int d = 0; d < 2; d++)
      for (int64_t id : *changed[d]) {
        auto o = STATE_RECON_QUIET_OWNER[d].find(id);
        if (o != STATE_RECON_QUIET_OWNER[d].end()) gone.insert(o->second);
      }
    state_recon_quiet_joined(1, c.blobs, &gone);
  }
  // A digest-cache row inserted gives its digest to the local rows of its
  // key: the folders of those read with that key.
  if (!c.digests.empty()) {
    if (state_fetch_digestcache_keys(s, c.digests, &digestkeys, mp) != 0) {
      all = "a changed row gone";
    } else {
      std::vector<int64_t> hashes;
      for (size_t k = 0; k + 3 < digestkeys.size(); k += 4)
        hashes.push_back(static_cast<int64_t>(
            state_recon_digest_key(digestkeys[k], digestkeys[k + 1], digestkeys[k + 2], digestkeys[k + 3])));
      std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
      state_recon_quiet_joined(0, hashes, &gone);
    }
  }
  // A row may have come into a folder from elsewhere: its folder now. Every
  // placed file changes a row on each side: all of them are read under one
  // hold of the lock.
  std::vector<int64_t> pids[2];
  if (!all && STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_recon_changed_parents_locked(s, changed, pids, mp)) != 0)
    all = "a changed row gone";  // or unreadable: its folder now is unknown
  if (!all) {
    gone.insert(pids[0].begin(), pids[0].end());
    const std::unordered_set<int64_t> rpids(pids[1].begin(), pids[1].end());
    std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
    for (const auto &f : STATE_RECON_QUIET)
      if (rpids.count(f.second.remoteid)) gone.insert(f.first);
  }
  std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
  if (all) {
    STATE_RECON_QUIET_WHY = all;
    state_recon_quiet_clear();
    return;
  }
  for (int64_t f : gone) {
    STATE_RECON_QUIET_GONE += STATE_RECON_QUIET.erase(f);
    STATE_RECON_QUIET_FRESH.insert(f);
  }
}

// One line for a walk that met a folder: how many it visited and left
// alone, and what its start forgot.
static void state_recon_quiet_report(void) {
  std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
  const int64_t visits = STATE_RECON_FOLDER_VISITS - STATE_RECON_WALK_VISITS;
  const int64_t skips = STATE_RECON_FOLDER_SKIPS - STATE_RECON_WALK_SKIPS;
  if (visits == 0 && skips == 0) return;
  const long long kept = static_cast<long long>(STATE_RECON_QUIET_KEPT);
  if (STATE_RECON_QUIET_WHY)
    LOG("walk: %lld folders visited, %lld left alone; all %lld remembered forgotten at its start (%s)",
        static_cast<long long>(visits), static_cast<long long>(skips), kept, STATE_RECON_QUIET_WHY);
  else
    LOG("walk: %lld folders visited, %lld left alone; %lld of %lld remembered forgotten at its start by changed rows",
        static_cast<long long>(visits), static_cast<long long>(skips), static_cast<long long>(STATE_RECON_QUIET_GONE),
        kept);
}

// The folder's own part of what a visit looks at.
static uint64_t state_recon_folder_signature(const char *path, const state_info_t *l, const state_info_t *r) {
  uint64_t h = 14695981039346656037ULL;
  struct stat st;
  state_recon_mix_text(&h, path);
  state_recon_mix_row(&h, l);
  state_recon_mix_row(&h, r);
  if (lstat(*path ? path : ".", &st) == 0) {
    for (int64_t v : {static_cast<int64_t>(st.st_mode), static_cast<int64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
                      static_cast<int64_t>(st.st_ctim.tv_nsec)})
      state_recon_mix(&h, v);
  } else {
    state_recon_mix(&h, -errno);
  }
  return h;
}

// Whether the folder pair may be left alone this pass: remembered, its
// signature the same, no child excluded now, and every queued child's
// entry as a visit would take it (then each counts as left alone).
static bool state_recon_folder_quiet(state_t *s, const char *path, const char *prefix, const state_info_t *l,
                                     const state_info_t *r, apr_pool_t *mp) {
  std::vector<std::string> labels;
  uint64_t sig = 0;
  {
    std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
    auto f = STATE_RECON_QUIET.find(l->id);
    if (f == STATE_RECON_QUIET.end()) return false;
    if (f->second.remoteid != r->id) {
      STATE_RECON_QUIET.erase(f);
      return false;
    }
    labels = f->second.labels;
    sig = f->second.sig;
  }
  bool same = state_recon_folder_signature(path, l, r) == sig;
  for (size_t k = 0; k < labels.size() && same; k++) {
    const char *child = apr_pstrcat(mp, prefix, labels[k].c_str(), nullptr);
    same = child && state_should_exclude_path(s, child, 0, mp) == 0;
  }
  std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
  auto f = STATE_RECON_QUIET.find(l->id);
  if (f == STATE_RECON_QUIET.end()) return false;
  for (size_t k = 0; k < f->second.queued.size() && same; k++) {
    const int d = f->second.queued[k].first;
    auto it = STATE_RECON_QUEUED[d].find(f->second.queued[k].second);
    if (it == STATE_RECON_QUEUED[d].end()) {
      same = false;
      break;
    }
    auto e = STATE_RECON_ENTRIES[d].find(it->second.shortdigest);
    same = e != STATE_RECON_ENTRIES[d].end() && state_recon_entry_holds(it->second.entry, e->second);
  }
  if (!same) {
    STATE_RECON_QUIET.erase(f);
    return false;
  }
  for (const auto &q : f->second.queued) {
    state_recon_queued_t &item = STATE_RECON_QUEUED[q.first][q.second];
    item.entry = STATE_RECON_ENTRIES[q.first][item.shortdigest];
  }
  STATE_RECON_SKIPS += static_cast<int64_t>(f->second.queued.size());
  STATE_RECON_FOLDER_SKIPS++;
  return true;
}

// After a visit of the folder pair that did nothing but find its children
// in step or still queued: remembered with what it looked at. Only when the
// reads listed every child row: a row left out for a missing label, blob or
// share key, or a pending blob, would come in by a write the changes tell
// by no key of the folder's.
static void state_recon_folder_remember(state_t *s, const char *path, const state_info_t *l, const state_info_t *r,
                                        const apr_array_header_t *lkids, const apr_array_header_t *rkids,
                                        std::vector<std::string> &&labels,
                                        std::vector<std::pair<int, int64_t>> &&queued, apr_pool_t *mp) {
  int64_t lrows = -1, rrows = -1;
  if (state_count_kid_rows(s, l->id, r->id, &lrows, &rrows, mp) != 0 || lrows != lkids->nelts ||
      rrows != rkids->nelts)
    return;
  state_recon_quiet_t q;
  q.remoteid = r->id;
  q.sig = state_recon_folder_signature(path, l, r);
  q.labels = std::move(labels);
  q.queued = std::move(queued);
  std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
  if (STATE_RECON_QUIET_FRESH.count(l->id)) return;
  for (int d = 0; d < 2; d++) {
    const apr_array_header_t *kids = d == 0 ? lkids : rkids;
    for (int k = 0; k < kids->nelts; k++) {
      const state_info_t *i = APR_ARRAY_IDX(kids, k, state_info_t *);
      STATE_RECON_QUIET_OWNER[d][i->id] = l->id;
      const uint64_t key = d == 0 ? state_recon_digest_key(i->device, i->inode, i->mtime, i->size)
                                  : static_cast<uint64_t>(i->blobid);
      std::vector<int64_t> &folders = STATE_RECON_QUIET_JOINED[d][key];
      if (std::find(folders.begin(), folders.end(), l->id) == folders.end()) folders.push_back(l->id);
    }
  }
  STATE_RECON_QUIET[l->id] = std::move(q);
}

// After a visit of the item of direction d: remembered when the visit asked
// for its transfer (an entry of that action and id from todo index from on),
// forgotten otherwise.
static void state_recon_after_visit(int d, int64_t id, int64_t shortdigest, const char *path,
                                    const state_info_t *l, const state_info_t *r, const state_info_t *lp,
                                    const state_info_t *rp, const apr_array_header_t *todo, int from) {
  const int action = d == 0 ? PP_QUEUE_UPLOAD : PP_QUEUE_DOWNLOAD;
  bool asked = false;
  for (int k = from; k < todo->nelts && !asked; k++) {
    const state_postprocess_t &e = APR_ARRAY_IDX(todo, k, state_postprocess_t);
    asked = e.action == action && e.id == id;
  }
  if (!asked || shortdigest == 0) {
    std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
    STATE_RECON_QUEUED[d].erase(id);
    return;
  }
  state_recon_queued_t q = {state_recon_signature(path, l, r, lp, rp), shortdigest, {0, 0, 0, 0}};
  std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
  auto e = STATE_RECON_ENTRIES[d].find(shortdigest);
  // Already queued: the entry as this pass read it.
  if (e != STATE_RECON_ENTRIES[d].end()) q.entry = e->second;
  STATE_RECON_QUEUED[d][id] = q;
}

// ---- one item ----

// The record of the side that has no row: the other side's label, absent
// (filetype 99, id -1) and clean, so it never starts a folder pair.
static state_info_t *state_recon_placeholder(const char *label, apr_time_t stamp, apr_pool_t *mp) {
  state_info_t *p = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
  if (!p) return nullptr;
  SI_SET(p, label, label);
  SI_SET(p, labelid, util_to_labelid(label));
  SI_SET(p, filetype, SI_FILETYPE_NOTPRESENT);
  SI_SET(p, id, -1);
  SI_SET(p, timestamp, stamp);
  SI_SET(p, dirty, 0);
  SI_SET(p, pauseduntil, 0);
  SI_SET(p, pausedcount, 0);
  return p;
}

// Exactly one action for an item whose sides are not both folders and at
// least one is dirty. A failed graft delays the item and the walk goes on;
// a failed conflict resolution or reset aborts the walk (1).
static int state_recon_item(const char *path, state_info_t *l, state_info_t *r, state_info_t *lp, state_info_t *rp,
                            tasks_t *tasks, apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1;
  const int64_t acted = STATE_RECON_ACTED++;
  if (!lp || !rp) {
    LOG("no parent folder for `%s`", path);
    return 1;
  }
  if (l->dirty && r->dirty) {
    LOG_IF(VERBOSE_STATE, "conflict: `%s` local=d%d,t%d rmt=d%d,t%d", path, static_cast<int>(l->dirty), l->filetype,
           static_cast<int>(r->dirty), r->filetype);
    CHECK_RC(STATE_RECON_CALLS.resolve_conflict(tasks, l, r, lp, rp, path, todo, mp));
  } else if (l->dirty) {
    state_recon_msg(3, "graft local %s onto remote id,pid %lld,%lld", path, static_cast<long long>(r->id),
                    static_cast<long long>(rp->id));
    LOG_IF(VERBOSE_STATE, "graft local `%s` size: %lld onto remote id,pid %lld,%lld", path,
           static_cast<long long>(l->size), static_cast<long long>(r->id), static_cast<long long>(rp->id));
    if (rp->synctype & SI_SYNCTYPE_WRITABLE) {
      const int from = todo->nelts;
      if (state_recon_still_queued(0, l->id, path, l, r, lp, rp)) {
        LOG_IF(VERBOSE_STATE, "upload of `%s` still queued, nothing changed", path);
        STATE_RECON_ACTED = acted;
      } else if (STATE_RECON_CALLS.graft_local(tasks, l, r, rp, path, todo, mp) != 0) {
        LOG("graft local `%s` onto id %lld pid %lld failed (delay local %lld)", path, static_cast<long long>(r->id),
            static_cast<long long>(rp->id), static_cast<long long>(l->id));
        state_recon_after_visit(0, l->id, 0, path, l, r, lp, rp, todo, from);
        CHECK_RC(state_push_postprocess(todo, PP_LOCAL_DELAY, l->id));
      } else {
        state_recon_after_visit(0, l->id, l->shortdigest, path, l, r, lp, rp, todo, from);
      }
    } else {
      LOG_IF(VERBOSE_STATE, "resetting directory `%s` since it is readonly", path);
      CHECK_RC(STATE_RECON_CALLS.reset_local(tasks, l, r, rp, path, todo, mp));
    }
  } else {
    state_recon_msg(2, "graft remote '%s' onto id %lld pid %lld", path, static_cast<long long>(l->id),
                    static_cast<long long>(lp->id));
    LOG_IF(VERBOSE_STATE, "graft remote `%s` onto id %lld pid %lld", path, static_cast<long long>(l->id),
           static_cast<long long>(lp->id));
    const int from = todo->nelts;
    if (state_recon_still_queued(1, r->id, path, l, r, lp, rp)) {
      // Nothing was placed: the folder needs no rescan for it.
      LOG_IF(VERBOSE_STATE, "download of `%s` still queued, nothing changed", path);
      STATE_RECON_ACTED = acted;
    } else if (STATE_RECON_CALLS.graft_remote(tasks, r, l, lp, path, todo, mp) == 0) {
      state_recon_after_visit(1, r->id, r->shortdigest, path, l, r, lp, rp, todo, from);
      CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RESCAN, lp->id));
    } else {
      LOG("graft remote `%s` onto id %lld pid %lld failed, (delaying remote %lld)", path,
          static_cast<long long>(l->id), static_cast<long long>(lp->id), static_cast<long long>(r->id));
      state_recon_after_visit(1, r->id, 0, path, l, r, lp, rp, todo, from);
      CHECK_RC(state_push_postprocess(todo, PP_REMOTE_DELAY, r->id));
    }
  }
  rv = 0;
exit:
  return rv;
}

// ---- one folder pair ----

// A child with its case-folded label, the key that util_utf8_strcasecmp
// compares: each label is folded once, not at every comparison.
struct state_recon_kid_t {
  const char *key;
  state_info_t *info;
};

// The keys of a children list, sorted case-blind. *unsure is set when a
// label could not be folded (not UTF-8): its key is then the label with
// ASCII letters lowered, as the comparison's own fallback does.
static int state_recon_sort_kids(state_recon_kid_t **out, const apr_array_header_t *kids, bool *unsure,
                                 apr_pool_t *mp) {
  int rv = 1;
  state_recon_kid_t *k = nullptr;
  CHECK_PTR(k = static_cast<state_recon_kid_t *>(apr_palloc(mp, sizeof(state_recon_kid_t) * (kids->nelts + 1))));
  for (int i = 0; i < kids->nelts; i++) {
    state_info_t *info = APR_ARRAY_IDX(kids, i, state_info_t *);
    const char *label = info->label ? info->label : "";
    bool ascii = true;
    for (const char *c = label; *c && ascii; c++) ascii = static_cast<unsigned char>(*c) < 0x80;
    k[i].info = info;
    if (!ascii && util_utf8_casefold(&k[i].key, label, mp) == 0) continue;
    if (!ascii) *unsure = true;
    char *lower = nullptr;
    CHECK_PTR(lower = apr_pstrdup(mp, label));
    for (char *c = lower; *c; c++)
      if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    k[i].key = lower;
  }
  // Names equal but for case in byte order: the walk is the same every time.
  std::sort(k, k + kids->nelts, [](const state_recon_kid_t &a, const state_recon_kid_t &b) {
    const int c = strcmp(a.key, b.key);
    return c != 0 ? c < 0 : strcmp(a.info->label ? a.info->label : "", b.info->label ? b.info->label : "") < 0;
  });
  *out = k;
  rv = 0;
exit:
  return rv;
}

static bool state_recon_has_twins(const state_recon_kid_t *k, int n) {
  for (int i = 0; i + 1 < n; i++)
    if (strcmp(k[i].key, k[i + 1].key) == 0) return true;
  return false;
}

// Whether rows (a folder's remote children before the fold of their
// history; may be null) hold a deleted row of exactly label that rc renamed
// in case only: for a file, one of rc's content (a rename keeps it; another
// content under the new spelling is a new file beside a deletion).
static bool state_recon_spelling_deleted(const apr_array_header_t *rows, const char *label, const state_info_t *rc) {
  for (int k = 0; rows && k < rows->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(rows, k, state_info_t *);
    if (SI_GET(i, active) > 0 || !i->label || strcmp(i->label, label) != 0) continue;
    if (rc->filetype != SI_FILETYPE_FILE || (i->blobid != 0 && i->blobid == rc->blobid) ||
        (i->digest && *i->digest && rc->digest && strcasecmp(i->digest, rc->digest) == 0))
      return true;
  }
  return false;
}

// A local and a remote child whose names are equal but for case, neither
// with a row of the other side of exactly its name: not one item. Each
// remote item is placed under its own name, and a local item belongs to the
// remote item of exactly its name. A live remote item that is new or
// changed (dirty) waits while the local one, still on the disk, is moved
// out of its way: most often the local one is the copy of an item the case
// check has just left out at the service, or the old spelling of an item
// another device renamed in case only. Otherwise each is walked on its own:
// a deletion on either side concerns only its own item, and a local item
// new or changed under this spelling goes up under its own name. Both
// clean, they stay as they are (a row an earlier version renamed here in
// case only, keeping it), until the local one changes.
static int state_recon_case_twins(state_t *s, const char *prefix, state_info_t *lc, state_info_t *rc,
                                  const apr_array_header_t *rall, state_info_t *l, state_info_t *r, tasks_t *tasks,
                                  int depth, apr_array_header_t *todo, apr_time_t start, apr_pool_t *mp) {
  int rv = 1;
  bool excluded = false;
  const char *lpath = nullptr, *rpath = nullptr;
  state_info_t *ph = nullptr;
  CHECK_PTR(lpath = apr_pstrcat(mp, prefix, lc->label, nullptr));
  CHECK_PTR(rpath = apr_pstrcat(mp, prefix, rc->label, nullptr));
  // Renamed in case only at the service (its old spelling deleted there):
  // the local item takes the new spelling on disk with all it holds, so
  // that what the service lacks goes up into the one spelling.
  if (state_recon_spelling_deleted(rall, lc->label, rc) && lc->filetype == rc->filetype &&
      (lc->filetype == SI_FILETYPE_DIR || lc->filetype == SI_FILETYPE_FILE) && (lc->dirty || rc->dirty) &&
      lc->pauseduntil <= start && STATE_RECON_CALLS.follow_case_rename &&
      state_should_exclude_path(s, lpath, 0, mp) == 0 && state_should_exclude_path(s, rpath, 0, mp) == 0) {
    STATE_RECON_ACTED++;
    if (STATE_RECON_CALLS.follow_case_rename(tasks, lc, rc, l, lpath, todo, mp) == 0) {
      rv = 0;
      goto exit;
    }
  }
  excluded = state_should_exclude_path(s, lpath, 0, mp) != 0 || state_should_exclude_path(s, rpath, 0, mp) != 0;
  if (lc->filetype == SI_FILETYPE_NOTPRESENT || rc->filetype == SI_FILETYPE_NOTPRESENT || (lc->dirty && !rc->dirty) ||
      excluded) {
    CHECK_PTR(ph = state_recon_placeholder(lc->label, start, mp));
    CHECK_RC(state_recon(s, lpath, lc, ph, l, r, tasks, depth + 1, todo, mp));
    CHECK_PTR(ph = state_recon_placeholder(rc->label, start, mp));
    // A live item changed here beside the clean remote item of its kind
    // under another spelling, with no row of that spelling: renamed here in
    // case only and kept by an earlier version as its row's new label. It
    // goes as the rename it is: the new spelling up, the old one deleted.
    if (!excluded && lc->filetype == rc->filetype && lc->filetype != SI_FILETYPE_NOTPRESENT && lc->dirty &&
        !rc->dirty) {
      LOG("`%s` was renamed here in case only from `%s`: the old spelling goes", lpath, rc->label);
      SI_SET(ph, dirty, 1);
    }
    CHECK_RC(state_recon(s, rpath, ph, rc, l, r, tasks, depth + 1, todo, mp));
    rv = 0;
    goto exit;
  }
  if (!lc->dirty && !rc->dirty) {
    rv = 0;
    goto exit;
  }
  STATE_RECON_ACTED++;
  if (lc->pauseduntil > start) {
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_PAUSED, lc->id));
    rv = 0;
    goto exit;
  }
  LOG("`%s` here is not the remote `%s` (id %lld): moving it out of the way", lpath, rc->label,
      static_cast<long long>(rc->id));
  if (!STATE_RECON_CALLS.displace_local || STATE_RECON_CALLS.displace_local(tasks, lc, rc, l, lpath, todo, mp) != 0) {
    LOG("moving `%s` out of the way failed (delay local %lld)", lpath, static_cast<long long>(lc->id));
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_DELAY, lc->id));
  }
  rv = 0;
exit:
  return rv;
}

// Whether remote folder r was in step here as it is: a row below it is
// clean. Its own row is dirty, then, only for a change below it; a folder
// new here has no row in step below it.
static bool state_recon_folder_held_here(state_t *s, const state_info_t *r, apr_pool_t *mp) {
  apr_array_header_t *kids = apr_array_make(mp, 16, sizeof(state_info_t *));
  if (r->filetype != SI_FILETYPE_DIR || !kids || state_fetch_remote_kids(s, r->id, kids, mp) != 0) return false;
  for (int k = 0; k < kids->nelts; k++)
    if (APR_ARRAY_IDX(kids, k, state_info_t *)->dirty == 0) return true;
  return false;
}

// Whether dl, a local row deleted here, and lc, the one live local item of
// its name but for case, are a rename here in case only that a change at
// the service crosses: dl's deletion is not sent yet, rc, the remote item
// of exactly dl's name, is live and changed there, of lc's kind, and no
// deletion of its name since the last walk (in rall, the remote children
// before the fold; null: none beside it) tells of another item that took
// the name meanwhile; lc is new or changed here. A deletion already sent is
// history: a live item of its name at the service came later, and lc is no
// new spelling of it (it may be the copy of the other spelling, just left
// out of a clash with it).
static bool state_recon_renamed_here_crossed(const state_info_t *lc, const state_info_t *dl, const state_info_t *rc,
                                             const apr_array_header_t *rall) {
  if (dl->filetype != SI_FILETYPE_NOTPRESENT || !dl->dirty || !lc->dirty || !rc->dirty ||
      lc->filetype != rc->filetype || (rc->filetype != SI_FILETYPE_DIR && rc->filetype != SI_FILETYPE_FILE))
    return false;
  for (int k = 0; rall && k < rall->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(rall, k, state_info_t *);
    if (i->id != rc->id && SI_GET(i, active) <= 0 && i->dirty && i->label && strcmp(i->label, rc->label) == 0)
      return false;
  }
  return true;
}

// One change of the service to take in (remote row r, not in step) grafted
// onto what stands at its path in the new spelling of a name (its row l,
// null: none; lp and rp the folders above): the change's graft keeps what
// its device did not see (state_seen.h). l's own mark is the new
// spelling's, no answer to the change.
static int state_recon_take_in_item(const char *path, const state_info_t *l, state_info_t *r, state_info_t *lp,
                                    state_info_t *rp, tasks_t *tasks, apr_array_header_t *todo, apr_time_t start,
                                    int *taken, apr_pool_t *mp) {
  int rv = 1;
  state_info_t *here = nullptr;
  CHECK_PTR(here = l ? static_cast<state_info_t *>(apr_pmemdup(mp, l, sizeof *l))
                     : state_recon_placeholder(r->label, start, mp));
  SI_SET(here, dirty, 0);
  (*taken)++;
  if (r->pauseduntil > start)
    CHECK_RC(state_push_postprocess(todo, PP_REMOTE_PAUSED, r->id));
  else
    CHECK_RC(state_recon_item(path, here, r, lp, rp, tasks, todo, mp));
  rv = 0;
exit:
  return rv;
}

// The changes of remote folder r not taken in here (rows not in step: new,
// changed or deleted at the service since this device last walked them),
// brought into the local folder at path whose row is l: the new spelling
// of r's name, renamed here in case only. The new spelling's rows stay as
// they are, so that it goes up as a new item once nothing is left to take
// in. *taken counts the changes met, those still on their way too.
static int state_recon_take_in(state_t *s, const char *path, state_info_t *l, state_info_t *r, tasks_t *tasks,
                               int depth, apr_array_header_t *todo, apr_time_t start, int *taken, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *lkids = nullptr, *rkids = nullptr;
  if (depth > STATE_RECON_MAXDEPTH || state_should_exclude_path(s, path, 0, mp) != 0) return 0;
  CHECK_PTR(lkids = apr_array_make(mp, STATE_RECON_KIDS_ROOM, sizeof(state_info_t *)));
  CHECK_PTR(rkids = apr_array_make(mp, STATE_RECON_KIDS_ROOM, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_local_kids(s, l->id, lkids, mp));
  CHECK_RC(state_fetch_remote_kids(s, r->id, rkids, mp));
  for (int n = 0; n < rkids->nelts; n++) {
    state_info_t *rc = APR_ARRAY_IDX(rkids, n, state_info_t *), *lc = nullptr;
    const char *child = nullptr;
    bool twin = false, newer = false;
    if (!rc->dirty || !state_recon_remote_name_is_usable(rc)) continue;
    CHECK_PTR(child = apr_pstrcat(mp, path, "/", rc->label, nullptr));
    if (!state_path_fits(child, rc->label) || state_should_exclude_path(s, child, 0, mp) != 0) continue;
    // A deletion beside a live item of its name: the live one is the change.
    for (int j = 0; j < rkids->nelts && SI_GET(rc, active) <= 0 && !newer; j++) {
      const state_info_t *o = APR_ARRAY_IDX(rkids, j, state_info_t *);
      newer = o != rc && SI_GET(o, active) > 0 && strcmp(o->label, rc->label) == 0;
    }
    for (int k = 0; k < lkids->nelts; k++) {
      state_info_t *i = APR_ARRAY_IDX(lkids, k, state_info_t *);
      if (strcmp(i->label, rc->label) == 0)
        lc = i;
      else if (i->filetype != SI_FILETYPE_NOTPRESENT && util_utf8_strcasecmp(i->label, rc->label) == 0)
        twin = true;
    }
    // Another spelling here: the walk judges it once the rename is sent.
    if (newer || twin) continue;
    if (lc && lc->filetype == SI_FILETYPE_DIR && rc->filetype == SI_FILETYPE_DIR)
      CHECK_RC(state_recon_take_in(s, child, lc, rc, tasks, depth + 1, todo, start, taken, mp));
    else
      CHECK_RC(state_recon_take_in_item(child, lc, rc, l, r, tasks, todo, start, taken, mp));
  }
  CHECK_RC(state_push_postprocess(todo, PP_REMOTE_RECALC_DIRTY, r->id));
  rv = 0;
exit:
  return rv;
}

// The local children lk[0..nl) and the remote ones rk[0..nr) of one name but
// for case. Each child is walked with the child of the other side of
// exactly its name: a local row deleted here (a rename, also one that
// changes only case) is the deletion of the remote item of its name, and a
// new spelling here is a new item. What is left of one spelling on each
// side (a live local item and a remote one) are case twins (rall: the
// remote children before the fold of their history); so are a live local
// item and a remote one new or changed at the service that only a local
// row deleted here is named as: the item on the disk is in its way, not the
// row. But a live item new or changed here beside the deletion of its name's
// row, whose remote item changed there, is that item renamed here in case
// only: the changes come into it first, then the rename goes; and a folder
// changed only below it, in step here, is no new item either: the local row
// is its deletion, the rename here in case only. Anything else is walked
// alone. Each label walked goes to labels.
static int state_recon_name(state_t *s, const char *prefix, state_recon_kid_t *lk, int nl, state_recon_kid_t *rk,
                            int nr, const apr_array_header_t *rall, state_info_t *l, state_info_t *r, tasks_t *tasks,
                            int depth, apr_array_header_t *todo, apr_time_t start, std::vector<std::string> *labels,
                            apr_pool_t *mp) {
  int rv = 1, live = -1, lives = 0, crossed = -1;
  std::vector<int> match(nl, -1);  // the remote child of exactly each local one's name
  std::vector<bool> rpaired(nr, false), lpaired(nl, false);
  const char *child = nullptr;
  state_info_t *ph = nullptr;
  for (int m = nl - 1; m >= 0; m--)
    for (int n = nr - 1; n >= 0; n--) {
      if (rpaired[n] || strcmp(lk[m].info->label, rk[n].info->label) != 0) continue;
      match[m] = n;
      rpaired[n] = true;
      break;
    }
  for (int m = 0; m < nl; m++)
    if (match[m] < 0 && lk[m].info->filetype != SI_FILETYPE_NOTPRESENT) {
      live = m;
      lives++;
    }
  for (int m = 0; m < nl && lives == 1; m++) {
    const state_info_t *rc = match[m] >= 0 ? rk[match[m]].info : nullptr;
    if (!rc || lk[m].info->filetype != SI_FILETYPE_NOTPRESENT || rc->filetype == SI_FILETYPE_NOTPRESENT || !rc->dirty)
      continue;
    if (crossed < 0 && state_recon_renamed_here_crossed(lk[live].info, lk[m].info, rc, rall)) {
      const char *lpath = nullptr, *rpath = nullptr;
      CHECK_PTR(lpath = apr_pstrcat(mp, prefix, lk[live].info->label, nullptr));
      CHECK_PTR(rpath = apr_pstrcat(mp, prefix, rc->label, nullptr));
      if (state_should_exclude_path(s, lpath, 0, mp) == 0 && state_should_exclude_path(s, rpath, 0, mp) == 0) {
        crossed = m;
        continue;
      }
    }
    if (state_recon_folder_held_here(s, rc, mp)) continue;
    rpaired[match[m]] = false;
    match[m] = -1;
  }
  if (crossed >= 0) {
    state_info_t *lc = lk[live].info, *rc = rk[match[crossed]].info, *seen = nullptr;
    int taken = 0;
    const int64_t acted = STATE_RECON_ACTED;
    CHECK_PTR(child = apr_pstrcat(mp, prefix, lc->label, nullptr));
    if (lc->filetype == SI_FILETYPE_DIR)
      CHECK_RC(state_recon_take_in(s, child, lc, rc, tasks, depth + 1, todo, start, &taken, mp));
    else
      CHECK_RC(state_recon_take_in_item(child, lc, rc, l, r, tasks, todo, start, &taken, mp));
    labels->emplace_back(lk[crossed].info->label);
    lpaired[crossed] = true;
    // Logged when a change was grafted, not at every pass while one is on
    // its way.
    if (taken > 0 && STATE_RECON_ACTED != acted)
      LOG("`%s` was renamed here in case only from `%s`, which changed at the service: its changes come in first",
          child, rc->label);
    STATE_RECON_ACTED++;
    if (taken > 0) {
      // Both spellings wait: the old one's deletion would take what came
      // in, and the new one beside it at the service would be its twin.
      labels->emplace_back(lc->label);
      lpaired[live] = true;
    } else {
      // All taken in: the rename goes, the old spelling with all it held.
      CHECK_PTR(seen = static_cast<state_info_t *>(apr_pmemdup(mp, rc, sizeof *rc)));
      SI_SET(seen, dirty, 0);
      CHECK_PTR(child = apr_pstrcat(mp, prefix, rc->label, nullptr));
      CHECK_RC(state_recon(s, child, lk[crossed].info, seen, l, r, tasks, depth + 1, todo, mp));
    }
    match[crossed] = -1;
  }
  for (int m = nl - 1; m >= 0; m--) {
    if (match[m] < 0) continue;
    CHECK_PTR(child = apr_pstrcat(mp, prefix, lk[m].info->label, nullptr));
    CHECK_RC(state_recon(s, child, lk[m].info, rk[match[m]].info, l, r, tasks, depth + 1, todo, mp));
    labels->emplace_back(lk[m].info->label);
    lpaired[m] = true;
  }
  for (int n = nr - 1; n >= 0; n--) {
    if (rpaired[n]) continue;
    rpaired[n] = true;
    if (lives == 1 && !lpaired[live]) {
      lpaired[live] = true;
      CHECK_RC(
          state_recon_case_twins(s, prefix, lk[live].info, rk[n].info, rall, l, r, tasks, depth, todo, start, mp));
      labels->emplace_back(lk[live].info->label);
      continue;
    }
    CHECK_PTR(child = apr_pstrcat(mp, prefix, rk[n].info->label, nullptr));
    CHECK_PTR(ph = state_recon_placeholder(rk[n].info->label, start, mp));
    CHECK_RC(state_recon(s, child, ph, rk[n].info, l, r, tasks, depth + 1, todo, mp));
    labels->emplace_back(rk[n].info->label);
  }
  for (int m = nl - 1; m >= 0; m--) {
    if (lpaired[m]) continue;
    CHECK_PTR(child = apr_pstrcat(mp, prefix, lk[m].info->label, nullptr));
    CHECK_PTR(ph = state_recon_placeholder(lk[m].info->label, start, mp));
    CHECK_RC(state_recon(s, child, lk[m].info, ph, l, r, tasks, depth + 1, todo, mp));
    labels->emplace_back(lk[m].info->label);
  }
  rv = 0;
exit:
  return rv;
}

// The losers the case check forgets (its entries from todo index from on)
// that this device settles: one side of the clash is its own change (it
// made the loser, or the item that keeps the name) and it holds the loser
// here, under exactly its name in this folder, or in step at the place the
// loser was moved from in place. Only listed, the loser would stand at the
// service alone, its copy here given way to the winner, though it may be
// content made here and held nowhere else; set aside under a free name in
// this folder (folder, its path) it goes up as an item of its own, and
// every device ends with both. Such a loser is not recorded: it goes (the
// case check lets it be meanwhile).
static int state_recon_settle_losers(state_t *s, const char *folder, const char *prefix,
                                     const apr_array_header_t *lkids, const apr_array_header_t *rkids, state_info_t *l,
                                     tasks_t *tasks, apr_array_header_t *todo, int from, apr_time_t start,
                                     apr_pool_t *mp) {
  int rv = 1;
  int end = todo->nelts;
  const int64_t own = s->defaults ? s->defaults->deviceid : 0;
  if (own <= 0 || !STATE_RECON_CALLS.set_aside_loser) return 0;
  for (int k = from; k < end; k++) {
    const state_postprocess_t e = APR_ARRAY_IDX(todo, k, state_postprocess_t);
    const state_info_t *loser = nullptr, *winner = nullptr, *copy = nullptr;
    const char *path = nullptr, *old = nullptr;
    state_info_t moved;
    if (e.action != PP_REMOTE_LOSER) continue;
    for (int j = 0; j < rkids->nelts && !loser; j++)
      if (APR_ARRAY_IDX(rkids, j, state_info_t *)->id == e.id) loser = APR_ARRAY_IDX(rkids, j, state_info_t *);
    if (!loser || !loser->label) continue;
    // The item that keeps the name: the newest live one of it.
    for (int j = 0; j < rkids->nelts; j++) {
      const state_info_t *r = APR_ARRAY_IDX(rkids, j, state_info_t *);
      if ((SI_VALID(r, active) && r->active <= 0) || !r->label || util_utf8_strcasecmp(r->label, loser->label) != 0)
        continue;
      if (!winner || r->id > winner->id) winner = r;
    }
    if (!winner || winner == loser) continue;
    if (!(SI_VALID(loser, eventdeviceid) && loser->eventdeviceid == own) &&
        !(SI_VALID(winner, eventdeviceid) && winner->eventdeviceid == own))
      continue;
    for (int j = 0; j < lkids->nelts && !copy; j++) {
      const state_info_t *c = APR_ARRAY_IDX(lkids, j, state_info_t *);
      if (c->label && strcmp(c->label, loser->label) == 0 && c->filetype == loser->filetype) copy = c;
    }
    if (copy) {
      CHECK_PTR(path = apr_pstrcat(mp, prefix, copy->label, nullptr));
    } else if (state_fetch_remote_path_by_id(s, -loser->id, &old, mp) == 0 && old) {
      // Its old place keeps a deleted row under the negated id; the copy
      // there, in step, is the loser's.
      int there = 0;
      memset(&moved, 0, sizeof moved);
      if (state_fetch_local_info(s, old, &moved, mp) == 0 && moved.filetype == loser->filetype && moved.dirty == 0 &&
          util_path_exists(&there, old, nullptr, mp) == 0 && there) {
        copy = &moved;
        path = old;
      }
    }
    if (!copy || (copy->filetype != SI_FILETYPE_FILE && copy->filetype != SI_FILETYPE_DIR) ||
        copy->pauseduntil > start || state_should_exclude_path(s, path, 0, mp) != 0)
      continue;
    STATE_RECON_ACTED++;
    if (STATE_RECON_CALLS.set_aside_loser(tasks, copy, loser, l, path, folder, todo, mp) != 0) {
      LOG("setting `%s` aside failed (delay local %lld)", path, static_cast<long long>(copy->id));
      CHECK_RC(state_push_postprocess(todo, PP_LOCAL_DELAY, copy->id));
      continue;
    }
    // Its entry goes: the entries after it (the call's own among them) move up.
    memmove(&APR_ARRAY_IDX(todo, k, state_postprocess_t), &APR_ARRAY_IDX(todo, k + 1, state_postprocess_t),
            sizeof(state_postprocess_t) * static_cast<size_t>(todo->nelts - k - 1));
    todo->nelts--;
    end--;
    k--;
  }
  rv = 0;
exit:
  return rv;
}

// Both sides are folders and one is dirty: the children of both, sorted
// case-blind and merged from their ends, each pair walked one level deeper;
// then the folder's recalculation entries, after everything below it.
static int state_recon_folder(state_t *s, const char *path, state_info_t *l, state_info_t *r, tasks_t *tasks,
                              int depth, apr_array_header_t *todo, apr_time_t start, apr_pool_t *mp) {
  int rv = 1, conflicts = 0, li = 0, ri = 0;
  apr_array_header_t *lkids = nullptr, *rkids = nullptr, *rall = nullptr;
  state_recon_kid_t *lk = nullptr, *rk = nullptr;
  bool unsure = false;
  const char *prefix = "";

  const int64_t acted = STATE_RECON_ACTED;
  const int from = todo->nelts;
  std::vector<std::string> labels;
  std::vector<std::pair<int, int64_t>> queued, *outer = STATE_RECON_QUEUED_KIDS;
  const bool shareroot =
      (r->synctype & (SI_SYNCTYPE_SHAREROOT | SI_SYNCTYPE_SHARED)) == (SI_SYNCTYPE_SHAREROOT | SI_SYNCTYPE_SHARED);

  if (*path) CHECK_PTR(prefix = apr_pstrcat(mp, path, "/", nullptr));
  if (!shareroot && state_recon_folder_quiet(s, path, prefix, l, r, mp)) {
    LOG_IF(VERBOSE_STATE, "dir `%s` left alone, nothing in it changed", prefix);
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RECALC_DIRTY, l->id));
    CHECK_RC(state_push_postprocess(todo, PP_REMOTE_RECALC_DIRTY, r->id));
    rv = 0;
    goto exit;
  }
  {
    std::lock_guard<std::mutex> g(STATE_RECON_QUEUED_MTX);
    STATE_RECON_FOLDER_VISITS++;
  }
  LOG_IF(VERBOSE_STATE, "analyzing dir `%s` (local dirty %d) (remote dirty %d)", prefix, static_cast<int>(l->dirty),
         static_cast<int>(r->dirty));
  CHECK_PTR(lkids = apr_array_make(mp, STATE_RECON_KIDS_ROOM, sizeof(state_info_t *)));
  CHECK_PTR(rkids = apr_array_make(mp, STATE_RECON_KIDS_ROOM, sizeof(state_info_t *)));
  CHECK_RC(state_fetch_local_kids(s, l->id, lkids, mp));
  CHECK_RC(state_fetch_remote_kids(s, r->id, rkids, mp));
  // Remote names are checked before any path is built from them.
  CHECK_RC(state_recon_drop_unusable_names(prefix, rkids, todo, mp));
  CHECK_RC(state_recon_drop_unplaceable(prefix, rkids, todo, mp));
  CHECK_RC(state_recon_sort_kids(&lk, lkids, &unsure, mp));
  CHECK_RC(state_recon_sort_kids(&rk, rkids, &unsure, mp));
  // A name's deleted rows and its live row are one history: one entry of
  // the merge.
  if (unsure || state_recon_has_twins(rk, rkids->nelts)) {
    CHECK_PTR(rall = apr_array_copy(mp, rkids));
    CHECK_RC(state_fold_remote_history(s, rkids, lkids, todo, mp));
    CHECK_RC(state_recon_note_history(rall, todo));
    if (rkids->nelts != rall->nelts) CHECK_RC(state_recon_sort_kids(&rk, rkids, &unsure, mp));
  }
  li = lkids->nelts - 1;
  ri = rkids->nelts - 1;

  // Only a list with two labels equal case-blind can hold a conflict; the
  // check runs when one does (or a label could not be folded).
  if (unsure || state_recon_has_twins(lk, lkids->nelts) || state_recon_has_twins(rk, rkids->nelts)) {
    const int from = todo->nelts;
    CHECK_RC(state_check_case_conflict(s, &conflicts, lkids, rkids, todo, mp));
    CHECK_RC(state_recon_settle_losers(s, path, prefix, lkids, rkids, l, tasks, todo, from, start, mp));
    state_recon_log_losers(prefix, rkids, todo, from);
  }
  LOG_IF(VERBOSE_STATE, "found %d case-conflicts in `%s`", conflicts, prefix);
  // Pass 1 forgets the clashing rows first; the children wait a round.
  if (conflicts) li = ri = -1;

  STATE_RECON_QUEUED_KIDS = &queued;
  while (li >= 0 || ri >= 0) {
    // The children of the greatest key left: local ones (l0, li], remote
    // ones (r0, ri].
    const char *key = li >= 0 && (ri < 0 || strcmp(lk[li].key, rk[ri].key) >= 0) ? lk[li].key : rk[ri].key;
    int l0 = li, r0 = ri;
    while (l0 >= 0 && strcmp(lk[l0].key, key) == 0) l0--;
    while (r0 >= 0 && strcmp(rk[r0].key, key) == 0) r0--;
    CHECK_RC(state_recon_name(s, prefix, lk + l0 + 1, li - l0, rk + r0 + 1, ri - r0, rall, l, r, tasks, depth, todo,
                              start, &labels, mp));
    li = l0;
    ri = r0;
  }
  STATE_RECON_QUEUED_KIDS = outer;
  if (STATE_RECON_ACTED == acted && todo->nelts == from && !shareroot)
    state_recon_folder_remember(s, path, l, r, lkids, rall ? rall : rkids, std::move(labels), std::move(queued), mp);

  // A share root carries its share id in its info file; a failure is logged
  // there and changes nothing else.
  if (shareroot)
    util_update_infofile(*path ? path : ".", s->defaults->zelvoinfofilename, r->shareid, mp);

  state_recon_msg(2, "recalculating dirty '%s'", prefix);
  CHECK_RC(state_push_postprocess(todo, PP_LOCAL_RECALC_DIRTY, l->id));
  CHECK_RC(state_push_postprocess(todo, PP_REMOTE_RECALC_DIRTY, r->id));
  state_recon_msg(2, "%s", "");
  rv = 0;
exit:
  STATE_RECON_QUEUED_KIDS = outer;
  return rv;
}

// ---- the walk ----

// min(putsendlimit x 80, 10000) change items.
static int state_recon_pending_bound(const state_t *s) {
  const int64_t bound = static_cast<int64_t>(s->defaults->putsendlimit) * 80;
  return static_cast<int>(std::min<int64_t>(bound, STATE_RECON_PENDING_MAX));
}

// Whether the deleted row r stands for the old place of an item moved in
// place (its negated id) that now loses a name clash in its new folder: an
// item there with its name but for case and a larger id. The copy here then
// waits for the walk of that folder, which sets it aside or lists the
// loser; only then does its old place go.
static bool state_recon_moved_into_clash(state_t *s, const state_info_t *r, apr_pool_t *mp) {
  const char *path = nullptr, *folder = nullptr, *slash = nullptr;
  state_info_t f;
  apr_array_header_t *kids = nullptr;
  const state_info_t *moved = nullptr;
  if (r->id >= 0 || r->filetype != SI_FILETYPE_NOTPRESENT) return false;
  if (state_fetch_remote_path_by_id(s, -r->id, &path, mp) != 0 || !path) return false;
  slash = strrchr(path, '/');
  folder = slash ? apr_pstrndup(mp, path, static_cast<apr_size_t>(slash - path)) : "";
  memset(&f, 0, sizeof f);
  // A folder the walk never enters settles nothing: the old place goes.
  if (!folder || state_should_exclude_path(s, path, 1, mp) != 0 || state_fetch_remote_info(s, folder, &f, mp) != 0)
    return false;
  if (!(kids = apr_array_make(mp, 16, sizeof(state_info_t *))) || state_fetch_remote_kids(s, f.id, kids, mp) != 0)
    return false;
  for (int k = 0; k < kids->nelts && !moved; k++)
    if (APR_ARRAY_IDX(kids, k, state_info_t *)->id == -r->id) moved = APR_ARRAY_IDX(kids, k, state_info_t *);
  if (!moved || !moved->label || (SI_VALID(moved, active) && moved->active <= 0)) return false;
  for (int k = 0; k < kids->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(kids, k, state_info_t *);
    if (i->id > moved->id && i->label && (!SI_VALID(i, active) || i->active > 0) &&
        util_utf8_strcasecmp(i->label, moved->label) == 0)
      return true;
  }
  return false;
}

// The first case that applies: excluded, local paused, remote paused,
// clean, over-full folder, folder pair, item.
static int state_recon_decide(state_t *s, const char *path, state_info_t *l, state_info_t *r, state_info_t *lp,
                              state_info_t *rp, tasks_t *tasks, int depth, apr_array_header_t *todo,
                              apr_time_t start, apr_pool_t *mp) {
  int rv = 1;
  const global_options_t *o = s->defaults;
  STATE_RECON_ACTED++;
  if (state_should_exclude_path(s, path, 0, mp) != 0) {
    LOG_IF(VERBOSE_STATE, "path `%s` is excluded, marking local and remote clean", path);
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_CLEAN, l->id));
    CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, r->id));
    if (r->id > 0 && util_search_patterns(o->excludepatterns, r->label) &&
        !util_search_patterns(o->includepatterns, r->label))
      CHECK_RC(state_push_postprocess(todo, PP_REMOTE_FORGET, r->id));
  } else if (l->pauseduntil > start) {
    LOG_IF(VERBOSE_STATE, "path `%s` is local-paused, %ds remain", path,
           static_cast<int>((l->pauseduntil - start) / APR_USEC_PER_SEC));
    CHECK_RC(state_push_postprocess(todo, PP_LOCAL_PAUSED, l->id));
  } else if (r->pauseduntil > start) {
    LOG_IF(VERBOSE_STATE, "path `%s` is remote-paused, %ds remain", path,
           static_cast<int>((r->pauseduntil - start) / APR_USEC_PER_SEC));
    CHECK_RC(state_push_postprocess(todo, PP_REMOTE_PAUSED, r->id));
  } else if (!l->dirty && !r->dirty) {
    // in step
    STATE_RECON_ACTED--;
  } else if (!l->dirty && l->id > 0 && state_recon_moved_into_clash(s, r, mp)) {
    LOG("`%s` was moved in place into a folder where it loses a name clash: its copy here waits for that folder",
        path);
  } else if (l->filetype == SI_FILETYPE_DIR && recon_dir_is_overfull(path, o->sharedfolder)) {
    // A folder the scan listed as over-full is left out while it is: only
    // its own rows are made clean, so its folder can be in step; the rows
    // below keep their marks for when it is back under the limit.
    LOG_IF(VERBOSE_STATE, "folder `%s` holds too many entries, marking local and remote clean", path);
    if (l->id >= 0) CHECK_RC(state_push_postprocess(todo, PP_LOCAL_CLEAN, l->id));
    if (r->id > 0) CHECK_RC(state_push_postprocess(todo, PP_REMOTE_CLEAN, r->id));
  } else if (l->filetype == SI_FILETYPE_DIR && r->filetype == SI_FILETYPE_DIR) {
    CHECK_RC(state_recon_folder(s, path, l, r, tasks, depth, todo, start, mp));
  } else {
    STATE_RECON_ACTED--;
    CHECK_RC(state_recon_item(path, l, r, lp, rp, tasks, todo, mp));
  }
  rv = 0;
exit:
  return rv;
}

int state_recon(state_t *s, const char *path, state_info_t *l, state_info_t *r, state_info_t *lp, state_info_t *rp,
                tasks_t *tasks, int depth, apr_array_header_t *todo, apr_pool_t *mp) {
  int rv = 1, pending = 0;
  apr_pool_t *sub = nullptr;
  const apr_time_t start = STATE_RECON_NOW();
  const int bound = state_recon_pending_bound(s);

  state_recon_progress(path, start);
  if (depth > STATE_RECON_MAXDEPTH || depth == 0) STATE_RECON_ACTED++;
  if (depth > STATE_RECON_MAXDEPTH) {
    // Only rows stored before the scan left such items out get here. The
    // subtree is left out as a too deep remote one is: its rows are made
    // clean, so its folder can be in step and it is not met again, and the
    // folders walked after it are still synced.
    LOG("left out `%s`: recursion depth at %d (not synced)", path, depth);
    state_recon_msgs_done();
    if (l->id > 0 && state_push_postprocess(todo, PP_LOCAL_CLEAN, l->id) != 0) return 1;
    if (r->id > 0) {
      if (state_push_postprocess_item_path(todo, PP_LEFTOUT, r->id, path) != 0) return 1;
      if (state_push_postprocess(todo, PP_REMOTE_CLEAN, r->id) != 0) return 1;
      if (r->filetype == SI_FILETYPE_DIR && state_push_postprocess(todo, PP_REMOTE_TREE_CLEAN, r->id) != 0) return 1;
    }
    return 0;
  }
  pending = tasks && STATE_RECON_CALLS.num_pending ? STATE_RECON_CALLS.num_pending(tasks) : 0;
  state_recon_msg(1, "reconciling '%s'", path);
  state_recon_msg(2, "work queue: %d items", pending);
  if (pending >= bound) {
    STATE_RECON_ACTED++;
    LOG_IF(VERBOSE_STATE, "short circuting since over %d pending tasks", bound);
    state_recon_msgs_done();
    return 0;
  }

  CHECK_APR(apr_pool_create(&sub, mp));
  if (depth == 0) {
    state_recon_queued_begin(s, sub);
    state_recon_quiet_begin(s, sub);
  }
  // Long walks keep the transfer threads fed.
  if ((start - STATE_RECON_LAST_REFILL_TIME) / APR_USEC_PER_SEC > STATE_RECON_REFILL_SECONDS) {
    STATE_RECON_CALLS.refill_upload_queues(tasks, sub);
    STATE_RECON_CALLS.refill_download_queues(tasks, sub);
    STATE_RECON_LAST_REFILL_TIME = start;
  }
  CHECK_RC(state_recon_decide(s, path, l, r, lp, rp, tasks, depth, todo, start, sub));
  if (depth == 0) state_recon_quiet_report();
  rv = 0;
exit:
  if (sub) apr_pool_destroy(sub);
  state_recon_msgs_done();
  if (rv != 0) state_recon_progress_abort();
  return rv;
}
