// The upload of one large file against the service emulator, and the two
// bounds it is made of:
//   (a) the client's own passes without the network, back to back on the same
//       cached file: the content digest, every step's read -> gcmenc -> CRC-32
//       into memory (upload_make_chunk), the signature pass (upload_make_sig);
//   (b) the emulator's ceiling: libcurl posting, one after the other,
//       multipart bodies of the same step sizes to "uploadmultichunk", built
//       beforehand from (a)'s chunks with their CRCs (building is not timed);
//   (c) upload_path of the file, cold and with the digest cache warm.
// The steps are sequential, so (c) should take at most 1.15 times (a) + (b).
// Also printed: the peak resident memory of (c) (near one step and the
// signature buffer; (c) runs first, so the peak is its own).
//
//   bench_upload [--size_mb=N]   (default 1024; the file is written in the
//                                 working directory and removed afterwards)
#include <apr_general.h>
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/util_digest.h"
#include "config/util_cfgdir.h"
#include "crypto/encrypt.h"
#include "init.h"
#include "net/api.h"
#include "net/net_multipart.h"
#include "pipeline/filters.h"
#include "state/state_local.h"
#include "service_bench.h"
#include "transfer/upload.h"

static double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of the whole client process (every thread), user and system.
static double process_cpu_s() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

int main(int argc, char **argv) {
  int64_t size_mb = 1024;
  for (int i = 1; i < argc; i++)
    if (!strncmp(argv[i], "--size_mb=", 10)) size_mb = atoll(argv[i] + 10);
  const int64_t size = size_mb << 20;
  apr_initialize();
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return 1;
  std::string base = std::string(cwd) + "/bench-upload";
  std::string sync = base + "/sync", file = sync + "/big.bin";
  if (system(("rm -rf '" + base + "' && mkdir -p '" + sync + "' '" + base + "/conf' '" + base + "/logs'").c_str()))
    return 1;
  setenv("ZELVO_CONF_DIR", (base + "/conf").c_str(), 1);
  setenv("ZELVO_LOG_DIR", (base + "/logs").c_str(), 1);

  TestService svc(bench_service_options());
  static init_t iv;
  apr_pool_t *root = nullptr, *mp = nullptr;
  if (bench_service_engine(svc, "bench_upload", &iv, &root) != 0) return 1;
  if (!bench_service_account(svc, ACCOUNT_KEYS, sync)) return 1;
  apr_pool_create(&mp, root);

  // The file, random, written once and then in the page cache.
  {
    FILE *f = fopen(file.c_str(), "wb");
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block(1 << 17);
    for (int64_t left = size; left > 0; left -= static_cast<int64_t>(block.size() * 8)) {
      for (auto &w : block) w = rng();
      fwrite(block.data(), 1, block.size() * 8, f);
    }
    fclose(f);
  }
  CURL *curl = curl_easy_init();
  upload_t *u = nullptr;
  upload_create(&u, OPT, STATE, curl, nullptr, root);

  // (c) first, so that the peak resident memory is its own.
  put_file_t p;
  double t0 = now_s(), cpu0 = process_cpu_s();
  if (upload_path(u, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp) != 0) return 1;
  double c_cold = now_s() - t0, c_cpu = process_cpu_s() - cpu0;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  long peak_kb = ru.ru_maxrss;
  apr_pool_clear(mp);
  apr_finfo_t finfo;
  apr_stat(&finfo, file.c_str(), APR_FINFO_NORM, mp);
  state_replace_digestcache(STATE, &finfo, p.data.whole.file.digest, mp);
  t0 = now_s();
  if (upload_path(u, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp) != 0) return 1;
  double c_warm = now_s() - t0;
  apr_pool_clear(mp);

  // (a) the client's passes, and the multipart bodies of (b) built from them.
  put_whole_t w{};
  snprintf(w.datakey, sizeof w.datakey, "%s", p.data.whole.datakey);
  double a_time = 0;
  const char *digest = nullptr;
  t0 = now_s();
  util_file_digest(&digest, file.c_str(), mp);
  a_time += now_s() - t0;
  std::vector<std::string> bodies;
  const std::string boundary = "zelvobenchboundary";
  for (int64_t off = 0; off < size;) {
    int64_t len = upload_step_length(OPT, size, off);
    upload_multichunk_t c{};
    apr_pool_t *sp = nullptr;
    apr_pool_create(&sp, mp);
    t0 = now_s();
    if (upload_make_chunk(u, &w, &c, file.c_str(), off, len, nullptr, sp) != 0) return 1;
    a_time += now_s() - t0;
    std::string b = "--" + boundary +
                    "\r\nContent-Disposition: form-data; name=\"payload0\"; filename=\"payload0.data\"\r\n\r\n";
    b.append(c.chunkfile + NET_INLINE_HEAD_LEN, static_cast<size_t>(c.len));
    char json[1024];
    snprintf(json, sizeof json,
             "{ \"device_sig_b64\" : \"%s\", \"chunks\" : [{ \"cachekey\":\"%%s\", \"payload_crc32\":\"%s\", "
             "\"payload_len\":%d, \"enc_chunk_size_bytes\":%d, \"enc_offset_byte\":%.0f, \"object_type\":\"btFILE\"}] }",
             OPT->devicesig, c.crchex, static_cast<int>(c.len), static_cast<int>(c.len), static_cast<double>(c.offset));
    b += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n" + json + "\r\n--" +
         boundary + "--\r\n";
    bodies.push_back(std::move(b));
    apr_pool_destroy(sp);
    off += len;
  }
  double sig_time = 0, sig_cpu = 0;
  {
    upload_multichunk_t c{};
    t0 = now_s();
    cpu0 = process_cpu_s();
    if (upload_make_sig(u, &w, &c, file.c_str(), &finfo, mp) != 0) return 1;
    sig_time = now_s() - t0;
    sig_cpu = process_cpu_s() - cpu0;
    a_time += sig_time;
  }

  // (b) the bodies posted with libcurl alone; the first one names the blob
  // the others continue (its key put into their JSON parts before timing).
  const char *url = nullptr;
  util_api_url(&url, "uploadmultichunk", OPT, mp);
  const char *urls[NET_MAX_ALTERNATIVES + 1];
  net_parse_url(urls, nullptr, nullptr, nullptr, nullptr, url, mp);
  CURL *raw = curl_easy_init();
  struct curl_slist *h = nullptr;
  h = curl_slist_append(h, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str());
  h = curl_slist_append(h, "Expect:");
  std::string key;
  double b_time = 0;
  for (size_t i = 0; i < bodies.size(); i++) {
    std::string &b = bodies[i];
    size_t at = b.rfind("%s");  // in the JSON part, after the data
    b.replace(at, 2, key);
    curl_easy_reset(raw);
    curl_easy_setopt(raw, CURLOPT_URL, urls[0]);
    curl_easy_setopt(raw, CURLOPT_CAINFO, svc.ca().c_str());
    curl_easy_setopt(raw, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(raw, CURLOPT_POSTFIELDS, b.data());
    curl_easy_setopt(raw, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    std::string out;
    curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, +[](char *d, size_t s, size_t n, void *o) {
      static_cast<std::string *>(o)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(raw, CURLOPT_WRITEDATA, &out);
    t0 = now_s();
    if (curl_easy_perform(raw) != CURLE_OK) return 1;
    b_time += now_s() - t0;
    if (out.find("\"success\":1") == std::string::npos) {
      fprintf(stderr, "(b) refused: %s\n", out.c_str());
      return 1;
    }
    if (i == 0) {
      cJSON *js = cJSON_Parse(out.c_str());
      const cJSON *chunks = cJSON_GetObjectItemCaseSensitive(js, "chunks");
      key = json_str(cJSON_GetArrayItem(chunks, 0), "cachekey");
      cJSON_Delete(js);
    }
    b.clear();
    b.shrink_to_fit();
  }
  curl_slist_free_all(h);
  curl_easy_cleanup(raw);

  double mb = static_cast<double>(size) / 1e6;
  printf("file: %lld MiB in %zu steps\n", static_cast<long long>(size_mb), bodies.size());
  printf("(a) client passes:     %8.1f MB/s  (%.2f s)\n", mb / a_time, a_time);
  printf("(b) emulator ceiling:  %8.1f MB/s  (%.2f s)\n", mb / b_time, b_time);
  printf("(a) signature pass:    %8.1f MB/s  (%.2f s, %.2f s CPU)\n", mb / sig_time, sig_time, sig_cpu);
  printf("(c) upload_path:       %8.1f MB/s  (%.2f s, client CPU %.2f s)\n", mb / c_cold, c_cold, c_cpu);
  printf("(c) / ((a) + (b)):     %8.3f  (target at most 1.15)\n", c_cold / (a_time + b_time));
  printf("(c) peak resident:     %8.1f MiB\n", static_cast<double>(peak_kb) / 1024);
  printf("(c) digest cache warm: %8.1f MB/s  (%.2f s)\n", mb / c_warm, c_warm);
  curl_easy_cleanup(curl);
  svc.stop();
  return system(("rm -rf '" + base + "'").c_str()) == 0 ? 0 : 1;
}
