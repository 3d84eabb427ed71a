// The saving of upload records after a batch upload: upload_save_putctx over
// batches of 90 records (the task engine's small-file batches), as the upload
// threads call it, into a cache folder under the working directory.
//
//   bench_upload_records [--files=N] [--batch=N]   (default 9,000 files, 90 a batch)
//
// It prints records per second by the wall clock and the CPU time per record.
// The flushes per record are counted from outside, by the system calls:
//   strace -f -c -e trace=fsync,fdatasync,syncfs build/bench/bench_upload_records
#include <apr_general.h>
#include <apr_strings.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/util_file.h"
#include "state_bench.h"
#include "transfer/upload.h"

static double process_cpu_s() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

int main(int argc, char **argv) {
  int files = 9000, batch = 90;
  for (int i = 1; i < argc; i++) {
    if (!strncmp(argv[i], "--files=", 8)) files = atoi(argv[i] + 8);
    if (!strncmp(argv[i], "--batch=", 8)) batch = atoi(argv[i] + 8);
  }
  if (files < 1 || batch < 1) die("arguments");
  apr_initialize();
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  char dir[] = "bench-records-XXXXXX";
  if (!mkdtemp(dir)) die("mkdtemp");
  std::string sync = std::string(getcwd(nullptr, 0)) + "/" + dir;
  global_options_t *g = static_cast<global_options_t *>(apr_pcalloc(mp, sizeof(global_options_t)));
  snprintf(g->sharedfolder, sizeof g->sharedfolder, "%s", sync.c_str());
  upload_t *u = nullptr;
  if (upload_create(&u, g, nullptr, nullptr, nullptr, mp) != 0) die("upload_create");
  put_file_t *p = static_cast<put_file_t *>(apr_pcalloc(mp, sizeof(put_file_t) * static_cast<size_t>(batch)));
  state_info_t *l = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t) * static_cast<size_t>(batch)));
  double t0 = now_s(), c0 = process_cpu_s();
  int done = 0;
  for (int64_t next = 1; done < files;) {
    apr_pool_t *sub = nullptr;
    apr_pool_create(&sub, mp);
    int n = files - done < batch ? files - done : batch;
    for (int i = 0; i < n; i++, next++) {
      memset(&p[i], 0, sizeof p[i]);
      memset(&l[i], 0, sizeof l[i]);
      p[i].type = PUT_FILE_TYPE_WHOLE;
      p[i].data.whole.id = next;
      snprintf(p[i].data.whole.file.digest, sizeof p[i].data.whole.file.digest, "%040lld",
               static_cast<long long>(next));
      SI_SET(&l[i], id, next);
      SI_SET(&l[i], shortdigest, next);
    }
    if (upload_save_putctx(u, p, l, n, sub) != 0) die("upload_save_putctx");
    done += n;
    apr_pool_destroy(sub);
  }
  double wall = now_s() - t0, cpu = process_cpu_s() - c0;
  printf("%d records in batches of %d: %.0f records/s, %.1f us CPU per record (%.3f s wall, %.3f s CPU)\n", files,
         batch, files / wall, cpu / files * 1e6, wall, cpu);
  std::string rm = "rm -rf '" + sync + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", sync.c_str());
  apr_terminate();
  return 0;
}
