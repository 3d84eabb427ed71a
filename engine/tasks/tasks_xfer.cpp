// The transfer threads: each pops batches of work slots from its worker
// queue, transfers them through the engine's calls, publishes its progress
// in its own thread entry of the status block and hands every slot back on
// the done or fail queue of its direction. Their progress callbacks keep the
// byte counters, stop transfers the refill marked pointless and hold the
// rate under the speed limits.
#include <apr_strings.h>

#include <cstring>

#include "base/log.h"
#include "tasks/tasks.h"
#include "transfer/download.h"

static const char *tasks_s(const char *s) { return s ? s : ""; }

// Texts of an entry that threads of this process read byte by byte with
// relaxed loads (the refill reads the digest of a busy entry).
static void tasks_store_text(char *dst, size_t size, const char *src) {
  size_t n = strnlen(src, size - 1);
  for (size_t i = 0; i < size; i++) TASKS_STORE(dst[i], i < n ? src[i] : '\0');
}

// Starts the entry of a batch: the stamp is zeroed first and the fields are
// written after it, so a reader never takes the old stamp for the new item.
static void tasks_entry_begin(tasks_prog_t *e, tasks_workslot_t **slots, int count) {
  tasks_stamp_clear(&e->stamp);
  TASKS_STORE(e->name[0], '\0');
  TASKS_STORE(e->fraction, 0.0);
  TASKS_STORE(e->rate, 0.0);
  TASKS_STORE(e->secondsleft, 0);
  TASKS_STORE(e->bytesdone, 0);
  TASKS_STORE(e->bytesleft, 0);
  TASKS_STORE(e->abort, 0);
  const state_info_t *first = &slots[0]->info;
  char name[sizeof e->name];
  if (count == 1) {
    snprintf(name, sizeof name, "%s", tasks_s(first->label));
    tasks_store_text(e->digest, sizeof e->digest, tasks_s(first->digest));
    TASKS_STORE(e->shortdigest, first->shortdigest);
  } else {
    snprintf(name, sizeof name, "%s +", tasks_s(first->label));
    tasks_store_text(e->digest, sizeof e->digest, "deadbeefdeadbeef");
    TASKS_STORE(e->shortdigest, static_cast<int64_t>(-1));
  }
  // name[0] last: in-process readers test it to see whether the entry is busy.
  size_t n = strlen(name);
  memset(e->name + 1, 0, sizeof e->name - 1);
  if (n > 1) memcpy(e->name + 1, name + 1, n - 1);
  TASKS_STORE(e->name[0], name[0]);
}

int tasks_pop_from_workqueue(tasks_workslot_t **slots, int *count, int64_t *bytes, tasks_thread_param *p,
                             int64_t maxbytes, apr_pool_t *) {
  void *v = nullptr;
  *count = 0;
  *bytes = 0;
  for (;;) {
    apr_status_t st = apr_queue_pop(p->queue, &v);
    if (st == APR_SUCCESS) break;
    if (tasks_stopping(p->tasks)) return 1;
    if (st == APR_EINTR) continue;
    LOG_APR(st, "apr_queue_pop failed");
    tasks_nap(p->tasks, apr_time_from_sec(1));
  }
  slots[(*count)++] = static_cast<tasks_workslot_t *>(v);
  *bytes += slots[0]->info.size;

  // A small queue found empty right after its first item waits 10 ms once
  // for more.
  int waited = p->batchmax <= 1;
  while (*count < p->batchmax && *count < TASKS_BATCH_MAX && *bytes < maxbytes) {
    if (apr_queue_trypop(p->queue, &v) != APR_SUCCESS) {
      if (waited) break;
      waited = 1;
      TASKS_SLEEP(10000);
      continue;
    }
    waited = 1;
    tasks_workslot_t *s = static_cast<tasks_workslot_t *>(v);
    slots[(*count)++] = s;
    *bytes += s->info.size;
  }
  return 0;
}

static int tasks_upload_batch(tasks_thread_param *p, int *results, tasks_workslot_t **slots, int count,
                              put_file_t *putctxs, apr_pool_t *mp) {
  int rv = 1;
  const tasks_calls_t *c = &p->tasks->calls;
  state_info_t *infos = nullptr;
  // The records side by side; their texts stay in the slots' buffers.
  CHECK_PTR(infos = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t) * (count + 1))));
  for (int i = 0; i < count; i++) infos[i] = slots[i]->info;
  CHECK_RC(c->upload_send_batch(p->upload, putctxs, infos, count, tasks_upload_prog, p, mp));
  CHECK_RC(c->upload_save_putctx(p->upload, putctxs, infos, count, mp));
  for (int i = 0; i < count; i++) {
    int32_t type = tasks_putctx_type(putctxs, i);
    results[i] = type == 1 || type == 2;
  }
  rv = 0;
exit:
  return rv;
}

int tasks_upload(tasks_thread_param *p, int *results, tasks_workslot_t **slots, int count, int64_t,
                 apr_pool_t *mp) {
  tasks_prog_t *e = &p->status->uploads[p->slot];
  put_file_t *putctxs = static_cast<put_file_t *>(apr_pcalloc(mp, tasks_putctx_size() * (count + 1)));
  if (!putctxs) {
    LOG("apr_pcalloc(putctxs) returned NULL");
    return 1;
  }
  tasks_entry_begin(e, slots, count);
  if (count == 1) {
    state_info_t *info = &slots[0]->info;
    if (p->tasks->calls.upload_file(p->upload, info, putctxs, tasks_upload_prog, p, mp) == 0) {
      results[0] = 1;
      return 0;
    }
    int reason = TASKS_LOAD(e->abort);
    if (reason != 0) {
      // The refill found the upload pointless: the row is finished.
      results[0] = 1;
      LOG("upload of `%s` (%s) is not necessary (reason #%d)", tasks_s(info->label), tasks_s(info->digest), reason);
      return 0;
    }
    LOG("upload file `%s` (%s) failed", tasks_s(info->label), tasks_s(info->digest));
    results[0] = 0;
    return 1;
  }
  if (tasks_upload_batch(p, results, slots, count, putctxs, mp) != 0) {
    memset(results, 0, sizeof(int) * count);
    return 1;
  }
  return 0;
}

static int tasks_download_batch(tasks_thread_param *p, int *results, tasks_workslot_t **slots, int count,
                                apr_pool_t *mp) {
  int rv = 1;
  const state_info_t **infos = nullptr;
  const char **paths = nullptr;
  CHECK_PTR(infos = static_cast<const state_info_t **>(apr_pcalloc(mp, sizeof(state_info_t *) * (count + 1))));
  CHECK_PTR(paths = static_cast<const char **>(apr_pcalloc(mp, sizeof(const char *) * (count + 1))));
  for (int i = 0; i < count; i++) infos[i] = &slots[i]->info;
  CHECK_RC(p->tasks->calls.download_restore_batch_to_cache(p->download, paths, infos, count, tasks_download_prog, p,
                                                          mp));
  for (int i = 0; i < count; i++) {
    results[i] = paths[i] != nullptr;
    LOG_IF(VERBOSE_STATE, "#%d %s => %s", i, tasks_s(infos[i]->label), paths[i] ? paths[i] : "(null)");
  }
  rv = 0;
exit:
  return rv;
}

void tasks_download(tasks_thread_param *p, int *results, tasks_workslot_t **slots, int count, int64_t,
                    apr_pool_t *mp) {
  tasks_prog_t *e = &p->status->downloads[p->slot];
  memset(results, 0, sizeof(int) * count);
  // Every download batch starts with this pause.
  tasks_nap(p->tasks, apr_time_from_sec(1));
  tasks_entry_begin(e, slots, count);
  if (count == 1) {
    state_info_t *info = &slots[0]->info;
    const char *path = nullptr;
    int rc = p->tasks->calls.download_restore_to_cache(p->download, &path, info, tasks_download_prog, p, mp);
    if (rc == 0) {
      results[0] = 1;
      return;
    }
    int reason = TASKS_LOAD(e->abort);
    if (reason != 0) {
      results[0] = 1;
      LOG("download of `%s` (%s) is not necessary (reason #%d)", e->name, tasks_s(info->digest), reason);
    } else if (rc != DOWNLOAD_DIGEST_MISMATCH) {
      LOG("download `%s` (%s) failed", e->name, tasks_s(info->digest));
    }
    // Any failure, a content that is not the row's included (its one line
    // is logged already): the row goes back to pending, its retries are
    // spaced out by the queue, and after three it shows as stalled.
    return;
  }
  if (tasks_download_batch(p, results, slots, count, mp) != 0) memset(results, 0, sizeof(int) * count);
}

void tasks_push_to_resultqueue(int *results, tasks_workslot_t **slots, int count, tasks_thread_param *p,
                               tasks_prog_t *entries, apr_pool_t *) {
  tasks_prog_t *e = &entries[p->slot];
  for (int i = 0; i < count; i++) {
    int ok = results[i] == 1;
    apr_queue_t *q = ok ? p->done : p->fail;
    tasks_stamp_store(&e->stamp, 0);
    for (;;) {
      apr_status_t st = apr_queue_trypush(q, slots[i]);
      if (st == APR_SUCCESS) break;
      LOG_APR(st, "apr_queue_trypush into '%s' queue (cur size %d) failed, sleeping a bit", ok ? "done" : "fail",
              static_cast<int>(apr_queue_size(q)));
      if (tasks_stopping(p->tasks)) break;
      tasks_nap(p->tasks, apr_time_from_sec(1));
    }
  }
  // The loop applies the results at its next cycle: tell it they are there.
  if (count > 0) tasks_handoff(p->tasks);
}

// The common body of the two callbacks.
static int tasks_prog(tasks_thread_param *p, tasks_prog_t *entries, int64_t *last, int32_t *limitkbps,
                      double total, double done, double rate, double secondsleft) {
  tasks_prog_t *e = &entries[p->slot];
  int reason = TASKS_LOAD(e->abort);
  if (reason != 0) {
    LOG("prog->abort = %d", reason);
    return 1;
  }
  int64_t now = TASKS_NOW();
  tasks_slowdown_if_speeding(TASKS_LOAD(*limitkbps), entries, now);
  TASKS_STORE(*last, now);

  double growth = done - static_cast<double>(TASKS_LOAD(e->bytesdone));
  // Jumps (a restart, a resumed upload) are not bytes moved now.
  if (growth > 1 && growth < 5000000)
    __atomic_add_fetch(p->bytes, static_cast<uint32_t>(growth), __ATOMIC_RELAXED);

  tasks_stamp_clear(&e->stamp);
  TASKS_STORE(e->fraction, done / (total != 0 ? total : 1.0));
  TASKS_STORE(e->rate, rate);
  TASKS_STORE(e->secondsleft, static_cast<int64_t>(secondsleft));
  TASKS_STORE(e->bytesdone, static_cast<int64_t>(done));
  TASKS_STORE(e->bytesleft, static_cast<int64_t>(total - done));
  tasks_stamp_store(&e->stamp, now);
  return 0;
}

int tasks_upload_prog(void *param, double rate, double secondsleft, double total, double done) {
  tasks_thread_param *p = static_cast<tasks_thread_param *>(param);
  return tasks_prog(p, p->status->uploads, &p->status->lastupload, &p->defaults->uploadspeedkbps, total, done, rate,
                    secondsleft);
}

int tasks_download_prog(void *param, double total, double done, double rate, double secondsleft) {
  tasks_thread_param *p = static_cast<tasks_thread_param *>(param);
  return tasks_prog(p, p->status->downloads, &p->status->lastdownload, &p->defaults->downloadspeedkbps, total, done,
                    rate, secondsleft);
}

void tasks_slowdown_if_speeding(int32_t limitkbps, const tasks_prog_t *entries, int64_t now) {
  if (status_over_speed_limit(limitkbps, tasks_cur_bps(entries, now))) TASKS_SLEEP(apr_time_from_sec(1));
}

void *APR_THREAD_FUNC tasks_upload_loop(apr_thread_t *thread, void *param) {
  tasks_thread_param *p = static_cast<tasks_thread_param *>(param);
  apr_pool_t *mp = nullptr;
  tasks_workslot_t *slots[TASKS_BATCH_MAX];
  int results[TASKS_BATCH_MAX];
  apr_status_t st = apr_pool_create(&mp, apr_thread_pool_get(thread));
  if (st != APR_SUCCESS) {
    LOG_APR(st, "(%s) failed", "apr_pool_create(&mp, apr_thread_pool_get(thread))");
  } else {
    for (;;) {
      int count = 0;
      int64_t bytes = 0;
      memset(results, 0, sizeof results);
      int64_t maxbytes = 2 * static_cast<int64_t>(TASKS_LOAD(p->defaults->largeuploadfilesize));
      if (tasks_pop_from_workqueue(slots, &count, &bytes, p, maxbytes, mp) != 0) break;
      if (tasks_upload(p, results, slots, count, bytes, mp) == 1) memset(results, 0, sizeof results);
      tasks_push_to_resultqueue(results, slots, count, p, p->status->uploads, mp);
      apr_pool_clear(mp);
    }
  }
  tasks_thread_started(p->tasks, -1);
  return nullptr;
}

void *APR_THREAD_FUNC tasks_download_loop(apr_thread_t *thread, void *param) {
  tasks_thread_param *p = static_cast<tasks_thread_param *>(param);
  apr_pool_t *mp = nullptr;
  tasks_workslot_t *slots[TASKS_BATCH_MAX];
  int results[TASKS_BATCH_MAX];
  apr_status_t st = apr_pool_create(&mp, apr_thread_pool_get(thread));
  if (st != APR_SUCCESS) {
    LOG_APR(st, "(%s) failed", "apr_pool_create(&mp, apr_thread_pool_get(thread))");
  } else {
    for (;;) {
      int count = 0;
      int64_t bytes = 0;
      int64_t maxbytes = 2 * static_cast<int64_t>(TASKS_LOAD(p->defaults->largedownloadfilesize));
      if (tasks_pop_from_workqueue(slots, &count, &bytes, p, maxbytes, mp) != 0) break;
      tasks_download(p, results, slots, count, bytes, mp);
      tasks_push_to_resultqueue(results, slots, count, p, p->status->downloads, mp);
      apr_pool_clear(mp);
    }
  }
  tasks_thread_started(p->tasks, -1);
  return nullptr;
}
