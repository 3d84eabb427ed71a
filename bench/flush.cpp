// What the engine's flush adds to the put round trips: 10 slots of 500
// folder items sent to the service emulator through tasks_flush (with the
// bookkeeping of every item and the refills between slots), against the
// same kind of 10 arrays sent with put_process_changes back to back. Prints
// items per second of both and their ratio (target at least 0.9). Then the
// time of one refill cycle (downloads, then uploads) with 1,605 pending rows
// per direction and no transfer threads.
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <cjson/cJSON.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/util_cfgdir.h"
#include "init.h"
#include "put/put.h"
#include "put/put_round.h"
#include "state/state.h"
#include "state/state_rows.h"
#include "tasks/tasks.h"
#include "service_bench.h"

namespace {

// Each run of the comparison sends SLOTS * ITEMS = 5,000 items, so both together need 10,000 local
// rows. The PENDING values add up to 1,605 rows per direction.
const int SLOTS = 10, ITEMS = 500, PENDING_SMALL = 1500, PENDING_MEDIUM = 100, PENDING_LARGE = 5;

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Opens a connection of its own for each call, so a temporary table made by one statement is
// visible to the later ones of the same string and gone after the return. Statements that share
// such a table must be passed together.
bool sql(const char *dbfile, const std::string &statements) {
  sqlite3 *db = nullptr;
  char *err = nullptr;
  bool ok = sqlite3_open(dbfile, &db) == SQLITE_OK && sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
  // err stays null when the open itself failed; the message then comes from the handle, which must
  // therefore still be open here.
  if (!ok) fprintf(stderr, "sql: %s\n", err ? err : sqlite3_errmsg(db));
  sqlite3_free(err);
  sqlite3_close(db);
  return ok;
}

// One array of folder items under the sync root, for the local rows from
// first on, named with the prefix.
cJSON *folders(put_t *put, const state_info_t *root, int64_t share, const std::string &prefix, int64_t first,
               apr_pool_t *mp) {
  // The caller owns the returned array. If one item can't be added, the partly filled array is
  // freed and null comes back, so callers must test for it. With first = 1000 and prefix "p0-",
  // the items are ids 1000 to 1499, labelled "p0-0" to "p0-499".
  cJSON *arr = cJSON_CreateArray();
  for (int i = 0; i < ITEMS; i++) {
    state_info_t li{};
    SI_SET(&li, id, first + i);
    SI_SET(&li, label, apr_psprintf(mp, "%s%d", prefix.c_str(), i));
    if (put_push_mkdir_json(put, arr, root, &li, share, mp) != 0) {
      cJSON_Delete(arr);
      return nullptr;
    }
  }
  return arr;
}

}  // namespace

int main(int, char **) {
  std::string dir = std::string(get_current_dir_name()) + "/bench-flush-" + std::to_string(getpid());
  if (system(("mkdir -p '" + dir + "/logs' '" + dir + "/sync'").c_str()) != 0) return 1;
  // The directories go into the environment before the service and the engine start. The process
  // id in the path keeps concurrent runs apart.
  setenv("ZELVO_LOG_DIR", (dir + "/logs").c_str(), 1);
  setenv("ZELVO_CONF_DIR", (dir + "/app").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  LOG_TO_STDERR = 0;

  TestService svc(bench_service_options());
  static init_t iv;
  apr_pool_t *root = nullptr, *mp = nullptr;
  if (bench_service_engine(svc, "bench-flush", &iv, &root) != 0) return 1;
  apr_pool_create(&mp, root);

  json_ptr acct = service_account(svc, "bench@example.org");
  if (!acct) return 1;
  // A private copy of the options, changed below without touching *OPT. It is static because
  // STATE, put and the tasks keep being used with its address until the end of main.
  static global_options_t opts = *OPT;
  service_account_options(acct.get(), ACCOUNT_KEYS | ACCOUNT_ROOTS, &opts);
  snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s/sync", dir.c_str());
  opts.putsendlimit = ITEMS;
  opts.numsmalluploadthreads = opts.numlargeuploadthreads = 0;
  opts.numsmalldownloadthreads = opts.numlargedownloadthreads = 0;
  const int64_t share = json_int(acct.get(), "share_id");
  STATE->defaults = &opts;

  put_t *put = nullptr;
  apr_thread_mutex_t *putmtx = nullptr, *mtx = nullptr;
  apr_thread_cond_t *cond = nullptr;
  int flag = 0;
  apr_thread_mutex_create(&putmtx, APR_THREAD_MUTEX_DEFAULT, mp);
  apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, mp);
  apr_thread_cond_create(&cond, mp);
  CURL *curl = curl_easy_init();
  if (put_create(&put, &opts, STATE, curl, putmtx, mp) != 0) return 1;
  // This call carries no array and lies outside both timings. It comes before the lookup of the
  // sync root's row, which every folder item needs as its parent.
  if (put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp) != 0) return 1;
  state_info_t rootinfo{};
  if (state_fetch_remote_info_by_id(STATE, opts.rootsyncid, &rootinfo, mp) != 0) return 1;

  // Dirty local file rows for every item of both runs, so that the flush
  // marks real rows.
  const int64_t first = 1000;
  // n counts from 0 to 9,999, giving ids 1000 to 10999. The direct run uses 1000 to 5999 and the
  // engine run 6000 to 10999, so neither meets rows the other has already handled. Each label id
  // equals its row id.
  std::string rows =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(2 * SLOTS * ITEMS - 1) +
      ") INSERT INTO labels (labelid, label) SELECT " + std::to_string(first) + " + i, 'f' || i FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(2 * SLOTS * ITEMS - 1) +
      ") INSERT INTO localpaths (id, pid, filetype, labelid, dirty) SELECT " + std::to_string(first) + " + i, 0, 1, " +
      std::to_string(first) + " + i, 1 FROM n;";
  if (!sql(STATE->dbfile, rows)) return 1;

  tasks_t *t = nullptr;
  if (tasks_create(&t, STATE, iv.stats, put, &opts, cond, mtx, &flag, mp) != 0) return 1;

  // put_process_changes alone.
  std::vector<cJSON *> direct;
  // All arrays are built before the clock starts, so the cost of making the JSON is not measured.
  // Slot 3, for example, covers ids 2500 to 2999 with the prefix "p3-".
  for (int s = 0; s < SLOTS; s++) direct.push_back(folders(put, &rootinfo, share, "p" + std::to_string(s) + "-", first + s * ITEMS, mp));
  auto t0 = std::chrono::steady_clock::now();
  for (cJSON *arr : direct) {
    int rejected = 0;
    apr_array_header_t *errors = apr_array_make(mp, 2000, sizeof(put_error_t));
    // A single rejected item ends the run, since the rate is computed as if all 5,000 had been
    // accepted.
    if (!arr || put_process_changes(put, arr, &rejected, errors, nullptr, nullptr, mp) != 0 || rejected) {
      fprintf(stderr, "put_process_changes failed\n");
      return 1;
    }
  }
  double plain = seconds(t0);
  for (cJSON *arr : direct) cJSON_Delete(arr);

  // The same through the engine's put slots and flush.
  for (int s = 0; s < SLOTS; s++) {
    tasks_putslot_t *slot = nullptr;
    cJSON *arr = folders(put, &rootinfo, share, "e" + std::to_string(s) + "-", first + (SLOTS + s) * ITEMS, mp);
    // The slot comes from the engine, but its content is put in directly. Its old array is freed
    // first, then the slot takes over arr, which must not be freed here. The counters are set by
    // hand to match: 500 items, all of them folder creations. The prefix "e" keeps the names
    // distinct from the first run's under the same root.
    if (!arr || tasks_putslot_for_item(t, &slot) != 0) return 1;
    cJSON_Delete(slot->js);
    slot->js = arr;
    slot->num = slot->nummkdir = ITEMS;
  }
  t0 = std::chrono::steady_clock::now();
  if (tasks_flush(t, mp) != 0) return 1;
  double engine = seconds(t0);
  tasks_reset(t, mp);

  const double n = SLOTS * ITEMS;
  printf("put_process_changes: %8.0f items/s (%d round trips of %d items, %.2f s)\n", n / plain, SLOTS, ITEMS, plain);
  printf("tasks_flush:         %8.0f items/s (%.2f s)\n", n / engine, engine);
  // Both runs send the same n, so the ratio of the rates reduces to plain / engine: 2.0 s against
  // 2.2 s gives 0.91.
  printf("ratio flush/plain:   %8.2f (target at least 0.9)\n", plain / engine);

  // Pending rows: 1,500 small, 100 medium and 5 large per direction, which
  // is what one pass fetches at most.
  const int pending = PENDING_SMALL + PENDING_MEDIUM + PENDING_LARGE;
  // Local ids run from 100000 to 101604, clear of the rows inserted above. Remote ids and digests
  // are shifted by a further 1,000,000, so no upload shares a digest with a download. By position,
  // rows 0 to 1499 get 1,000 bytes, 1500 to 1599 get 1,000,000 and 1600 to 1604 get 60,000,000.
  const int64_t qfirst = 100000;
  std::string q =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(pending - 1) +
      ") INSERT INTO labels (labelid, label) SELECT " + std::to_string(qfirst) + " + i, 'q' || i FROM n;"
      "CREATE TEMP TABLE sizes AS WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(pending - 1) + ") SELECT " + std::to_string(qfirst) + " + i AS id, CASE WHEN i < " +
      std::to_string(PENDING_SMALL) + " THEN 1000 WHEN i < " + std::to_string(PENDING_SMALL + PENDING_MEDIUM) +
      " THEN 1000000 ELSE 60000000 END AS size FROM n;"
      "INSERT INTO localpaths (id, pid, filetype, labelid, size, shortdigest) SELECT id, 0, 1, id, size, id FROM sizes;"
      "INSERT INTO upqueue (shortdigest, id, size) SELECT id, id, size FROM sizes;"
      "INSERT INTO remotepaths (id, pid, filetype, labelid, active, size, shortdigest) SELECT id + 1000000, " +
      std::to_string(opts.rootsyncid) + ", 1, id, 1, size, id + 1000000 FROM sizes;"
      "INSERT INTO downqueue (shortdigest, id, size) SELECT id + 1000000, id + 1000000, size FROM sizes;";
  if (!sql(STATE->dbfile, q)) return 1;
  t0 = std::chrono::steady_clock::now();
  // The bitwise or makes both refills run even if one fails, where || could skip one; rc is
  // nonzero if either failed.
  int rc = tasks_refill_download_queues(t, mp) | tasks_refill_upload_queues(t, mp);
  double cycle = seconds(t0);
  printf("refill cycle, %d pending rows per direction: %.1f ms (queued up %u+%u, down %u+%u)%s\n", pending,
         cycle * 1000, apr_queue_size(t->upload_queue_s), apr_queue_size(t->upload_queue_l),
         apr_queue_size(t->download_queue_s), apr_queue_size(t->download_queue_l), rc ? " FAILED" : "");

  // The tasks stop before the curl handle goes, because put was created on that handle and the
  // tasks use put. The service stops after both.
  tasks_stop(t);
  curl_easy_cleanup(curl);
  svc.stop();
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return 0;
}
