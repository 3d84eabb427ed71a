// Moving the sync folder across file systems: guiutil_change_syncfolder of a
// tree of 20,000 files (1 to 64 KiB, in 200 folders) from the working
// directory's file system to a tmpfs (/dev/shm), against the bound of
// `cp -a` of the same tree into the same tmpfs in the same run. Prints both
// times, their ratio (target at most 1.2: reading the copy's progress lines
// must not slow it) and the number of progress callbacks.
//
//   bench_move_copy [--files=N] [--target=DIR]   (DIR must be on another file
//                                                  system; default /dev/shm)
// HOME and XDG_CONFIG_HOME point into the bench's own directory, and a
// stand-in `gio` comes first on PATH, so no session file is touched.
#include <apr_general.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

#include "base/log.h"
#include "facade/guiutil.h"
#include "init.h"

extern char **environ;

static double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static int sh(const std::string &cmd) { return system(cmd.c_str()) == 0 ? 0 : 1; }

struct counts_t {
  long lines = 0;
  long busy = 0;
};

static int count_progress(void *data, double, const char *msg) {
  auto *c = static_cast<counts_t *>(data);
  (strcmp(msg, "busy") == 0 ? c->busy : c->lines)++;
  return 0;
}

int main(int argc, char **argv) {
  int nfiles = 20000;
  std::string target = "/dev/shm";
  for (int i = 1; i < argc; i++) {
    if (!strncmp(argv[i], "--files=", 8)) nfiles = atoi(argv[i] + 8);
    if (!strncmp(argv[i], "--target=", 9)) target = argv[i] + 9;
  }
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return 1;
  const std::string base = std::string(cwd) + "/bench-move", sync = base + "/Zelvo";
  const std::string dest = target + "/bench-move-" + std::to_string(getpid());
  if (sh("rm -rf '" + base + "' && mkdir -p '" + sync + "' '" + base + "/conf' '" + base + "/logs' '" + base +
         "/bin' '" + base + "/config' '" + base + "/Desktop' '" + dest + "'") != 0)
    return 1;
  if (sh("printf '#!/bin/sh\\nexit 0\\n' > '" + base + "/bin/gio' && chmod 755 '" + base + "/bin/gio'") != 0) return 1;
  setenv("HOME", base.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  setenv("PATH", (base + "/bin:" + getenv("PATH")).c_str(), 1);
  setenv("ZELVO_CONF_DIR", (base + "/conf").c_str(), 1);
  setenv("ZELVO_LOG_DIR", (base + "/logs").c_str(), 1);

  // The tree: 200 folders, sizes from a fixed mix, random bytes.
  std::mt19937_64 rng(3);
  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  for (int d = 0; d < 200; d++)
    if (sh("mkdir -p '" + sync + "/d" + std::to_string(d) + "'") != 0) return 1;
  for (int i = 0; i < nfiles; i++) {
    size_t n = 1024 + rng() % (63 * 1024 + 1);
    for (size_t k = 0; k < n; k += 8) {
      uint64_t w = rng();
      memcpy(&buf[k], &w, n - k < 8 ? n - k : 8);
    }
    std::string f = sync + "/d" + std::to_string(i % 200) + "/f" + std::to_string(i) + ".bin";
    FILE *fp = fopen(f.c_str(), "wb");
    if (!fp || fwrite(buf.data(), 1, n, fp) != n) return 1;
    fclose(fp);
    total += static_cast<int64_t>(n);
  }

  apr_initialize();
  static const char *pargv[] = {"bench_move_copy", nullptr};
  static init_t iv;
  apr_pool_t *root = nullptr;
  if (init(1, pargv, const_cast<const char *const *>(environ), 0, nullptr, &iv, &root) != 0) return 1;
  VERBOSE = 0;
  if (guiutil_set_pref("sharedfolder", sync.c_str()) != 0) return 1;

  // The bound first, so that both runs read a warm page cache.
  double t0 = now_s();
  if (sh("cp -a '" + sync + "/.' '" + dest + "/bound'") != 0) return 1;
  double cp_time = now_s() - t0;
  if (sh("rm -rf '" + dest + "/bound'") != 0) return 1;

  counts_t counts;
  char err[1024] = "";
  t0 = now_s();
  int rc = guiutil_change_syncfolder(dest.c_str(), 0, err, sizeof err, count_progress, &counts, nullptr, nullptr);
  double move_time = now_s() - t0;
  if (rc != 0) {
    fprintf(stderr, "move failed: %s\n", err);
    sh("rm -rf '" + dest + "'");
    return 1;
  }

  printf("tree: %d files, %.1f MB, 200 folders\n", nfiles, static_cast<double>(total) / 1e6);
  printf("cp -a bound:          %8.2f s\n", cp_time);
  printf("change_syncfolder:    %8.2f s\n", move_time);
  printf("ratio:                %8.3f  (target at most 1.2)\n", move_time / cp_time);
  printf("progress callbacks:   %8ld lines, %ld busy\n", counts.lines, counts.busy);
  return sh("rm -rf '" + dest + "' '" + base + "'");
}
