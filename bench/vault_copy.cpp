// The copy to vault of a tree of 5,000 small files in 500 folders against
// the service emulator, with the steps of `zelvo-probe vault-mirror`: the
// estimate, the folder chain, the folder mirror, the file mirror, then the
// queue sent until it is empty. Its floor, in the same run and against the
// same emulator: the same files uploaded with upload_send_batch in batches
// of 51 (into the sync root, as a sync would), each batch's items sent at
// once with one round trip, and the 500 folders made with one round trip.
// Printed: both total times, the requests of each command for each, and the
// ratio of the copy to the floor (target at most 1.5: the walks, lookups and
// queue files should cost little next to the transfers).
//
//   bench_vault_copy [--files=N] [--dirs=N]   (default 5000 and 500; the trees
//                                              are written in the working
//                                              directory and removed afterwards)
#include <apr_general.h>
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/util_digest.h"
#include "config/util_cfgdir.h"
#include "init.h"
#include "put/put.h"
#include "put/put_round.h"
#include "put/vault.h"
#include "state/state_local.h"
#include "state/state_remote.h"
#include "service_bench.h"
#include "transfer/upload.h"
#include "transfer/upload_batch.h"

static double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Requests per command since the log sequence number since.
static std::map<std::string, int> requests(const TestService &svc, int64_t since) {
  std::map<std::string, int> out;
  std::string body;
  svc.admin("GET", "/_admin/log?since=" + std::to_string(since), "", &body);
  cJSON *js = cJSON_Parse(body.c_str());
  const cJSON *line = nullptr;
  cJSON_ArrayForEach(line, cJSON_GetObjectItemCaseSensitive(js, "lines")) out[json_str(line, "command")]++;
  cJSON_Delete(js);
  return out;
}

static int64_t last_seq(const TestService &svc) {
  std::string body;
  svc.admin("GET", "/_admin/log?since=0", "", &body);
  cJSON *js = cJSON_Parse(body.c_str());
  int64_t seq = 0;
  const cJSON *line = nullptr;
  cJSON_ArrayForEach(line, cJSON_GetObjectItemCaseSensitive(js, "lines")) {
    const cJSON *s = cJSON_GetObjectItemCaseSensitive(line, "seq");
    if (cJSON_IsNumber(s)) seq = static_cast<int64_t>(s->valuedouble);
  }
  cJSON_Delete(js);
  return seq;
}

static void print_requests(const char *what, const std::map<std::string, int> &r) {
  printf("%s requests:", what);
  for (const auto &[cmd, n] : r) printf(" %s=%d", cmd.c_str(), n);
  printf("\n");
}

// The tree: dirs folders of files/dirs files each, two levels deep.
static int make_tree(const std::string &root, int files, int dirs, unsigned seed, std::vector<std::string> *paths,
                     std::vector<std::string> *folders) {
  std::mt19937_64 rng(seed);
  for (int d = 0; d < dirs; d++) {
    std::string dir = root + "/g" + std::to_string(d / 50) + "/d" + std::to_string(d);
    if (system(("mkdir -p '" + dir + "'").c_str())) return 1;
    folders->push_back(dir);
    for (int f = 0; f < files / dirs; f++) {
      std::string path = dir + "/f" + std::to_string(f) + ".txt";
      std::string data(200 + rng() % 2000, '\0');
      for (auto &c : data) c = static_cast<char>(rng());
      FILE *fp = fopen(path.c_str(), "wb");
      if (!fp) return 1;
      fwrite(data.data(), 1, data.size(), fp);
      fclose(fp);
      paths->push_back(path);
    }
  }
  return 0;
}

int main(int argc, char **argv) {
  int files = 5000, dirs = 500;
  for (int i = 1; i < argc; i++) {
    if (!strncmp(argv[i], "--files=", 8)) files = atoi(argv[i] + 8);
    if (!strncmp(argv[i], "--dirs=", 7)) dirs = atoi(argv[i] + 7);
  }
  if (dirs <= 0 || files < dirs) return 2;
  apr_initialize();
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return 1;
  std::string base = std::string(cwd) + "/bench-vault";
  std::string sync = base + "/sync", src = base + "/src", floor = base + "/floor";
  if (system(("rm -rf '" + base + "' && mkdir -p '" + sync + "' '" + src + "' '" + floor + "' '" + base +
              "/conf' '" + base + "/logs'")
                 .c_str()))
    return 1;
  setenv("ZELVO_CONF_DIR", (base + "/conf").c_str(), 1);
  setenv("ZELVO_LOG_DIR", (base + "/logs").c_str(), 1);

  TestService svc(bench_service_options());
  static init_t iv;
  apr_pool_t *root = nullptr, *mp = nullptr;
  if (bench_service_engine(svc, "bench_vault_copy", &iv, &root) != 0) return 1;
  if (!bench_service_account(svc, ACCOUNT_KEYS | ACCOUNT_ROOTS, sync)) return 1;
  apr_pool_create(&mp, root);
  put_t *put = iv.put;
  // As the sync worker keeps it: the connection lingers between operations.
  state_set_linger_open(STATE, 60);
  if (put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp) != 0) return 1;

  std::vector<std::string> srcfiles, srcdirs, floorfiles, floordirs;
  if (make_tree(src, files, dirs, 1, &srcfiles, &srcdirs) != 0 || make_tree(floor, files, dirs, 2, &floorfiles,
                                                                            &floordirs) != 0)
    return 1;

  // The floor: folders in one round trip, then batches of 51 with their items.
  CURL *fcurl = curl_easy_init();
  upload_t *fu = nullptr;
  upload_create(&fu, OPT, STATE, fcurl, nullptr, root);
  state_info_t rootrow;
  state_fetch_remote_info_by_id(STATE, OPT->rootsyncid, &rootrow, root);
  int64_t seq = last_seq(svc);
  double t0 = now_s();
  {
    // The two levels of folders: the groups, then the folders below them.
    std::map<std::string, int64_t> ids;
    for (int level = 0; level < 2; level++) {
      cJSON *arr = cJSON_CreateArray();
      std::vector<std::string> names;
      for (const auto &d : floordirs) {
        std::string rel = d.substr(floor.size() + 1), g = rel.substr(0, rel.find('/'));
        std::string name = level == 0 ? g : rel.substr(rel.find('/') + 1);
        if (level == 0 && ids.count(g)) continue;
        state_info_t li{}, parent = rootrow;
        if (level == 1) state_fetch_remote_info_by_id(STATE, ids[g], &parent, mp);
        SI_SET(&li, id, 0);
        SI_SET(&li, label, apr_pstrdup(mp, name.c_str()));
        put_push_mkdir_json(put, arr, &parent, &li, 0, mp);
        if (level == 0) ids[g] = 0;
      }
      if (put_send_changes_until_accepted(put, arr, nullptr, nullptr, mp) != 0) return 1;
      cJSON_Delete(arr);
      for (auto &[g, id] : ids) {
        state_info_t r{};
        int exists = 0;
        state_fetch_remote_info_by_pid_and_label(STATE, rootrow.id, g.c_str(), &r, &exists, mp);
        id = r.id;
      }
    }
    for (size_t at = 0; at < floorfiles.size(); at += 51) {
      apr_pool_t *bp = nullptr;
      apr_pool_create(&bp, mp);
      int n = static_cast<int>(std::min<size_t>(51, floorfiles.size() - at));
      std::vector<put_file_t> recs(static_cast<size_t>(n));
      std::vector<state_info_t> rows(static_cast<size_t>(n)), parents(static_cast<size_t>(n));
      for (int i = 0; i < n; i++) {
        const std::string &f = floorfiles[at + static_cast<size_t>(i)];
        apr_finfo_t finfo;
        const char *digest = nullptr;
        apr_stat(&finfo, f.c_str(), APR_FINFO_NORM, bp);
        util_file_digest(&digest, f.c_str(), bp);
        state_info_t &r = rows[static_cast<size_t>(i)];
        memset(&r, 0, sizeof r);
        SI_SET(&r, id, static_cast<int64_t>(at) + i + 1);
        SI_SET(&r, fullpath, apr_pstrdup(bp, f.c_str()));
        SI_SET(&r, label, apr_pstrdup(bp, f.substr(f.rfind('/') + 1).c_str()));
        SI_SET(&r, digest, digest);
        SI_SET(&r, shortdigest, util_to_shortdigest(digest));
        SI_SET(&r, filetype, int32_t{1});
        state_info_set_identity(&r, &finfo);
        // its folder, looked up as a sync would know it
        std::string rel = f.substr(floor.size() + 1);
        std::string g = rel.substr(0, rel.find('/')), d = rel.substr(rel.find('/') + 1);
        d = d.substr(0, d.find('/'));
        int exists = 0;
        state_fetch_remote_info_by_pid_and_label(STATE, ids[g], d.c_str(), &parents[static_cast<size_t>(i)], &exists,
                                                 bp);
      }
      if (upload_send_batch(fu, recs.data(), rows.data(), n, nullptr, nullptr, bp) != 0) return 1;
      cJSON *arr = cJSON_CreateArray();
      for (int i = 0; i < n; i++)
        put_push_file_json(put, arr, &recs[static_cast<size_t>(i)], &parents[static_cast<size_t>(i)],
                           &rows[static_cast<size_t>(i)], bp);
      if (put_send_changes_until_accepted(put, arr, nullptr, nullptr, bp) != 0) return 1;
      cJSON_Delete(arr);
      apr_pool_destroy(bp);
    }
  }
  double floor_s = now_s() - t0;
  auto floor_req = requests(svc, seq);

  // The copy, with the probe's steps.
  CURL *vcurl = curl_easy_init();
  upload_t *vu = nullptr;
  vault_t *v = nullptr;
  upload_create(&vu, OPT, STATE, vcurl, nullptr, root);
  upload_set_tovault(vu, 1);
  vault_create(&v, OPT, STATE, SHM_STATUS, put, vu, root);
  seq = last_seq(svc);
  t0 = now_s();
  int64_t totb = 0, totf = 0, doneb = 0, donef = 0;
  if (vault_estimate_work(v, &totb, &totf, &doneb, &donef, src.c_str(), mp) != 0) return 1;
  vault_counters_set(v, totf, totb, totf - donef, totb - doneb);
  if (vault_mkdir(v, src.c_str(), nullptr, mp) != 0 || vault_mirror_dirs(v, src.c_str(), mp) != 0 ||
      vault_mirror_files(v, src.c_str(), mp) != 0)
    return 1;
  for (;;) {
    int32_t queued = 0;
    if (vault_count_queued(v, "*.put", &queued, mp) != 0) return 1;
    if (queued == 0) break;
    if (vault_process_queued_puts(v, mp) != 0) return 1;
  }
  double copy_s = now_s() - t0;
  auto copy_req = requests(svc, seq);

  printf("files=%d dirs=%d\n", files, dirs);
  printf("copy: %.3f s\nfloor: %.3f s\n", copy_s, floor_s);
  print_requests("copy", copy_req);
  print_requests("floor", floor_req);
  printf("ratio copy/floor: %.2f (target at most 1.5)\n", copy_s / floor_s);
  system(("rm -rf '" + base + "'").c_str());
  return 0;
}
