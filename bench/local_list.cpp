// The listing of one folder of 100,000 files with state_fetch_filesys_kids
// against its bound, readdir and fstatat over the same folder, in
// alternating rounds. Prints entries per second of both and their ratio
// (target at most 2): the name checks, the label id and the record must stay
// cheap next to the system calls.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "recon/recon_listing.h"
#include "state/state.h"
#include "state_bench.h"

static const int FILES = 100000;
static const int ROUNDS = 5;

// readdir and fstatat of every entry: what any listing must do.
static int bare_listing(const char *dir) {
  DIR *d = opendir(dir);
  if (!d) die("opendir");
  int n = 0;
  struct stat st;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (fstatat(dirfd(d), e->d_name, &st, 0) == 0) n++;
  }
  closedir(d);
  return n;
}

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  const bench_scratch_t where = bench_scratch("local-list", argc, argv, true);
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);

  char abs[PATH_MAX];
  if (!realpath(where.dir.c_str(), abs)) die("realpath");
  const std::string dir = abs, dbfile = dir + "/state.db", sync = dir + "/sync";
  if (mkdir(sync.c_str(), 0755) != 0) die("mkdir");
  if (chdir(sync.c_str()) != 0) die("chdir");
  mkdir("folder", 0755);
  char name[64];
  for (int k = 0; k < FILES; k++) {
    snprintf(name, sizeof name, "folder/IMG_%06d.jpg", k);
    int fd = open(name, O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || write(fd, "x", 1) != 1) die("create");
    close(fd);
  }

  global_options_t opts = {};
  snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", sync.c_str());
  // The fixed patterns every process has.
  static const char PATTERNS[] = "._*\0*READONLY-CONFLICT*\0Zelvo.Cache\0..namedfork\0";
  memcpy(opts.excludepatterns, PATTERNS, sizeof PATTERNS);
  state_t *s = nullptr;
  if (state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp) != 0) die("state_create");

  double best_engine = 0, best_bare = 0;
  for (int round = 0; round < ROUNDS; round++) {
    apr_pool_t *rp = nullptr;
    apr_pool_create(&rp, mp);
    apr_array_header_t *kids = apr_array_make(rp, FILES, sizeof(state_info_t *));
    double t0 = now_s();
    if (state_fetch_filesys_kids(s, "folder", kids, nullptr, nullptr, rp) != 0 || kids->nelts != FILES)
      die("state_fetch_filesys_kids");
    double t1 = now_s();
    if (bare_listing("folder") != FILES) die("bare listing");
    double t2 = now_s();
    benchmark::DoNotOptimize(kids);
    if (FILES / (t1 - t0) > best_engine) best_engine = FILES / (t1 - t0);
    if (FILES / (t2 - t1) > best_bare) best_bare = FILES / (t2 - t1);
    apr_pool_destroy(rp);
  }
  printf("%-44s %12.0f entries/s\n", "state_fetch_filesys_kids", best_engine);
  printf("%-44s %12.0f entries/s\n", "readdir + fstatat", best_bare);
  printf("%-44s %12.2fx (target <= 2)\n", "ratio (bare / engine)", best_bare / best_engine);
  state_close(s, mp);
  if (chdir("/") != 0 || system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return 0;
}
