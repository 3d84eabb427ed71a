// The refills: the one bridge between the queue tables of state.db and the
// transfer threads. Each pass applies the results the threads pushed
// (finished rows deleted, failed rows back to pending), moves pending rows
// into free work slots on the worker queues, marks them scheduled, publishes
// the direction's totals and stalled list, and marks running transfers that
// became pointless. Runs only on the sync loop's thread: it alone takes slots
// from the pool and gives them back, and writes abort codes and totals.
#include <apr_atomic.h>
#include <apr_strings.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "state/state.h"
#include "state/state_local.h"
#include "state/state_queues.h"
#include "state/state_rows.h"
#include "tasks/tasks.h"

#define TASKS_SKIP_SMALL 2000
#define TASKS_SKIP_LARGE 2

// What differs between the two directions.
struct tasks_dir_t {
  int type;  // STATE_IOQUEUE_UP or STATE_IOQUEUE_DOWN
  const char *name;
  apr_queue_t *small, *large, *done, *fail;
  int64_t largesize;
  uint32_t *alarm;
  tasks_totals_t *totals;
  tasks_prog_t *entries;
  char *stalled;
  const char *prefix;
};

static tasks_dir_t tasks_dir(tasks_t *t, int type) {
  tasks_status_t *st = t->status;
  tasks_dir_t d;
  d.type = type;
  if (type == STATE_IOQUEUE_UP) {
    d = {type,           "upload", t->upload_queue_s, t->upload_queue_l, t->upload_done, t->upload_fail,
         TASKS_LOAD(t->defaults->largeuploadfilesize),
         st ? &st->upalarm : nullptr, st ? &st->uptotals : nullptr, st ? st->uploads : nullptr,
         st ? st->upstalled : nullptr, "30#"};
  } else {
    d = {type,           "download", t->download_queue_s, t->download_queue_l, t->download_done, t->download_fail,
         TASKS_LOAD(t->defaults->largedownloadfilesize),
         st ? &st->downalarm : nullptr, st ? &st->downtotals : nullptr, st ? st->downloads : nullptr,
         st ? st->downstalled : nullptr, "40#"};
  }
  return d;
}

int tasks_concat_fullpaths(char *buf, int buflen, apr_array_header_t *infos, const char *prefix, apr_pool_t *) {
  memset(buf, 0, buflen);
  int code = atoi(prefix);
  // Whole lines within buflen - 4 bytes of text.
  for (int i = 0; infos && i < infos->nelts; i++) {
    const state_info_t *info = APR_ARRAY_IDX(infos, i, state_info_t *);
    if (!info->fullpath) continue;
    if (tasks_list_append(buf, static_cast<size_t>(buflen) - 3, code, 0, info->fullpath) != 0) break;
  }
  return 0;
}

// Pops every slot of q into ids and frees it.
static int tasks_drain(apr_queue_t *q, apr_array_header_t *ids) {
  void *v = nullptr;
  while (apr_queue_trypop(q, &v) == APR_SUCCESS) {
    tasks_workslot_t *slot = static_cast<tasks_workslot_t *>(v);
    APR_ARRAY_PUSH(ids, apr_int64_t) = slot->info.queueid;
    slot->info.id = 0;
  }
  return 0;
}

static int tasks_clear_successful(tasks_t *t, const tasks_dir_t *d, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *ids = nullptr;
  if (d->type == STATE_IOQUEUE_DOWN) {
    // Finished contents leave the restored area for the trash store, where
    // the next graft finds them; their digests are cached by file identity.
    apr_array_header_t *moved = nullptr;
    CHECK_RC(t->calls.cache_move_restored_files(t->cache, &moved, mp));
    if (moved && moved->nelts > 0) CHECK_RC(state_replace_digestcaches(t->state, moved, mp));
  }
  CHECK_PTR(ids = apr_array_make(mp, d->type == STATE_IOQUEUE_UP ? apr_queue_size(d->done) + 1 : 1000,
                                 sizeof(apr_int64_t)));
  tasks_drain(d->done, ids);
  if (ids->nelts > 0) CHECK_RC(state_done_ioqueue(d->type, t->state, ids, mp));
  rv = 0;
exit:
  return rv;
}

static int tasks_retry_failed(tasks_t *t, const tasks_dir_t *d, apr_pool_t *mp) {
  int rv = 1;
  apr_array_header_t *ids = nullptr, *stalled = nullptr;
  char buf[TASKS_LIST_SIZE];
  CHECK_PTR(ids = apr_array_make(mp, apr_queue_size(d->fail) + 1, sizeof(apr_int64_t)));
  tasks_drain(d->fail, ids);
  if (ids->nelts > 0) CHECK_RC(state_fail_ioqueue(d->type, t->state, ids, mp));
  CHECK_RC(state_fetch_ioqueue_stalled(d->type, t->state, &stalled, mp));
  tasks_concat_fullpaths(buf, sizeof buf, stalled, d->prefix, mp);
  if (d->stalled) memcpy(d->stalled, buf, sizeof buf);
  rv = 0;
exit:
  return rv;
}

int tasks_clear_successful_uploads(tasks_t *t, apr_pool_t *mp) {
  tasks_dir_t d = tasks_dir(t, STATE_IOQUEUE_UP);
  return tasks_clear_successful(t, &d, mp);
}
int tasks_clear_successful_downloads(tasks_t *t, apr_pool_t *mp) {
  tasks_dir_t d = tasks_dir(t, STATE_IOQUEUE_DOWN);
  return tasks_clear_successful(t, &d, mp);
}
int tasks_retry_failed_uploads(tasks_t *t, apr_pool_t *mp) {
  tasks_dir_t d = tasks_dir(t, STATE_IOQUEUE_UP);
  return tasks_retry_failed(t, &d, mp);
}
int tasks_retry_failed_downloads(tasks_t *t, apr_pool_t *mp) {
  tasks_dir_t d = tasks_dir(t, STATE_IOQUEUE_DOWN);
  return tasks_retry_failed(t, &d, mp);
}

// The free slot with the lowest index from *from on; null when none.
static tasks_workslot_t *tasks_free_slot(tasks_t *t, int *from) {
  for (int i = *from; i < t->numslots; i++)
    if (t->slots[i].info.id == 0) {
      *from = i + 1;
      return &t->slots[i];
    }
  *from = t->numslots;
  return nullptr;
}

// Moves pending rows into slots on the worker queues. A row whose slot was
// pushed is scheduled before the pass ends, whatever ends it: a row left
// pending while its slot is queued would be fetched again and get a second
// slot.
static int tasks_queue_pending(tasks_t *t, const tasks_dir_t *d, apr_pool_t *mp) {
  int rv = 1, noslot = 0, from = 0;
  apr_array_header_t *rows = nullptr, *ids = nullptr, *unfit = nullptr;
  uint32_t n = d->alarm ? apr_atomic_read32(d->alarm) : 0;

  CHECK_RC(state_fetch_ioqueue_pending(d->type, t->state, &rows, mp));
  if (rows->nelts > 0 && n != 0) {
    int secs = n < 30 ? static_cast<int>(n) : 30;
    LOG("%s alarm is raised (%d), sleeping %ds", d->name, static_cast<int>(n), secs);
    TASKS_SLEEP(apr_time_from_sec(secs));
  }
  CHECK_PTR(ids = apr_array_make(mp, 1000, sizeof(apr_int64_t)));
  CHECK_PTR(unfit = apr_array_make(mp, 4, sizeof(apr_int64_t)));
  for (int i = 0; i < rows->nelts; i++) {
    state_info_t *row = APR_ARRAY_IDX(rows, i, state_info_t *);
    apr_queue_t *q = row->size < d->largesize ? d->small : d->large;
    tasks_workslot_t *slot = tasks_free_slot(t, &from);
    if (!slot) {
      LOG("no free slot available");
      noslot = 1;
      break;
    }
    if (d->type == STATE_IOQUEUE_UP) {
      const char *path = nullptr;
      if (state_fetch_local_path_by_id(t->state, row->id, &path, mp) != 0) {
        LOG("failed fullpath for %lld", static_cast<long long>(row->id));
        from = static_cast<int>(slot - t->slots);
        continue;
      }
      SI_SET(row, fullpath, path);
    }
    if (state_serialize_info(&slot->info, row, slot->buf, TASKS_SLOT_BUF) != 0) {
      // One row too large for a slot must not hold up the rows behind it:
      // it counts as tried and failed, so it backs off and shows as stalled.
      slot->info.id = 0;
      LOG("%s queue id %lld (id %lld) does not fit a slot of %d bytes: skipped", d->name,
          static_cast<long long>(row->queueid), static_cast<long long>(row->id), TASKS_SLOT_BUF);
      APR_ARRAY_PUSH(unfit, apr_int64_t) = row->queueid;
      from = static_cast<int>(slot - t->slots);
      continue;
    }
    if (apr_queue_trypush(q, slot) != APR_SUCCESS) {
      // A full worker queue: uploads wait for the next pass, downloads only
      // skip the row.
      slot->info.id = 0;
      from = static_cast<int>(slot - t->slots);
      if (d->type == STATE_IOQUEUE_UP) break;
      continue;
    }
    APR_ARRAY_PUSH(ids, apr_int64_t) = row->queueid;
  }
  if (ids->nelts > 0) CHECK_RC(state_schedule_ioqueue(d->type, t->state, ids, mp));
  if (unfit->nelts > 0) {
    CHECK_RC(state_schedule_ioqueue(d->type, t->state, unfit, mp));
    CHECK_RC(state_fail_ioqueue(d->type, t->state, unfit, mp));
  }
  rv = noslot;
exit:
  return rv;
}

// Reads a busy entry's digest, written byte by byte by its thread.
static void tasks_entry_digest(const tasks_prog_t *e, char *out) {
  for (size_t i = 0; i < sizeof e->digest; i++) out[i] = TASKS_LOAD(e->digest[i]);
  out[sizeof e->digest - 1] = '\0';
}

static int tasks_publish(tasks_t *t, const tasks_dir_t *d, apr_pool_t *mp) {
  int rv = 1;
  int64_t ubytes = 0, ufiles = 0, dbytes = 0, dfiles = 0;
  const int up = d->type == STATE_IOQUEUE_UP;
  // This direction's sums only.
  CHECK_RC(state_summarize_progress(t->state, up ? &ubytes : nullptr, up ? &ufiles : nullptr, up ? nullptr : &dbytes,
                                    up ? nullptr : &dfiles, mp));
  {
    int64_t bytes = up ? ubytes : dbytes, files = up ? ufiles : dfiles;
    for (int i = 0; d->entries && i < TASKS_MAX_THREADS; i++) {
      tasks_prog_t *e = &d->entries[i];
      int64_t stamp = tasks_stamp_load(&e->stamp);
      int64_t sd = TASKS_LOAD(e->shortdigest);
      if (stamp == 0 || sd < 0) continue;  // idle, or a batch
      int32_t c = 0;
      int count = 0;
      if (up) {
        put_file_t *rec = nullptr;
        if (state_count_local_by_shortdigest(t->state, &c, sd, mp) == 0 && c == 0)
          TASKS_STORE(e->abort, 4);
        else if (state_count_remote_by_shortdigest(t->state, &c, sd, mp) == 0 && c > 0)
          TASKS_STORE(e->abort, 5);
        else if (t->calls.cache_locate_upload(t->cache, &rec, sd, mp) == 0 && rec)
          TASKS_STORE(e->abort, 6);
      } else {
        char digest[sizeof e->digest];
        const char *path = nullptr;
        int32_t candel = 0;
        tasks_entry_digest(e, digest);
        if (t->calls.cache_locate(t->cache, &path, &candel, digest, mp) == 0 && path)
          TASKS_STORE(e->abort, 1);
        else if (state_count_local_by_shortdigest(t->state, &c, sd, mp) == 0 && c > 0)
          TASKS_STORE(e->abort, 2);
        else if (state_count_remote_by_shortdigest(t->state, &c, sd, mp) == 0 && c == 0)
          TASKS_STORE(e->abort, 3);
      }
      if (state_count_ioqueue_by_shortdigest(d->type, t->state, &count, sd, mp) == 0 && count > 0)
        bytes -= TASKS_LOAD(e->bytesdone);
    }
    tasks_totals_t *tot = d->totals;
    if (tot) {
      int64_t rem = bytes > 0 ? bytes : 0;
      TASKS_STORE(tot->bytesrem, rem);
      if (TASKS_LOAD(tot->bytespeak) < rem || rem == 0) TASKS_STORE(tot->bytespeak, rem);
      TASKS_STORE(tot->filerem, files);
      if (TASKS_LOAD(tot->filespeak) < files || files == 0) TASKS_STORE(tot->filespeak, files);
    }
  }
  rv = 0;
exit:
  return rv;
}

static int tasks_refill(tasks_t *t, int type, apr_pool_t *mp) {
  int rv = 1;
  tasks_dir_t d = tasks_dir(t, type);
  CHECK_RC(tasks_clear_successful(t, &d, mp));
  CHECK_RC(tasks_retry_failed(t, &d, mp));
  // Enough queued: only the progress is published.
  if (!(apr_queue_size(d.small) >= TASKS_SKIP_SMALL && apr_queue_size(d.large) >= TASKS_SKIP_LARGE))
    CHECK_RC(tasks_queue_pending(t, &d, mp));
  CHECK_RC(tasks_publish(t, &d, mp));
  rv = 0;
exit:
  return rv;
}

int tasks_refill_upload_queues(tasks_t *tasks, apr_pool_t *mp) { return tasks_refill(tasks, STATE_IOQUEUE_UP, mp); }

int tasks_refill_download_queues(tasks_t *tasks, apr_pool_t *mp) {
  return tasks_refill(tasks, STATE_IOQUEUE_DOWN, mp);
}

int tasks_queue_sizes(tasks_t *tasks, int *numup, int *numdown) {
  apr_time_t now = TASKS_NOW();
  auto busy = [now](const tasks_prog_t *entries) {
    int n = 0;
    for (int i = 0; i < TASKS_MAX_THREADS; i++) {
      int64_t stamp = tasks_stamp_load(&entries[i].stamp);
      if (stamp != 0 && (now - stamp) / 1000000 <= 2) n++;
    }
    return n;
  };
  *numup = static_cast<int>(apr_queue_size(tasks->upload_queue_l) + apr_queue_size(tasks->upload_queue_s)) +
           busy(tasks->status->uploads);
  *numdown = static_cast<int>(apr_queue_size(tasks->download_queue_l) + apr_queue_size(tasks->download_queue_s)) +
             busy(tasks->status->downloads);
  return 0;
}
