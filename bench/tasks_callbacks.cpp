// The transfer threads' progress callback against its minimal work (a clock
// read and an atomic add), with no speed limit and with a limit that is not
// reached; and the resident memory of a freshly created engine.
#include <apr_general.h>
#include <apr_pools.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tasks/tasks.h"

static long bench_rss_kib(void) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
  if (f) fclose(f);
  return kib;
}

static uint32_t BENCH_BYTES = 0;

template <class F>
static double bench_ns(F f, long n) {
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; i++) f(i);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

int main(int argc, const char *const *argv) {
  apr_app_initialize(&argc, &argv, nullptr);
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  char dir[] = "bench-tasks-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string conf = std::string(getcwd(nullptr, 0)) + "/" + dir;
  setenv("ZELVO_CONF_DIR", conf.c_str(), 1);

  static global_options_t opts{};
  opts.largeuploadfilesize = 5000000;
  // The engine's cache lives in the sync folder.
  std::string sync = conf + "/sync";
  if (mkdir(sync.c_str(), 0700) != 0) return 1;
  snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", sync.c_str());
  OPT = &opts;
  apr_thread_mutex_t *mtx = nullptr;
  apr_thread_cond_t *cond = nullptr;
  int flag = 0;
  apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, mp);
  apr_thread_cond_create(&cond, mp);
  long before = bench_rss_kib();
  tasks_t *t = nullptr;
  if (tasks_create(&t, nullptr, nullptr, nullptr, &opts, cond, mtx, &flag, mp) != 0) return 1;
  long after = bench_rss_kib();

  tasks_thread_param p{};
  p.tasks = t;
  p.status = t->status;
  p.defaults = &opts;
  p.bytes = &BENCH_BYTES;
  p.slot = 0;
  const long n = 5000000;
  double base = bench_ns(
      [](long i) {
        (void)i;
        apr_time_t now = apr_time_now();
        __atomic_add_fetch(&BENCH_BYTES, static_cast<uint32_t>(now & 0xff) | 2, __ATOMIC_RELAXED);
      },
      n);
  opts.uploadspeedkbps = 0;
  double nolimit = bench_ns([&](long i) { tasks_upload_prog(&p, 1e6, 10, 1e12, 1000.0 * i); }, n);
  opts.uploadspeedkbps = 1000000;
  double limit = bench_ns([&](long i) { tasks_upload_prog(&p, 1e6, 10, 1e12, 1000.0 * i); }, n);

  // The entry of upload slot 1 in a block mapped at a page boundary (as the
  // shared file is): its 8-byte stamp straddles a cache line. A locked
  // exchange there takes a bus lock (which a kernel may trap); the stamp's
  // aligned halves do not.
  tasks_status_t *paged = static_cast<tasks_status_t *>(aligned_alloc(4096, (sizeof(tasks_status_t) + 4095) / 4096 * 4096));
  if (!paged) return 1;
  memset(paged, 0, sizeof *paged);
  int64_t *straddling = &paged->uploads[1].stamp;
  const long m = 200000;
  double locked = bench_ns([&](long i) { __atomic_exchange_n(straddling, i, __ATOMIC_ACQ_REL); }, m);
  double halves = bench_ns([&](long i) { tasks_stamp_store(straddling, 0); tasks_stamp_store(straddling, i); }, m);
  p.status = paged;
  p.slot = 1;
  opts.uploadspeedkbps = 0;
  double slot1 = bench_ns([&](long i) { tasks_upload_prog(&p, 1e6, 10, 1e12, 1000.0 * i); }, n);
  free(paged);

  printf("minimal work:         %6.1f ns/call\n", base);
  printf("callback, no limit:   %6.1f ns/call  ratio %.2f (target <= 3)\n", nolimit, nolimit / base);
  printf("callback, with limit: %6.1f ns/call  ratio %.2f (target <= 3)\n", limit, limit / base);
  printf("callback, slot 1 (its stamp across a cache line): %6.1f ns/call  ratio %.2f\n", slot1, slot1 / base);
  printf("stamp across a cache line: locked exchange %.1f ns, halves (clear + store) %.1f ns\n", locked, halves);
  printf("fresh engine: %ld KiB resident (%ld before creating it)\n", after - before, before);
  tasks_stop(t);
  std::string rm = "rm -rf '" + conf + "'";
  if (system(rm.c_str()) != 0) return 1;
  return 0;
}
