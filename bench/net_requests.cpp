// What the transport costs over the wire it drives: 2,000 "health" calls
// through net_post on one kept handle, the same with a new handle per call,
// and the curl program making the same 2,000 POSTs over one kept connection,
// all against the service emulator on loopback. Prints calls per second for
// each, the ratio of the kept handle to curl (target at least 0.7) and of
// the kept handle to new handles (target at least 3: every new handle pays a
// TLS handshake). --calls=N changes the count.
#include <apr_general.h>
#include <apr_pools.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "config/util_cfgdir.h"
#include "net/net.h"
#include "test_service.h"

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Calls per second of n net_post calls; one handle for all when keep, else
// a new one per call. -1 when a call fails.
double net_rate(const std::string &url, int n, bool keep, apr_pool_t *mp) {
  CURL *kept = keep ? curl_easy_init() : nullptr;
  char reply[256];
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) {
    apr_pool_t *sub = nullptr;
    apr_pool_create(&sub, mp);
    CURL *curl = keep ? kept : curl_easy_init();
    int32_t len = sizeof reply;
    int rc = net_post(curl, url.c_str(), "{}", 2, reply, &len, nullptr, nullptr, sub);
    if (!keep) curl_easy_cleanup(curl);
    apr_pool_destroy(sub);
    if (rc != 0) {
      fprintf(stderr, "net_post failed (%d) at call %d\n", rc, i);
      return -1;
    }
  }
  double s = seconds(t0);
  if (kept) curl_easy_cleanup(kept);
  return n / s;
}

// The curl program, one process, all calls over its kept connection.
double curl_rate(const std::string &url, const std::string &ca, int n, const std::string &dir) {
  std::string cfg = dir + "/urls.cfg";
  {
    std::ofstream out(cfg);
    for (int i = 0; i < n; i++) out << "url = \"" << url << "\"\n";
  }
  std::string cmd = "curl -s -f --noproxy '*' --cacert '" + ca + "' -d '{}' -K '" + cfg + "' >/dev/null";
  auto t0 = std::chrono::steady_clock::now();
  int rc = system(cmd.c_str());
  double s = seconds(t0);
  unlink(cfg.c_str());
  if (rc != 0) {
    fprintf(stderr, "curl failed (%d)\n", rc);
    return -1;
  }
  return n / s;
}

}  // namespace

int main(int argc, char **argv) {
  int n = 2000;
  for (int i = 1; i < argc; i++)
    if (strncmp(argv[i], "--calls=", 8) == 0) n = atoi(argv[i] + 8);
  apr_initialize();
  std::string dir = "./bench-net-" + std::to_string(getpid());
  if (system(("mkdir -p '" + dir + "/logs'").c_str()) != 0) return 1;
  setenv("ZELVO_LOG_DIR", (dir + "/logs").c_str(), 1);
  setenv("ZELVO_CONF_DIR", (dir + "/app").c_str(), 1);
  LOG_TO_STDERR = 0;
  log_init("bench-net");
  curl_global_init(CURL_GLOBAL_ALL);
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  net_global_init(mp);

  TestService svc;
  if (!svc.ok()) {
    fprintf(stderr, "emulator: %s\n", svc.error().c_str());
    return 1;
  }
  svc.export_env();
  std::string url = "https://127.0.0.1:" + std::to_string(svc.port("api1")) + "/api.php?command=health";

  // Warm up the emulator and the page cache of both clients.
  net_rate(url, 20, true, mp);
  curl_rate(url, svc.ca(), 20, dir);

  double kept = net_rate(url, n, true, mp);
  double fresh = net_rate(url, n, false, mp);
  double tool = curl_rate(url, svc.ca(), n, dir);
  printf("calls: %d\n", n);
  printf("net_post, one kept handle: %8.0f calls/s\n", kept);
  printf("net_post, new handle each: %8.0f calls/s\n", fresh);
  printf("curl, one connection:      %8.0f calls/s\n", tool);
  if (kept > 0 && tool > 0 && fresh > 0) {
    printf("kept handle / curl:        %8.2f (target >= 0.7)\n", kept / tool);
    printf("kept handle / new handles: %8.2f (target >= 3)\n", kept / fresh);
  }
  svc.stop();
  apr_pool_destroy(mp);
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return kept > 0 && tool > 0 && fresh > 0 ? 0 : 1;
}
