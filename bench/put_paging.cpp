// What the client adds to paging in a large account: an account of 100,000
// items (20,000 folders, 80,000 files) made at the service emulator through
// raw change items, then (b) a fresh client's put_process_changes paging all
// of it into state.db, and (a) the curl program fetching the same pages with
// the same request bodies over one connection (the emulator's and the wire's
// share). Prints entries per second of (b), the client's own time per page
// ((b) - (a) over the pages), the ratio (b)/(a) (target at most 2: parsing
// and storing should not cost more than serving) and the peak resident
// memory (near three times one reply). --files=N and --folders=N change the
// account's size.
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <cjson/cJSON.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/util_cfgdir.h"
#include "crypto/encrypt.h"
#include "crypto/util_encname.h"
#include "init.h"
#include "put/put.h"
#include "put/put_round.h"
#include "service_bench.h"

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Account {
  std::string email, meta, sharekey;
  int64_t device = 0, root = 0, share = 0;
};

cJSON *admin(const TestService &svc, const std::string &method, const std::string &path, const std::string &body) {
  std::string out;
  if (svc.admin(method, path, body, &out) != 200) {
    fprintf(stderr, "%s: %s\n", path.c_str(), out.substr(0, 300).c_str());
    return nullptr;
  }
  return cJSON_Parse(out.c_str());
}

std::string text(const cJSON *o, const char *k) {
  const cJSON *v = cJSON_GetObjectItem(o, k);
  return cJSON_IsString(v) ? v->valuestring : "";
}
int64_t number(const cJSON *o, const char *k) {
  const cJSON *v = cJSON_GetObjectItem(o, k);
  return cJSON_IsNumber(v) ? static_cast<int64_t>(v->valuedouble) : 0;
}

// Applies items as the account's device, 2,000 per request; appends the new
// ids. false on a refusal.
bool apply(const TestService &svc, const Account &a, std::vector<std::string> &items, std::vector<int64_t> *ids) {
  for (size_t at = 0; at < items.size(); at += 2000) {
    std::string body = "{\"device_id\":" + std::to_string(a.device) + ",\"changes\":[";
    for (size_t k = at; k < items.size() && k < at + 2000; k++) body += (k > at ? "," : "") + items[k];
    cJSON *r = admin(svc, "POST", "/_admin/changes", body + "]}");
    if (!r) return false;
    bool ok = cJSON_GetArraySize(cJSON_GetObjectItem(r, "errors")) == 0;
    const cJSON *id = nullptr;
    cJSON_ArrayForEach(id, cJSON_GetObjectItem(r, "sync_ids")) if (ids) ids->push_back(static_cast<int64_t>(id->valuedouble));
    cJSON_Delete(r);
    if (!ok) {
      fprintf(stderr, "change items refused\n");
      return false;
    }
  }
  items.clear();
  return true;
}

std::string name(const Account &a, const std::string &plain, apr_pool_t *mp) {
  const char *enc = nullptr;
  util_encrypt_filename(&enc, plain.c_str(), a.meta.c_str(), 0, mp);
  return enc ? enc : "";
}

// 20,000 folders (200 at the top, 99 below each) and 80,000 files that all
// reuse one content (dedup items), spread over the folders.
bool build_account(const TestService &svc, const Account &a, int folders, int files, apr_pool_t *mp) {
  cJSON *blob = admin(svc, "POST", "/_admin/fixture/blob", "{\"email\":\"" + a.email + "\",\"content_b64\":\"YmVuY2g=\"}");
  if (!blob) return false;
  const char *dk = nullptr, *datakey = nullptr;
  util_decrypt_datakey(&dk, text(blob, "enc_data_key").c_str(), a.sharekey.c_str(), mp);
  util_encrypt_datakey(&datakey, dk, a.sharekey.c_str(), 0, mp);
  const std::string cachekey = text(blob, "cachekey"), digest = text(blob, "file_digest");
  const int64_t blobid = number(blob, "blob_id");
  cJSON_Delete(blob);
  auto mkdir = [&](int64_t pid, const std::string &n) {
    return "{\"sync_pid\":" + std::to_string(pid) + ",\"name\":\"" + name(a, n, mp) +
           "\",\"type\":\"dir\",\"active\":1,\"shares\":[]}";
  };
  std::vector<std::string> items;
  std::vector<int64_t> top, dirs;
  int tops = folders / 100 > 0 ? folders / 100 : 1;
  for (int i = 0; i < tops; i++) items.push_back(mkdir(a.root, "top" + std::to_string(i)));
  if (!apply(svc, a, items, &top)) return false;
  dirs = top;
  for (int i = 0; i < folders - tops; i++) items.push_back(mkdir(top[i % tops], "sub" + std::to_string(i)));
  if (!apply(svc, a, items, &dirs)) return false;
  for (int i = 0; i < files; i++) {
    items.push_back("{\"sync_pid\":" + std::to_string(dirs[i % dirs.size()]) + ",\"name\":\"" +
                    name(a, "file" + std::to_string(i) + ".dat", mp) +
                    "\",\"type\":\"dupe\",\"active\":1,\"blobs\":[{\"cachekey\":\"" + cachekey +
                    "\",\"usertime\":1700000000000000,\"file_digest\":\"" + digest +
                    "\",\"blobtype\":\"btFILE\"}],\"shares\":[{\"share_id\":" + std::to_string(a.share) +
                    ",\"share_sequence\":1,\"datakey\":\"" + datakey + "\"}],\"agent_blobid\":" +
                    std::to_string(blobid) + "}");
    if (items.size() == 2000 && !apply(svc, a, items, nullptr)) return false;
  }
  return apply(svc, a, items, nullptr);
}

// The curl program posting every body in order over one connection.
double curl_pages(const TestService &svc, const std::vector<std::string> &bodies, const std::string &dir) {
  std::string cfg = dir + "/pages.cfg";
  std::string url = "https://127.0.0.1:" + std::to_string(svc.port("api1")) + "/api.php?command=dump";
  {
    std::ofstream out(cfg);
    for (size_t k = 0; k < bodies.size(); k++) {
      std::string f = dir + "/body" + std::to_string(k) + ".json";
      std::ofstream(f) << bodies[k];
      if (k) out << "next\n";
      // "next" resets every option: each transfer names its own
      out << "url = \"" << url << "\"\noutput = \"/dev/null\"\ndata-binary = \"@" << f << "\"\ncacert = \""
          << svc.ca() << "\"\nnoproxy = \"*\"\nfail\nsilent\n";
    }
  }
  std::string cmd = "curl -K '" + cfg + "'";
  auto t0 = std::chrono::steady_clock::now();
  int rc = system(cmd.c_str());
  double s = seconds(t0);
  if (rc != 0) {
    fprintf(stderr, "curl failed (%d)\n", rc);
    return -1;
  }
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  int files = 80000, folders = 20000;
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--files=", 8) == 0) files = atoi(argv[i] + 8);
    if (strncmp(argv[i], "--folders=", 10) == 0) folders = atoi(argv[i] + 10);
  }
  std::string dir = std::string(get_current_dir_name()) + "/bench-put-" + std::to_string(getpid());
  if (system(("mkdir -p '" + dir + "/logs'").c_str()) != 0) return 1;
  setenv("ZELVO_LOG_DIR", (dir + "/logs").c_str(), 1);
  setenv("ZELVO_CONF_DIR", (dir + "/app").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  LOG_TO_STDERR = 0;

  TestService svc(bench_service_options());
  static init_t iv;
  apr_pool_t *root = nullptr, *mp = nullptr;
  if (bench_service_engine(svc, "bench-put-paging", &iv, &root) != 0) return 1;
  apr_pool_create(&mp, root);

  Account a;
  a.email = "bench@example.org";
  json_ptr acct = service_account(svc, a.email);
  if (!acct) return 1;
  a.meta = json_str(acct.get(), "meta_key");
  a.sharekey = json_str(acct.get(), "share_key");
  a.root = json_int(acct.get(), "sync_id");
  a.share = json_int(acct.get(), "share_id");
  // The items come from another device, so that serving (b) and (a) is the
  // same work (a device's own changes cost a write on their first delivery).
  cJSON *dev = admin(svc, "POST", "/_admin/fixture/device", "{\"email\":\"" + a.email + "\"}");
  if (!dev) return 1;
  a.device = number(dev, "device_id");
  cJSON_Delete(dev);
  auto t0 = std::chrono::steady_clock::now();
  if (!build_account(svc, a, folders, files, mp)) return 1;
  printf("account: %d folders, %d files, made in %.1f s\n", folders, files, seconds(t0));

  global_options_t opts = *OPT;
  service_account_options(acct.get(), ACCOUNT_KEYS | ACCOUNT_ROOTS, &opts);
  STATE->defaults = &opts;
  put_t *put = nullptr;
  apr_thread_mutex_t *mtx = nullptr;
  apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, mp);
  CURL *curl = curl_easy_init();
  if (put_create(&put, &opts, STATE, curl, mtx, mp) != 0) return 1;

  // (b) the client, fresh
  std::string before;
  svc.admin("GET", "/_admin/log?limit=1", "", &before);
  cJSON *bl = cJSON_Parse(before.c_str());
  cJSON *lines = cJSON_GetObjectItem(bl, "lines");
  int64_t since = cJSON_GetArraySize(lines) ? number(cJSON_GetArrayItem(lines, cJSON_GetArraySize(lines) - 1), "seq") : 0;
  cJSON_Delete(bl);
  t0 = std::chrono::steady_clock::now();
  int rc = put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp);
  double client = seconds(t0);
  if (rc != 0) {
    fprintf(stderr, "put_process_changes failed\n");
    return 1;
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);

  // (a) the same bodies through curl
  std::string log;
  svc.admin("GET", "/_admin/log?command=dump&since=" + std::to_string(since), "", &log);
  cJSON *ll = cJSON_Parse(log.c_str());
  std::vector<std::string> bodies;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, cJSON_GetObjectItem(ll, "lines")) {
    char *t = cJSON_PrintUnformatted(cJSON_GetObjectItem(e, "body"));
    bodies.push_back(t ? t : "{}");
    cJSON_free(t);
  }
  cJSON_Delete(ll);
  double wire = curl_pages(svc, bodies, dir);

  const int64_t entries = PUT_LAST_ROUND.entries;
  printf("pages: %d, entries: %lld\n", PUT_LAST_ROUND.pages, static_cast<long long>(entries));
  printf("(b) put_process_changes: %8.2f s, %8.0f entries/s\n", client, entries / client);
  printf("(a) curl, same bodies:   %8.2f s\n", wire);
  if (wire > 0 && !bodies.empty()) {
    printf("client's own time per page: %8.1f ms\n", (client - wire) * 1000 / bodies.size());
    printf("(b)/(a):                 %8.2f (target <= 2)\n", client / wire);
  }
  printf("peak resident memory:    %8ld MiB\n", ru.ru_maxrss / 1024);
  svc.stop();
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return 0;
}
