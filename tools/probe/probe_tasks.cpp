// Sub-commands over the status block and the task engine: shm get/set read
// and write fields of the block by name (no engine); tasks-threads,
// tasks-bps, tasks-dirty, tasks-refill, tasks-flush and tasks-requests start the engine as
// "init" does, in the sync folder, with a flag word, mutex and condition
// variable of their own.
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/opt.h"
#include "init.h"
#include "net/opt_decrypt.h"
#include "probe.h"
#include "probe_args.h"
#include "tasks/tasks.h"

// Turns field names of the status block into byte offsets for reading and writing, and runs the
// task engine under small commands that print what it did. The lookup walks two levels of tables
// and yields an offset, a kind and a size, which the get and set paths apply to the attached block
// with memcpy. The engine commands share one start-up helper that fills a probe_engine_t; they
// then act on its tasks_t, wait or refill, and call tasks_stop at the end of a normal run. The
// bandwidth command needs no engine and works on a ring of its own.
extern char **environ;

namespace {

// The kind decides how many bytes a number takes and how it is printed. K_I32 and K_U32 are
// written alike and differ only in the output format; K_TEXT is a char array inside the block,
// bounded by the row's size.
enum probe_kind_t { K_I32, K_U32, K_I64, K_DBL, K_TEXT };

// One row of a record's table. The offset counts from the start of the record, not of the block,
// so one table serves every element of an array of that record. A row with a null name ends the
// table.
struct probe_member_t {
  const char *name;
  size_t offset;
  probe_kind_t kind;
  size_t size;
};

// The sizeof operand is not evaluated, so the null pointer is not dereferenced. The kind is given
// by hand and must match the field's real type: number copies take their width from the kind, and
// only text uses the size.
#define M(type, field, kind) {#field, offsetof(type, field), kind, sizeof(static_cast<type *>(nullptr)->field)}

const probe_member_t TOTALS[] = {M(tasks_totals_t, filerem, K_I64), M(tasks_totals_t, filespeak, K_I64),
                                 M(tasks_totals_t, bytesrem, K_I64), M(tasks_totals_t, bytespeak, K_I64),
                                 M(tasks_totals_t, bps, K_DBL), {}};
const probe_member_t PROG[] = {M(tasks_prog_t, stamp, K_I64),        M(tasks_prog_t, name, K_TEXT),
                               M(tasks_prog_t, fraction, K_DBL),     M(tasks_prog_t, rate, K_DBL),
                               M(tasks_prog_t, secondsleft, K_I64),  M(tasks_prog_t, bytesdone, K_I64),
                               M(tasks_prog_t, bytesleft, K_I64),    M(tasks_prog_t, shortdigest, K_I64),
                               M(tasks_prog_t, digest, K_TEXT),      M(tasks_prog_t, abort, K_I32),
                               {}};
const probe_member_t PUTPROG[] = {M(tasks_putprog_t, stamp, K_I64),     M(tasks_putprog_t, items, K_I32),
                                  M(tasks_putprog_t, sending, K_I32),   M(tasks_putprog_t, segments, K_I32),
                                  M(tasks_putprog_t, bytesdone, K_I64), M(tasks_putprog_t, bytestotal, K_I64),
                                  M(tasks_putprog_t, itemsdone, K_I64), M(tasks_putprog_t, itemstotal, K_I64),
                                  {}};
const probe_member_t DIGESTPROG[] = {M(tasks_digestprog_t, stamp, K_I64), M(tasks_digestprog_t, path, K_TEXT),
                                     M(tasks_digestprog_t, size, K_I64), M(tasks_digestprog_t, read, K_I64), {}};
const probe_member_t SCANPROG[] = {M(tasks_scanprog_t, stamp, K_I64), M(tasks_scanprog_t, path, K_TEXT), {}};
const probe_member_t FLUSHPROG[] = {M(tasks_flushprog_t, stamp, K_I64), M(tasks_flushprog_t, total, K_I32),
                                    M(tasks_flushprog_t, sent, K_I32), {}};
const probe_member_t RECONPROG[] = {M(tasks_reconprog_t, stamp, K_I64), M(tasks_reconprog_t, count, K_I64),
                                    M(tasks_reconprog_t, path, K_TEXT), {}};
const probe_member_t VACUUMPROG[] = {M(tasks_vacuumprog_t, stamp, K_I64), M(tasks_vacuumprog_t, changes, K_I32), {}};
const probe_member_t PUTCALLPROG[] = {M(tasks_putcallprog_t, stamp, K_I64), M(tasks_putcallprog_t, entries, K_I32),
                                      M(tasks_putcallprog_t, dirtyin, K_I32), M(tasks_putcallprog_t, dirtyout, K_I32),
                                      {}};
const probe_member_t PHASE[] = {M(tasks_phase_t, stamp, K_I64), M(tasks_phase_t, msg1, K_TEXT),
                                M(tasks_phase_t, msg2, K_TEXT), M(tasks_phase_t, msg3, K_TEXT), {}};
const probe_member_t DIRTYPHASE[] = {M(tasks_dirtyphase_t, stamp, K_I64), M(tasks_dirtyphase_t, msg1, K_TEXT), {}};
const probe_member_t RECENT[] = {M(tasks_recent_t, path, K_TEXT), M(tasks_recent_t, time, K_I64), {}};

// A field of the block: a plain value, or a record (count > 0 for an array
// of records) whose members come from its table.
struct probe_field_t {
  const char *name;
  size_t offset;
  probe_kind_t kind;
  size_t size;
  // Null marks a plain value. For a record, the kind and size of this row go unread and those of
  // the member row are used.
  const probe_member_t *members;
  // The stride between neighbouring elements when the field is an array of records.
  size_t recsize;
  int count;
};

// The three row makers differ in what the lookup demands: F takes a bare name, R a name with a
// member, and A a name with both an index and a member.
#define F(field, kind) {#field, offsetof(tasks_status_t, field), kind, sizeof(tasks_status_t::field), nullptr, 0, 0}
#define R(field, type, table) {#field, offsetof(tasks_status_t, field), K_I32, 0, table, sizeof(type), 0}
#define A(field, type, table, n) {#field, offsetof(tasks_status_t, field), K_I32, 0, table, sizeof(type), n}

// The lookup scans from the top and stops at the empty last row, so new rows must go above it.
// Order among the rows does not matter as long as the names differ.
const probe_field_t FIELDS[] = {
    R(uptotals, tasks_totals_t, TOTALS),
    R(downtotals, tasks_totals_t, TOTALS),
    R(vaulttotals, tasks_totals_t, TOTALS),
    F(lastupload, K_I64),
    F(lastdownload, K_I64),
    A(uploads, tasks_prog_t, PROG, TASKS_MAX_THREADS),
    A(downloads, tasks_prog_t, PROG, TASKS_MAX_THREADS),
    R(vaultprog, tasks_prog_t, PROG),
    R(putprog, tasks_putprog_t, PUTPROG),
    R(digestprog, tasks_digestprog_t, DIGESTPROG),
    R(scanprog, tasks_scanprog_t, SCANPROG),
    R(flushprog, tasks_flushprog_t, FLUSHPROG),
    R(reconprog, tasks_reconprog_t, RECONPROG),
    R(vacuumprog, tasks_vacuumprog_t, VACUUMPROG),
    R(putcallprog, tasks_putcallprog_t, PUTCALLPROG),
    F(upalarm, K_U32),
    F(downalarm, K_U32),
    F(netalarm, K_U32),
    F(overfulldirs, K_TEXT),
    F(upstalled, K_TEXT),
    F(downstalled, K_TEXT),
    F(delayed, K_TEXT),
    R(indexlocal, tasks_phase_t, PHASE),
    R(indexremote, tasks_phase_t, PHASE),
    R(indexrecon, tasks_phase_t, PHASE),
    R(indexdirty, tasks_dirtyphase_t, DIRTYPHASE),
    A(recent, tasks_recent_t, RECENT, TASKS_RECENT_SLOTS),
    F(recentnext, K_I32),
    F(recentsaved, K_I64),
    F(localdirty, K_I32),
    F(remotedirty, K_I32),
    F(lasthistid, K_I64),
    F(downqueuesize_s, K_I32),
    F(downqueuesize_m, K_I32),
    F(downqueuesize_l, K_I32),
    F(upqueuesize_s, K_I32),
    F(upqueuesize_m, K_I32),
    F(upqueuesize_l, K_I32),
    F(quotaflags, K_I32),
    F(diskusage, K_I64),
    F(disklimit, K_I64),
    F(insyncsince, K_I64),
    F(lcachehits, K_I64),
    F(lcachemisses, K_I64),
    F(rcachehits, K_I64),
    F(rcachemisses, K_I64),
    F(cpupercent, K_DBL),
    F(autoproxyurl, K_TEXT),
    F(lastnotified, K_TEXT),
    F(lastnotifiedhistid, K_TEXT),
    {},
};

// A resolved spec: the offset now counts from the start of the whole block, with any array index
// and member already added in.
struct probe_place_t {
  size_t offset;
  probe_kind_t kind;
  size_t size;
};

// "name", "name.member", "name[N].member".
int probe_shm_find(const char *spec, probe_place_t *out) {
  // The head starts as the whole spec, so a name without a dot needs no further work. The split is
  // at the first dot, and whatever follows it must match a member name in full.
  std::string s(spec), head = s, member;
  // Stays -1 when no brackets are given, which keeps "no index" apart from index 0.
  int index = -1;
  size_t dot = s.find('.');
  if (dot != std::string::npos) head = s.substr(0, dot), member = s.substr(dot + 1);
  size_t br = head.find('[');
  if (br != std::string::npos) {
    // For "uploads[12]" the bracket is at 7 and the length is 11, so the digits are substr(8, 11 -
    // 7 - 2), which is "12". A head that does not end in the closing bracket is refused before the
    // number is parsed.
    if (head.back() != ']' || probe_arg_int(head.substr(br + 1, head.size() - br - 2).c_str(), &index) != 0) return 1;
    head = head.substr(0, br);
  }
  for (const probe_field_t *f = FIELDS; f->name; f++) {
    if (head != f->name) continue;
    if (!f->members) {
      // A plain value has no parts, so "lastupload[0]" and "lastupload.stamp" are both refused.
      if (!member.empty() || index >= 0) return 1;
      *out = {f->offset, f->kind, f->size};
      return 0;
    }
    // An index must be present exactly when the field is an array, must be below the array's
    // count, and a record cannot be named without a member. For a single record the index is still
    // -1, so the range test passes.
    if ((f->count > 0) != (index >= 0) || index >= f->count || member.empty()) return 1;
    // For "downloads[2].rate" the result is the offset of downloads, plus 2 *
    // sizeof(tasks_prog_t), plus the offset of rate inside the record.
    for (const probe_member_t *m = f->members; m->name; m++)
      if (member == m->name) {
        *out = {f->offset + static_cast<size_t>(index < 0 ? 0 : index) * f->recsize + m->offset, m->kind, m->size};
        return 0;
      }
    // The field name matched but the member did not; names are unique in the table, so searching
    // further would find nothing.
    return 1;
  }
  return 1;
}

// Writes one field from its text; 2 for an unknown field or a bad value.
int probe_shm_set(char *base, const char *field, const char *value) {
  // With a null base this is a dry run: the lookup and the value checks happen as usual and
  // nothing is written. The same code therefore decides what is valid in both passes of "set".
  probe_place_t pl;
  if (probe_shm_find(field, &pl) != 0) {
    fprintf(stderr, "unknown field '%s'\n", field);
    return 2;
  }
  if (pl.kind == K_TEXT) {
    size_t n = strlen(value);
    // Equality is refused too, because one byte must stay for the terminating zero: a text of 16
    // characters does not fit a 16-byte field.
    if (n >= pl.size) {
      fprintf(stderr, "'%s' does not fit %s (%zu bytes)\n", value, field, pl.size);
      return 2;
    }
    if (base) {
      // Clearing the whole field first supplies the terminator and leaves no tail of a longer
      // earlier text behind the new one.
      memset(base + pl.offset, 0, pl.size);
      memcpy(base + pl.offset, value, n);
    }
  } else if (pl.kind == K_DBL) {
    char *end = nullptr;
    double d = strtod(value, &end);
    // An empty value has to be tested by itself, since strtod stops at its end at once and *end
    // would look fine. Trailing characters, as in "12x", are caught by *end.
    if (!*value || *end) {
      fprintf(stderr, "'%s' is not a number\n", value);
      return 2;
    }
    if (base) memcpy(base + pl.offset, &d, sizeof d);
  } else {
    int64_t v = 0;
    if (probe_arg_int64(value, &v) != 0) return 2;
    // A dry run ends here, after the number has parsed and before base is used.
    if (!base) return 0;
    if (pl.kind == K_I64) {
      memcpy(base + pl.offset, &v, sizeof v);
    } else {
      // Signed and unsigned 32-bit fields share this path. A value of 4294967295 becomes -1 here,
      // the same four bytes that "get" prints as 4294967295 for a K_U32 field.
      int32_t w = static_cast<int32_t>(v);
      memcpy(base + pl.offset, &w, sizeof w);
    }
  }
  return 0;
}

// "set FIELD VALUE [FIELD VALUE...]", or "set FIELD=VALUE..." (field names
// hold no '=', so the first word tells the forms apart and a plain value may
// hold one). Every pair is checked before any is written.
int probe_shm(int argc, const char *const *argv, apr_pool_t *mp) {
  // The count is tested first, so argv[0] and argv[1] are read only when they exist; joined relies
  // on set for the same reason.
  bool set = argc >= 2 && strcmp(argv[0], "set") == 0;
  bool joined = set && strchr(argv[1], '=') != nullptr;
  // In the pair form the word "set" plus whole pairs gives an odd count: "set lastupload 5" has 3
  // words. An even count means a name without its value.
  if (argc < 2 || (!set && strcmp(argv[0], "get") != 0) || (set && !joined && argc % 2 != 1))
    return probe_usage("shm");
  std::vector<std::pair<std::string, std::string>> writes;
  if (joined) {
    for (int i = 1; i < argc; i++) {
      const char *eq = strchr(argv[i], '=');
      // The joined form must hold for every word, and a word that starts with '=' has no field
      // name. The split is at the first '=', so "delayed=a=b" stores "a=b".
      if (!eq || eq == argv[i]) return probe_usage("shm");
      writes.emplace_back(std::string(argv[i], eq), std::string(eq + 1));
    }
  } else if (set) {
    for (int i = 1; i + 1 < argc; i += 2) writes.emplace_back(argv[i], argv[i + 1]);
  }
  // The dry run comes before the attach, so a bad pair returns 2 without the block being touched,
  // even when it could not be attached.
  for (auto &w : writes)
    if (int rc = probe_shm_set(nullptr, w.first.c_str(), w.second.c_str())) return rc;
  tasks_status_t *st = nullptr;
  if (tasks_attach_shm(&st, nullptr, mp) != 0) {
    fprintf(stderr, "cannot attach the status block\n");
    return 1;
  }
  char *base = reinterpret_cast<char *>(st);
  if (set) {
    // Pairs are applied in the order given, so a field named twice ends with its last value.
    for (auto &w : writes)
      if (int rc = probe_shm_set(base, w.first.c_str(), w.second.c_str())) return rc;
    return 0;
  }
  // Names are resolved one at a time while printing, so the fields ahead of an unknown one have
  // already been written to the output when 2 is returned.
  for (int i = 1; i < argc; i++) {
    probe_place_t pl;
    if (probe_shm_find(argv[i], &pl) != 0) {
      fprintf(stderr, "unknown field '%s'\n", argv[i]);
      return 2;
    }
    // The address is a plain char pointer at a computed offset; copying into a local of the right
    // type avoids reading it through a cast pointer.
    const char *at = base + pl.offset;
    printf("%s=", argv[i]);
    switch (pl.kind) {
      case K_I32: {
        int32_t v;
        memcpy(&v, at, sizeof v);
        printf("%d\n", v);
        break;
      }
      case K_U32: {
        uint32_t v;
        memcpy(&v, at, sizeof v);
        printf("%u\n", v);
        break;
      }
      case K_I64: {
        int64_t v;
        memcpy(&v, at, sizeof v);
        printf("%lld\n", static_cast<long long>(v));
        break;
      }
      case K_DBL: {
        double v;
        memcpy(&v, at, sizeof v);
        // Doubles are printed rounded to a whole number: a rate of 1234.6 shows as 1235, and a
        // fraction of 0.25 shows as 0.
        printf("%.0f\n", v);
        break;
      }
      case K_TEXT: {
        // The loop stops at the field's size as well as at a zero byte, so a field filled to its
        // last byte does not run into the next one. A newline is printed as a backslash and an n,
        // which keeps one field to one line.
        for (size_t k = 0; k < pl.size && at[k]; k++) {
          if (at[k] == '\n')
            fputs("\\n", stdout);
          else
            putchar(at[k]);
        }
        putchar('\n');
        break;
      }
    }
  }
  return 0;
}
PROBE_COMMAND("shm", "get FIELD... | set FIELD VALUE [FIELD VALUE...] | set FIELD=VALUE...", probe_shm);

// The engine as the sync worker makes it: start-up, the sync folder, the
// engine with a flag word, mutex and condition variable of the probe's own.
struct probe_engine_t {
  init_t iv;
  // The pool handed out by start-up; the mutex, the condition variable and the engine are all
  // created from it.
  apr_pool_t *root;
  apr_thread_mutex_t *mtx;
  apr_thread_cond_t *cond;
  // The engine receives the address of this word, so the struct must stay in place while the
  // engine runs. The commands keep it on their own stack and stop the engine before they return
  // from a normal run.
  int flag;
  tasks_t *tasks;
};

// With keys, the account's keys are decrypted before the engine starts, as
// the worker does.
int probe_engine(probe_engine_t *e, bool keys = false) {
  // Start-up is given one fixed argument, so the command line of the probe itself is not passed on
  // to it.
  static const char *const SELF[] = {"zelvo-probe", nullptr};
  memset(e, 0, sizeof *e);
  if (init(1, SELF, const_cast<const char *const *>(environ), 0, nullptr, &e->iv, &e->root) != 0) {
    char recent[LOG_RECENT_SLOTS * 512];
    fprintf(stderr, "start-up failed\n%s", log_fetch_recent(recent, sizeof recent));
    return 1;
  }
  const char *folder = e->iv.defaults->sharedfolder;
  // From here on relative paths are resolved in the sync folder. A command that takes a file name
  // from the user has to read it before calling this helper.
  if (!*folder || chdir(folder) != 0) {
    fprintf(stderr, "cannot enter the sync folder '%s'\n", folder);
    return 1;
  }
  // Both must exist before tasks_create, which takes them together with the address of the flag
  // word.
  if (apr_thread_mutex_create(&e->mtx, APR_THREAD_MUTEX_DEFAULT, e->root) != APR_SUCCESS ||
      apr_thread_cond_create(&e->cond, e->root) != APR_SUCCESS)
    return 1;
  if (keys && opt_decrypt_global_options(nullptr, nullptr, e->root) != 0) {
    fprintf(stderr, "the account's keys cannot be decrypted\n");
    return 1;
  }
  if (tasks_create(&e->tasks, e->iv.state, e->iv.stats, e->iv.put, e->iv.defaults, e->cond, e->mtx, &e->flag,
                   e->root) != 0) {
    fprintf(stderr, "tasks_create failed\n");
    return 1;
  }
  return 0;
}

// Lists the engine's transfer threads while it is running. A thread's role is worked out from
// which of the engine's own objects its parameters point at.
int probe_tasks_threads(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("tasks-threads");
  probe_engine_t e;
  if (probe_engine(&e) != 0) return 1;
  tasks_t *t = e.tasks;
  for (int j = 0; j < t->threads->nelts; j++) {
    tasks_thread_param *p = APR_ARRAY_IDX(t->threads, j, tasks_thread_param *);
    // The direction comes from comparing addresses, not values: a thread whose byte counter is the
    // engine's upload counter is an upload thread, and its slot then indexes the uploads array of
    // the status block.
    int up = p->bytes == &t->upload_bytes;
    // Three queues are matched by address; whatever matches none of them is reported as
    // large-down.
    const char *kind = p->queue == t->upload_queue_s     ? "small-up"
                       : p->queue == t->upload_queue_l   ? "large-up"
                       : p->queue == t->download_queue_s ? "small-down"
                                                         : "large-down";
    printf("thread=%d kind=%s entry=%s[%d]\n", p->threadno, kind, up ? "uploads" : "downloads", p->slot);
  }
  tasks_stop(t);
  return 0;
}
PROBE_COMMAND("tasks-threads", "", probe_tasks_threads);

// Samples BPS@AGE, newest first, straight into a ring.
int probe_tasks_bps(int argc, const char *const *argv, apr_pool_t *) {
  // The upper limit keeps the samples within one turn of the ring, so none overwrites another.
  if (argc < 1 || argc > TASKS_BPS_SAMPLES) return probe_usage("tasks-bps");
  tasks_bps_ring_t ring{};
  // One reading of the clock serves all samples, so their distances from each other are exactly
  // those given.
  apr_time_t now = apr_time_now();
  // The ring is filled oldest first, so the arguments are taken from the last to the first. For
  // "300@1 200@5" the 200 from five seconds ago goes into slot 0 and the 300 into slot 1.
  for (int i = argc - 1; i >= 0; i--) {
    const char *at = strchr(argv[i], '@');
    char *end = nullptr;
    int64_t age = 0;
    double bps = strtod(argv[i], &end);
    // The number must end exactly at the '@', which refuses "30x@5". A missing '@' is tested
    // first, because at + 1 would otherwise be taken from a null pointer.
    if (!at || end != at || probe_arg_seconds(at + 1, &age) != 0) return probe_usage("tasks-bps");
    ring.samples[ring.count % TASKS_BPS_SAMPLES] = {now - age, bps};
    ring.count++;
  }
  printf("bps=%.0f\n", tasks_max_bps(nullptr, &ring));
  return 0;
}
PROBE_COMMAND("tasks-bps", "BPS@AGE...", probe_tasks_bps);

// Counts the round trips of the configured put call.
tasks_calls_t PROBE_REAL_CALLS;
// Updated with atomic operations because the wrapper may run on an engine thread while the command
// sleeps on its own.
int PROBE_ROUNDTRIPS = 0, PROBE_FAILURES = 0;

// Goes through the saved table, not TASKS_CALLS, whose entry now points back to this function and
// would recurse without end. A call is counted once it has returned, whether it succeeded or
// failed.
int probe_counting_dirty(put_t *put, net_progress_fn_t progf, void *progd, net_progress_fn_t batchf, void *batchd,
                         apr_pool_t *mp) {
  int rc = PROBE_REAL_CALLS.put_process_dirty(put, progf, progd, batchf, batchd, mp);
  __atomic_add_fetch(&PROBE_ROUNDTRIPS, 1, __ATOMIC_RELAXED);
  if (rc != 0) __atomic_add_fetch(&PROBE_FAILURES, 1, __ATOMIC_RELAXED);
  return rc;
}

// Puts the counting wrapper into the call table, starts the engine, sends the wakeups in one burst
// and waits the given time. The printed round trips can then be compared with the number of
// wakeups.
int probe_tasks_dirty(int argc, const char *const *argv, apr_pool_t *) {
  int wakeups = 0;
  int64_t wait = 0;
  if (argc != 2 || probe_arg_int(argv[0], &wakeups) != 0 || probe_arg_seconds(argv[1], &wait) != 0)
    return probe_usage("tasks-dirty");
  // The order matters: the real table is saved before its entry is replaced, or the wrapper would
  // save itself. Both steps precede the engine start, so its threads find the wrapper from their
  // first call.
  PROBE_REAL_CALLS = TASKS_CALLS;
  TASKS_CALLS.put_process_dirty = probe_counting_dirty;
  probe_engine_t e;
  if (probe_engine(&e) != 0) return 1;
  for (int i = 0; i < wakeups; i++) tasks_process_dirty_wakeup(e.tasks);
  apr_sleep(wait);
  tasks_stop(e.tasks);
  // The flag word is read under the same mutex the engine was given for it.
  apr_thread_mutex_lock(e.mtx);
  int flag = e.flag;
  apr_thread_mutex_unlock(e.mtx);
  printf("roundtrips=%d failures=%d reconflag=0x%02x\n", __atomic_load_n(&PROBE_ROUNDTRIPS, __ATOMIC_RELAXED),
         __atomic_load_n(&PROBE_FAILURES, __ATOMIC_RELAXED), flag);
  return 0;
}
PROBE_COMMAND("tasks-dirty", "WAKEUPS SECONDS", probe_tasks_dirty);

// Refills of one direction or both, once a second, downloads first as the
// sync loop runs them; then the direction's totals and worker queues.
// --until-empty=SECONDS ends the cycles early once every named direction
// has nothing left in its queue table, or after that long.
int probe_tasks_refill(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc < 1) return probe_usage("tasks-refill");
  bool up = strcmp(argv[0], "up") == 0 || strcmp(argv[0], "both") == 0;
  bool down = strcmp(argv[0], "down") == 0 || strcmp(argv[0], "both") == 0;
  // The default of one cycle applies without --until-empty; with that option a cycle count matters
  // only if it was given.
  int cycles = 1;
  // -1 means the option is absent. A value of 0 is valid and gives a single refill, since the
  // deadline has then already passed.
  int64_t until = -1;
  bool cycles_given = false;
  if (!up && !down) return probe_usage("tasks-refill");
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--cycles=", 9) == 0) {
      if (probe_arg_int(argv[i] + 9, &cycles) != 0 || cycles < 1) return 2;
      cycles_given = true;
    } else if (strncmp(argv[i], "--until-empty=", 14) == 0) {
      if (probe_arg_seconds(argv[i] + 14, &until) != 0) return 2;
    } else {
      return probe_usage("tasks-refill");
    }
  }
  probe_engine_t e;
  if (probe_engine(&e) != 0) return 1;
  tasks_t *t = e.tasks;
  apr_pool_t *sub = nullptr;
  if (apr_pool_create(&sub, mp) != APR_SUCCESS) return 1;
  apr_time_t end = apr_time_now() + (until > 0 ? until : 0);
  int rc = 0;
  for (int n = 1;; n++) {
    // A failed refill sets the exit code but does not end the cycles, so a later cycle can still
    // fill the queues.
    if (down && tasks_refill_download_queues(t, sub) != 0) rc = 1;
    if (up && tasks_refill_upload_queues(t, sub) != 0) rc = 1;
    // Each cycle's allocations are released here; without this they would pile up over a long
    // --until-empty run.
    apr_pool_clear(sub);
    if (until >= 0) {
      // A direction that was not asked for counts as empty, so its remaining files cannot hold up
      // the end.
      bool empty = (!up || t->status->uptotals.filerem == 0) && (!down || t->status->downtotals.filerem == 0);
      if (empty || apr_time_now() >= end || (cycles_given && n >= cycles)) break;
    } else if (n >= cycles) {
      break;
    }
    // The sleep follows the exit tests, so --cycles=3 alone makes three refills with two pauses.
    // The deadline is looked at only between refills, so a run may pass it by a pause and a
    // refill.
    apr_sleep(apr_time_from_sec(1));
  }
  auto line = [](const char *name, const tasks_totals_t &tot, apr_queue_t *s, apr_queue_t *l) {
    printf("%s: filerem=%lld bytesrem=%lld filespeak=%lld bytespeak=%lld queued_s=%u queued_l=%u\n", name,
           static_cast<long long>(tot.filerem), static_cast<long long>(tot.bytesrem),
           static_cast<long long>(tot.filespeak), static_cast<long long>(tot.bytespeak), apr_queue_size(s),
           apr_queue_size(l));
  };
  // Totals and queue sizes are taken while the engine still runs, ahead of tasks_stop.
  if (up) line("up", t->status->uptotals, t->upload_queue_s, t->upload_queue_l);
  if (down) line("down", t->status->downtotals, t->download_queue_s, t->download_queue_l);
  tasks_stop(t);
  return rc;
}
PROBE_COMMAND("tasks-refill", "up|down|both [--cycles=N] [--until-empty=SECONDS]", probe_tasks_refill);

// Counts an item into its slot by kind, as the local graft does.
void probe_count_item(tasks_putslot_t *slot, const cJSON *item) {
  const cJSON *type = cJSON_GetObjectItemCaseSensitive(item, "type");
  const cJSON *active = cJSON_GetObjectItemCaseSensitive(item, "active");
  const char *k = cJSON_IsString(type) ? type->valuestring : "";
  // A negative "active" means a deletion and outranks the type: {"type":"dir","active":-1} raises
  // num and numdelete but not nummkdir. An item of an unlisted type raises num alone.
  bool deleted = cJSON_IsNumber(active) && active->valuedouble < 0;
  slot->num++;
  if (deleted)
    slot->numdelete++;
  else if (strcmp(k, "dir") == 0)
    slot->nummkdir++;
  else if (strcmp(k, "dupe") == 0)
    slot->numdedup++;
  else if (strcmp(k, "file") == 0)
    slot->numwhole++;
  else if (strcmp(k, "leaveshare") == 0)
    slot->numleaveshare++;
}

// The change items of FILE into put slots (putsendlimit each), sent by the
// engine's flush to the configured service.
int probe_tasks_flush(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 1) return probe_usage("tasks-flush");
  const cJSON *arr = nullptr;
  // FILE is read before the engine starts, because start-up changes the working directory and a
  // relative name would then point elsewhere.
  if (probe_arg_json_array(argv[0], &arr, mp) != 0) return 2;
  probe_engine_t e;
  if (probe_engine(&e) != 0) return 1;
  if (opt_decrypt_global_options(nullptr, nullptr, mp) != 0) {
    fprintf(stderr, "the account's keys cannot be decrypted\n");
    tasks_stop(e.tasks);
    return 1;
  }
  tasks_t *t = e.tasks;
  const cJSON *item = nullptr;
  cJSON_ArrayForEach(item, arr) {
    tasks_putslot_t *slot = nullptr;
    // The item stays linked in the parsed array, and a cJSON node can belong to one list at a
    // time, so the slot gets a deep copy.
    cJSON *copy = cJSON_Duplicate(item, 1);
    if (!copy || tasks_putslot_for_item(t, &slot) != 0) {
      // The copy has not joined a slot yet, so it must be freed here; cJSON_Delete accepts null
      // for the case where the duplication failed.
      cJSON_Delete(copy);
      fprintf(stderr, "cannot queue a change item\n");
      tasks_stop(t);
      return 1;
    }
    // The slot's array owns the copy from here on. Counting reads the copy afterwards but does not
    // take it over.
    cJSON_AddItemToArray(slot->js, copy);
    probe_count_item(slot, copy);
  }
  int rc = tasks_flush(t, mp);
  tasks_stop(t);
  tasks_status_t *st = t->status;
  // Printed before tasks_reset, so the slot count is that of the flush and not of the reset
  // engine.
  printf("slots=%d total=%d sent=%d msg1=%s\n", t->putslots->nelts, st->flushprog.total, st->flushprog.sent,
         st->indexremote.msg1);
  tasks_reset(t, mp);
  return rc;
}
PROBE_COMMAND("tasks-flush", "FILE", probe_tasks_flush);

// The engine with all its threads against the configured service, in the
// sync folder, for SECONDS; outside checks drive the request threads through
// the request files of the log directory. --backfill-wait=SECONDS replaces
// the backfill thread's random wait. Prints "running pid=N" once every
// thread has started, then "result=0" when the time is up.
int probe_tasks_requests(int argc, const char *const *argv, apr_pool_t *) {
  // The -1 stands for "not given", so a wait of 0 can be asked for.
  int64_t run = 0, backfill = -1;
  if (argc < 1 || probe_arg_seconds(argv[0], &run) != 0) return probe_usage("tasks-requests");
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--backfill-wait=", 16) != 0 || probe_arg_seconds(argv[i] + 16, &backfill) != 0)
      return probe_usage("tasks-requests");
  }
  // Set before the engine starts, so its threads do not begin with the default range. The parsed
  // value is in APR's microseconds, and apr_time_sec turns 90000000 into 90.
  if (backfill >= 0) {
    TASKS_BACKFILL_WAIT_MIN = apr_time_sec(backfill);
    TASKS_BACKFILL_WAIT_SPAN = 1;
  }
  probe_engine_t e;
  if (probe_engine(&e, true) != 0) return 1;
  printf("running pid=%d\n", static_cast<int>(getpid()));
  // Output to a pipe is buffered, so without the flush a waiting reader would not see the pid
  // until the run is over.
  fflush(stdout);
  apr_sleep(run);
  tasks_stop(e.tasks);
  printf("result=0\n");
  return 0;
}
PROBE_COMMAND("tasks-requests", "SECONDS [--backfill-wait=SECONDS]", probe_tasks_requests);

}  // namespace
