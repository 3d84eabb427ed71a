// zelvo-probe watch: the watcher's event thread alone on one folder, with a
// flag word of its own; after the given time its change table, one line per
// key in byte order.
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/opt_record.h"
#include "init.h"
#include "probe.h"
#include "probe_args.h"
#include "watcher_local.h"

namespace {

void probe_watch_sleep(int64_t usec) {
  if (usec > 0) std::this_thread::sleep_for(std::chrono::microseconds(usec));
}

// watch DIR SECONDS [--overflow-at=S] [--watch-limit=N]: --overflow-at
// injects a lost event queue S seconds after the watches are set;
// --watch-limit refuses watches beyond N, as the user's limit would.
int probe_watch(int argc, const char *const *argv, apr_pool_t *mp) {
  int64_t total = 0, overflow_at = -1;
  int limit = -1;
  if (argc < 2 || probe_arg_seconds(argv[1], &total) != 0) return probe_usage("watch");
  for (int i = 2; i < argc; i++) {
    if (strncmp(argv[i], "--overflow-at=", 14) == 0) {
      if (probe_arg_seconds(argv[i] + 14, &overflow_at) != 0) return 2;
    } else if (strncmp(argv[i], "--watch-limit=", 14) == 0) {
      if (probe_arg_int(argv[i] + 14, &limit) != 0 || limit < 0) return 2;
    } else {
      return probe_usage("watch");
    }
  }
  if (probe_engine_start() != 0) return 1;
  PLATFORM_INOTIFY_TEST_WATCH_LIMIT = limit;

  apr_thread_mutex_t *mtx = nullptr;
  apr_thread_cond_t *cond = nullptr;
  int flag = 0;
  watcher_t w;
  platform_inotify_t *stream = nullptr;
  const char *roots[] = {argv[0], nullptr};
  if (apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, mp) != APR_SUCCESS ||
      apr_thread_cond_create(&cond, mp) != APR_SUCCESS ||
      watcher_init(&w, roots, STATE, OPT, cond, mtx, &flag, mp) != 0 || watcher_local_open(&w, &stream, mp) != 0) {
    fprintf(stderr, "cannot watch '%s'\n", argv[0]);
    return 1;
  }
  int rc = 0;
  std::thread reader([&] { rc = platform_inotify_run(stream); });
  if (overflow_at >= 0 && overflow_at < total) {
    probe_watch_sleep(overflow_at);
    platform_inotify_inject_overflow(stream);
    probe_watch_sleep(total - overflow_at);
  } else {
    probe_watch_sleep(total);
  }
  platform_inotify_stop(stream);
  reader.join();

  apr_table_t *changes = nullptr;
  if (rc != 0 || watcher_flush(&w, &changes, mp) != 0) {
    fprintf(stderr, "the event thread failed\n");
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> rows;
  const apr_array_header_t *arr = apr_table_elts(changes);
  const auto *e = reinterpret_cast<const apr_table_entry_t *>(arr->elts);
  for (int i = 0; i < arr->nelts; i++) rows.emplace_back(e[i].key, e[i].val);
  std::sort(rows.begin(), rows.end());
  for (const auto &r : rows) printf("change '%s' %s\n", r.first.c_str(), r.second.c_str());
  return 0;
}
PROBE_COMMAND("watch", "DIR SECONDS [--overflow-at=S] [--watch-limit=N]", probe_watch);

}  // namespace
