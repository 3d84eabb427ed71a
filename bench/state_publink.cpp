// The public-link lookup of the tray program while another process holds
// the state lock file: 200 lookups at linger -1 (open, read, close each
// time, as the tray program does) with a child process holding state.db.lock
// throughout. Prints the median and the slowest answer; both should stay
// well under 100 ms. Works in a temporary directory under the working
// directory; the template is Resources/state.db beside the build's bin/ or
// the first argument.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "state/state.h"
#include "state_bench.h"

static const int LOOKUPS = 200;

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  const bench_scratch_t where = bench_scratch("state-publink", argc, argv, true);
  const std::string &dir = where.dir, &dbfile = where.dbfile;
  const std::string lockfile = dbfile + ".lock";

  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  global_options_t opts = {};
  state_t *s = nullptr;
  if (state_create(&s, dbfile.c_str(), lockfile.c_str(), &opts, mp) != 0) die("state_create");
  state_info_t link = {};
  SI_SET(&link, id, 0);  // remote row 0 is always in the view
  SI_SET(&link, cachekey, "ck");
  SI_SET(&link, password, "pw");
  SI_SET(&link, linkfeatures, 0);
  if (state_mark_publink(s, &link, mp) != 0) die("state_mark_publink");
  state_set_linger_open(s, -1);

  int held[2], release[2];
  if (pipe(held) != 0 || pipe(release) != 0) die("pipe");
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    close(release[1]);
    char c = 0;
    int fd = open(lockfile.c_str(), O_RDWR);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    if (write(held[1], &c, 1) != 1) _exit(1);
    if (read(release[0], &c, 1) < 0) _exit(1);
    _exit(0);
  }
  close(release[0]);
  char c = 0;
  if (read(held[0], &c, 1) != 1) die("lock holder");

  std::vector<double> ms;
  for (int k = 0; k < LOOKUPS; k++) {
    state_info_t pli = {};
    auto t0 = std::chrono::steady_clock::now();
    if (state_fetch_publink_by_id_no_proclock(s, &pli, 0, mp) != 0) die("lookup");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(pli.linkfeatures);
  }
  close(release[1]);
  waitpid(child, nullptr, 0);
  std::sort(ms.begin(), ms.end());
  printf("%-52s %10.2f ms\n", "public-link lookup beside a held lock, median", ms[ms.size() / 2]);
  printf("%-52s %10.2f ms\n", "public-link lookup beside a held lock, slowest", ms.back());

  state_close(s, mp);
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return ms.back() < 100.0 ? 0 : 1;
}
