// The in-use check and the removal of a large folder.
// 1. One in-use check over the machine's processes (tasks_file_inuse: a scan
//    of /proc) against its bound, `fuser FILE` on the same file, in
//    alternating rounds; prints the median milliseconds of both and their
//    ratio (target at most 1.5).
// 2. The remote deletion of a backed-up folder of 10,000 files through
//    tasks_graft_remote: seconds, files per second, and the number of /proc
//    snapshots it took (must be 1: one snapshot serves every check of a graft).
#include <apr_general.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/util.h"
#include "openfiles.h"
#include "recon/recon_todo.h"
#include "state/state.h"
#include "state_bench.h"
#include "tasks/tasks.h"

static const int ROUNDS = 15;
static const int FILES = 10000;

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

static void exec_sql_file(const std::string &dbfile, const std::string &sqlfile) {
  std::string cmd = "sqlite3 '" + dbfile + "' < '" + sqlfile + "'";
  if (system(cmd.c_str()) != 0) die("sqlite3");
}

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  const bench_scratch_t where = bench_scratch("inuse", argc, argv, true);
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  char abs[PATH_MAX];
  if (!realpath(where.dir.c_str(), abs)) die("realpath");
  const std::string dir = abs, sync = dir + "/sync";
  if (mkdir(sync.c_str(), 0755) != 0) die("mkdir");

  global_options_t opts{};
  snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", sync.c_str());
  OPT = &opts;
  state_t *s = nullptr;
  const std::string dbfile = dir + "/state.db";
  if (state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp) != 0) die("state_create");
  state_set_linger_open(s, 60);
  apr_thread_mutex_t *mtx = nullptr;
  apr_thread_cond_t *cond = nullptr;
  int flag = 0;
  apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, mp);
  apr_thread_cond_create(&cond, mp);
  tasks_t *t = nullptr;
  if (tasks_create(&t, s, nullptr, nullptr, &opts, cond, mtx, &flag, mp) != 0) die("tasks_create");
  if (chdir(sync.c_str()) != 0) die("chdir");

  // ---- 1: one check against fuser ----
  const std::string probe = sync + "/probe.txt";
  {
    int fd = open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) die("create");
    close(fd);
  }
  std::vector<double> ours, bound;
  const std::string fuser = "fuser -s '" + probe + "' 2>/dev/null";
  for (int r = 0; r < ROUNDS; r++) {
    double t0 = now_s();
    if (tasks_file_inuse(t, probe.c_str(), mp) == 2) die("tasks_file_inuse");
    ours.push_back(now_s() - t0);
    t0 = now_s();
    if (system(fuser.c_str()) == -1) die("fuser");
    bound.push_back(now_s() - t0);
  }
  double a = median(ours) * 1000, b = median(bound) * 1000;
  printf("in-use check: %.2f ms, fuser: %.2f ms, ratio %.2f (target at most 1.5)\n", a, b, a / b);
  fflush(stdout);

  // ---- 2: a backed-up folder of 10,000 files deleted remotely ----
  // Distinct contents, each held by the service (a blob with a known share key).
  if (mkdir("big", 0755) != 0) die("mkdir big");
  const std::string sqlfile = dir + "/blobs.sql";
  FILE *sql = fopen(sqlfile.c_str(), "w");
  if (!sql) die("sql file");
  fprintf(sql, "BEGIN;\nINSERT INTO sharekeys (shareid, shareseq, sharekey) VALUES (7, 1, 'k');\n");
  char name[64], content[64];
  for (int k = 0; k < FILES; k++) {
    snprintf(name, sizeof name, "big/f%05d", k);
    int n = snprintf(content, sizeof content, "content of file %05d", k);
    int fd = open(name, O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || write(fd, content, static_cast<size_t>(n)) != n) die("create");
    close(fd);
    const char *hex = nullptr;
    if (util_digest(&hex, content, static_cast<size_t>(n), mp) != 0) die("digest");
    fprintf(sql,
            "INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending, blobsize) "
            "VALUES (%d, 'ck', '1:k', '%s', 0, 7, 1, 0, %d);\n",
            1000 + k, hex, n);
  }
  fprintf(sql, "COMMIT;\n");
  fclose(sql);
  exec_sql_file(dbfile, sqlfile);
  state_info_t ri{}, li{}, lp{};
  SI_SET(&ri, id, static_cast<int64_t>(42));
  SI_SET(&ri, filetype, static_cast<int32_t>(SI_FILETYPE_NOTPRESENT));
  SI_SET(&li, id, static_cast<int64_t>(7));
  SI_SET(&li, filetype, static_cast<int32_t>(SI_FILETYPE_DIR));
  SI_SET(&lp, id, static_cast<int64_t>(0));
  apr_array_header_t *todo = apr_array_make(mp, STATE_TODO_ROOM, sizeof(state_postprocess_t));
  uint64_t scans = PLATFORM_OPENFILES_SCANS;
  double t0 = now_s();
  int rc = tasks_graft_remote(t, &ri, &li, &lp, "big", todo, mp);
  double secs = now_s() - t0;
  struct stat st;
  printf("remote deletion of %d files: result %d, %.2f s, %.0f files/s, /proc snapshots %llu (must be 1), "
         "folder %s\n",
         FILES, rc, secs, FILES / secs, static_cast<unsigned long long>(PLATFORM_OPENFILES_SCANS - scans),
         stat("big", &st) == 0 ? "still there" : "removed");

  std::map<int, int> codes;
  for (int k = 0; k < todo->nelts; k++) codes[APR_ARRAY_IDX(todo, k, state_postprocess_t).action]++;
  printf("entries:");
  for (const auto &c : codes) printf(" %d x%d", c.first, c.second);
  printf("\n");
  tasks_stop(t);
  if (chdir(dir.c_str()) == 0 && chdir("..") == 0 && system(("rm -rf '" + dir + "'").c_str()) != 0)
    fprintf(stderr, "could not remove %s\n", dir.c_str());
  return 0;
}
