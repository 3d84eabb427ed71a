// The local rebuild of a whole tree: a cold full rebuild (every file hashed),
// a warm one (nothing changed) and, after one file changed, the update-only
// rebuild of its folder that a watcher-fed pass asks for. Bounds in the same
// run: a walk with readdir, fstatat and SHA-1 of every file, and the same
// walk without hashing. On a tree of 100,000 files in 1,000 folders and one
// of 10,000 files of the same shape, it prints files per second of (a) and
// (b), the ratios a/a' (target at most 1.5) and b/b' (target at most 3), the
// ratio c/b (at most 0.01 on the large tree: the rescan costs what changed)
// and the peak resident memory of (a).
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "recon/recon_rebuild.h"
#include "state/state.h"
#include "state_bench.h"

// readdir and fstatat of every entry below dir, with SHA-1 of every file's
// content when hash is set: what any scan must do.
static long bare_walk(const std::string &dir, bool hash) {
  DIR *d = opendir(dir.c_str());
  if (!d) die("opendir");
  long n = 0;
  struct stat st;
  std::vector<std::string> sub;
  static char buf[65536];
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (fstatat(dirfd(d), e->d_name, &st, 0) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      sub.push_back(dir + "/" + e->d_name);
      continue;
    }
    n++;
    if (!hash) continue;
    int fd = openat(dirfd(d), e->d_name, O_RDONLY);
    if (fd < 0) die("openat");
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) EVP_DigestUpdate(ctx, buf, static_cast<size_t>(r));
    EVP_DigestFinal_ex(ctx, md, &mdlen);
    EVP_MD_CTX_free(ctx);
    close(fd);
    benchmark::DoNotOptimize(md);
  }
  closedir(d);
  for (const std::string &s : sub) n += bare_walk(s, hash);
  return n;
}

// files files of 1-4 KiB in files/100 folders of tree.
static void make_tree(const std::string &tree, int files) {
  if (mkdir(tree.c_str(), 0755) != 0) die("mkdir");
  std::string content(4096, 'x');
  const int folders = files / 100;
  for (int f = 0; f < folders; f++) {
    char dir[64];
    snprintf(dir, sizeof dir, "/d%04d", f);
    if (mkdir((tree + dir).c_str(), 0755) != 0) die("mkdir");
    for (int k = 0; k < 100; k++) {
      char name[96];
      snprintf(name, sizeof name, "%s%s/f%03d.dat", tree.c_str(), dir, k);
      int fd = open(name, O_CREAT | O_WRONLY, 0644);
      snprintf(&content[0], 32, "%d-%d-", f, k);  // every file its own content
      const size_t len = 1024 + static_cast<size_t>((f * 100 + k) % 3073);
      if (fd < 0 || write(fd, content.data(), len) != static_cast<ssize_t>(len)) die("create");
      close(fd);
    }
  }
}

static long peak_rss_kb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct times_t {
  double a, b, c, abound, bbound;
  long rss;
};

static times_t run(const std::string &base, int files, const std::string &tmpl, apr_pool_t *mp) {
  times_t t{};
  const std::string sync = base + "/sync" + std::to_string(files), dbfile = base + "/state" + std::to_string(files) + ".db";
  if (system(("cp '" + tmpl + "' '" + dbfile + "'").c_str()) != 0) die("copy of the template");
  make_tree(sync, files);
  if (chdir(sync.c_str()) != 0) die("chdir");
  static global_options_t opts = {};
  snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", sync.c_str());
  state_t *s = nullptr;
  if (state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp) != 0) die("state_create");
  state_set_linger_open(s, 60);

  auto rebuild = [&](const char *dir, int mode) {
    apr_pool_t *p = nullptr;
    apr_pool_create(&p, mp);
    const double t0 = now_s();
    if (state_rebuild_local(s, dir, mode, STATE_REBUILD_MAXDEPTH, nullptr, p) != 0) die("state_rebuild_local");
    const double dt = now_s() - t0;
    apr_pool_destroy(p);
    return dt;
  };
  // The bounds read a tree whose pages are cached, as (a) after its own first read.
  t.abound = now_s();
  if (bare_walk(".", true) != files) die("bare walk with hashing");
  t.abound = now_s() - t.abound;
  t.a = rebuild("", STATE_REBUILD_FULL);
  t.rss = peak_rss_kb();
  t.bbound = now_s();
  if (bare_walk(".", false) != files) die("bare walk without hashing");
  t.bbound = now_s() - t.bbound;
  t.b = rebuild("", STATE_REBUILD_FULL);
  int fd = open("d0000/f050.dat", O_WRONLY | O_APPEND);
  if (fd < 0 || write(fd, "changed", 7) != 7) die("change");
  close(fd);
  t.c = rebuild("d0000", STATE_REBUILD_UPDATEONLY);
  state_close(s, mp);
  if (chdir(base.c_str()) != 0) die("chdir");
  return t;
}

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  const bench_scratch_t where = bench_scratch("local-scan", argc, argv, false);
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  char abs[PATH_MAX];
  if (!realpath(where.dir.c_str(), abs)) die("realpath");
  const std::string base = abs;
  // The scans run in the trees: the log must not land among their files.
  setenv("ZELVO_CONF_DIR", abs, 1);
  setenv("ZELVO_LOG_DIR", abs, 1);

  const times_t big = run(base, 100000, where.tmpl, mp);
  const times_t small = run(base, 10000, where.tmpl, mp);
  printf("%-44s %12.0f files/s\n", "(a) cold full rebuild, 100,000 files", 100000 / big.a);
  printf("%-44s %12.0f files/s\n", "(b) warm full rebuild, 100,000 files", 100000 / big.b);
  printf("%-44s %12.2fx (target <= 1.5)\n", "a / a' (walk with SHA-1)", big.a / big.abound);
  printf("%-44s %12.2fx (target <= 3)\n", "b / b' (walk without hashing)", big.b / big.bbound);
  printf("%-44s %12.4f (target <= 0.01)\n", "c / b (one changed file, update-only)", big.c / big.b);
  printf("%-44s %12.4f s / %.4f s (target within 2x)\n", "(c) on 10,000 files / on 100,000", small.c, big.c);
  printf("%-44s %12ld KiB\n", "peak resident memory after (a)", big.rss);
  if (system(("rm -rf '" + base + "'").c_str()) != 0) return 1;
  return 0;
}
