// Batch upload of many small files against the service emulator, compared
// with sending them one by one and with its two bounds:
//   (a) upload_send_batch over batches formed as the task engine forms them
//       (up to 90 files and twice largeuploadfilesize bytes per batch);
//   (b) upload_path of each file, one request after the other;
//   (c) the client's own passes without the network: each file's digest, then
//       file read -> gcmenc -> CRC-32 into memory (upload_make_chunk);
//   (d) libcurl posting the same batch bodies, built beforehand from (c)'s
//       chunks, to "uploadmultichunk".
// Printed: files per second of (a) and (b) and their ratio (batching should
// win by at least 5x), and (a) / ((c) + (d)) (at most 1.2).
//
//   bench_batch_upload [--files=N]   (default 1000 files of 1 to 100 KB, a
//                                     fixed mix, written in the working
//                                     directory and removed afterwards)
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
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "config/util_cfgdir.h"
#include "init.h"
#include "net/api.h"
#include "net/net_multipart.h"
#include "state/state_local.h"
#include "service_bench.h"
#include "transfer/upload.h"
#include "transfer/upload_batch.h"

static double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The local row of a file, as the task engine hands it to a batch.
static int row_of(state_info_t *row, const std::string &file, apr_pool_t *mp) {
  apr_finfo_t finfo;
  const char *digest = nullptr;
  memset(row, 0, sizeof *row);
  if (util_stat(&finfo, file.c_str(), APR_FINFO_NORM, mp) != 0 || util_file_digest(&digest, file.c_str(), mp) != 0)
    return 1;
  SI_SET(row, id, 0);
  SI_SET(row, fullpath, apr_pstrdup(mp, file.c_str()));
  SI_SET(row, digest, digest);
  SI_SET(row, shortdigest, util_to_shortdigest(digest));
  SI_SET(row, filetype, static_cast<int64_t>(finfo.filetype));
  state_info_set_identity(row, &finfo);
  return 0;
}

// CPU seconds (user + system) of this process and of the emulator so far.
static double cpu_self() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

static double cpu_of(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat", text;
  FILE *fp = fopen(path.c_str(), "r");
  if (!fp) return 0;
  char buf[4096];
  size_t n = fread(buf, 1, sizeof buf - 1, fp);
  fclose(fp);
  text.assign(buf, n);
  size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  unsigned long long ut = 0, st = 0;
  // After the name: state, then 10 fields before utime and stime.
  if (sscanf(text.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) return 0;
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

static size_t to_string(char *d, size_t s, size_t n, void *o) {
  static_cast<std::string *>(o)->append(d, s * n);
  return s * n;
}

int main(int argc, char **argv) {
  int nfiles = 1000;
  for (int i = 1; i < argc; i++)
    if (!strncmp(argv[i], "--files=", 8)) nfiles = atoi(argv[i] + 8);
  apr_initialize();
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return 1;
  std::string base = std::string(cwd) + "/bench-batch";
  std::string sync = base + "/sync";
  if (system(("rm -rf '" + base + "' && mkdir -p '" + sync + "' '" + base + "/conf' '" + base + "/logs'").c_str()))
    return 1;
  setenv("ZELVO_CONF_DIR", (base + "/conf").c_str(), 1);
  setenv("ZELVO_LOG_DIR", (base + "/logs").c_str(), 1);

  TestService svc(bench_service_options());
  static init_t iv;
  apr_pool_t *root = nullptr, *mp = nullptr;
  if (bench_service_engine(svc, "bench_batch_upload", &iv, &root) != 0) return 1;
  if (!bench_service_account(svc, ACCOUNT_KEYS, sync)) return 1;
  apr_pool_create(&mp, root);

  // Two sets of the same fixed mix, so that (b) never deduplicates against (a).
  std::vector<std::string> files[2];
  std::mt19937_64 rng(11);
  int64_t total = 0;
  for (int set = 0; set < 2; set++) {
    std::mt19937_64 sizes(5);
    for (int i = 0; i < nfiles; i++) {
      std::string f = sync + "/" + std::to_string(set) + "-" + std::to_string(i) + ".bin";
      size_t n = 1000 + sizes() % 99001;
      std::string data(n, '\0');
      for (auto &c : data) c = static_cast<char>(rng());
      FILE *fp = fopen(f.c_str(), "wb");
      if (!fp || fwrite(data.data(), 1, n, fp) != n) return 1;
      fclose(fp);
      files[set].push_back(f);
      if (set == 0) total += static_cast<int64_t>(n);
    }
  }
  CURL *curl = curl_easy_init();
  upload_t *u = nullptr;
  if (upload_create(&u, OPT, STATE, curl, nullptr, root) != 0) return 1;

  // Batches as the task engine forms them.
  std::vector<std::pair<int, int>> batches;  // first file, count
  const int64_t limit = 2 * OPT->largeuploadfilesize;
  {
    int first = 0;
    int64_t bytes = 0;
    for (int i = 0; i < nfiles; i++) {
      apr_finfo_t fi;
      apr_stat(&fi, files[0][i].c_str(), APR_FINFO_SIZE, mp);
      if (i > first && (i - first == 90 || bytes + fi.size > limit)) {
        batches.emplace_back(first, i - first);
        first = i;
        bytes = 0;
      }
      bytes += fi.size;
    }
    if (nfiles > first) batches.emplace_back(first, nfiles - first);
  }

  // One untimed upload first: the emulator's and the connection's warm-up
  // would otherwise fall on (a).
  {
    std::string warm = base + "/warm.bin";
    FILE *fp = fopen(warm.c_str(), "wb");
    if (!fp || fputs("warm-up", fp) < 0) return 1;
    fclose(fp);
    put_file_t p;
    if (upload_path(u, warm.c_str(), 0, &p, nullptr, nullptr, nullptr, mp) != 0) return 1;
  }
  // And one batch of the size of (a)'s, of other contents: both processes
  // reach the memory a batch needs here once, not in (a)'s first requests
  // ((d) comes later and finds it anyway).
  {
    const int count = batches.empty() ? 0 : batches[0].second;
    std::vector<std::string> warm(count);
    std::vector<state_info_t> rows(count);
    std::vector<put_file_t> out(count);
    apr_pool_t *wp = nullptr;
    apr_pool_create(&wp, mp);
    for (int k = 0; k < count; k++) {
      warm[k] = base + "/warm-" + std::to_string(k) + ".bin";
      std::string data(static_cast<size_t>(std::filesystem::file_size(files[0][k])), '\0');
      for (auto &c : data) c = static_cast<char>(rng());
      FILE *fp = fopen(warm[k].c_str(), "wb");
      if (!fp || fwrite(data.data(), 1, data.size(), fp) != data.size()) return 1;
      fclose(fp);
      if (row_of(&rows[k], warm[k], wp) != 0) return 1;
    }
    if (count > 0 && upload_send_batch(u, out.data(), rows.data(), count, nullptr, nullptr, wp) != 0) return 1;
    apr_pool_destroy(wp);
  }

  // (a)
  std::vector<put_file_t> recs(nfiles);
  // CPU seconds of (a), (b) and (d): client and emulator. On a loaded machine
  // they say more than the wall clock about where the time goes.
  struct { double client, emulator; } cpu_a, cpu_b, cpu_d;
  auto cpu_since = [&svc](auto &c) { c.client = cpu_self() - c.client, c.emulator = cpu_of(svc.pid()) - c.emulator; };
  // The rows as the task engine has them from the scan (digest included),
  // made before the clock starts: the scan's work, not the upload's.
  apr_pool_t *rp = nullptr;
  apr_pool_create(&rp, mp);
  std::vector<state_info_t> rows(nfiles);
  for (int i = 0; i < nfiles; i++)
    if (row_of(&rows[i], files[0][i], rp) != 0) return 1;
  cpu_a = {cpu_self(), cpu_of(svc.pid())};
  double t0 = now_s();
  for (auto [first, count] : batches) {
    apr_pool_t *bp = nullptr;
    apr_pool_create(&bp, mp);
    if (upload_send_batch(u, &recs[first], &rows[first], count, nullptr, nullptr, bp) != 0) return 1;
    apr_pool_destroy(bp);
  }
  double a_time = now_s() - t0;
  cpu_since(cpu_a);
  cpu_b = {cpu_self(), cpu_of(svc.pid())};

  // (b)
  t0 = now_s();
  for (int i = 0; i < nfiles; i++) {
    apr_pool_t *fp = nullptr;
    apr_pool_create(&fp, mp);
    put_file_t p;
    if (upload_path(u, files[1][i].c_str(), 0, &p, nullptr, nullptr, nullptr, fp) != 0) return 1;
    apr_pool_destroy(fp);
  }
  double b_time = now_s() - t0;
  cpu_since(cpu_b);

  // (c), and the bodies of (d) built from its chunks per batch.
  const std::string boundary = "zelvobenchboundary";
  std::vector<std::string> bodies;
  double c_time = 0;
  for (auto [first, count] : batches) {
    std::string b, json = "{ \"device_sig_b64\" : \"" + std::string(OPT->devicesig) + "\", \"chunks\" : [";
    for (int k = 0; k < count; k++) {
      const std::string &f = files[0][first + k];
      apr_pool_t *sp = nullptr;
      apr_pool_create(&sp, mp);
      put_whole_t w{};
      snprintf(w.datakey, sizeof w.datakey, "%s", recs[first + k].data.whole.datakey);
      upload_multichunk_t c{};
      const char *digest = nullptr;
      apr_finfo_t fi;
      t0 = now_s();
      if (util_file_digest(&digest, f.c_str(), sp) != 0 || apr_stat(&fi, f.c_str(), APR_FINFO_SIZE, sp) != 0 ||
          upload_make_chunk(u, &w, &c, f.c_str(), 0, fi.size, nullptr, sp) != 0)
        return 1;
      c_time += now_s() - t0;
      b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"payload" + std::to_string(k) +
           "\"; filename=\"payload" + std::to_string(k) + ".data\"\r\n\r\n";
      b.append(c.chunkfile + NET_INLINE_HEAD_LEN, static_cast<size_t>(c.len));
      b += "\r\n";
      char item[512];
      snprintf(item, sizeof item,
               "%s{ \"cachekey\":\"\", \"payload_crc32\":\"%s\", \"payload_len\":%d, \"enc_chunk_size_bytes\":%d, "
               "\"enc_offset_byte\":0, \"object_type\":\"btFILE\"}",
               k ? ", " : "", c.crchex, static_cast<int>(c.len), static_cast<int>(c.len));
      json += item;
      apr_pool_destroy(sp);
    }
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n" + json + "] }\r\n--" +
         boundary + "--\r\n";
    bodies.push_back(std::move(b));
  }

  // (d)
  const char *url = nullptr;
  util_api_url(&url, "uploadmultichunk", OPT, mp);
  const char *urls[NET_MAX_ALTERNATIVES + 1];
  net_parse_url(urls, nullptr, nullptr, nullptr, nullptr, url, mp);
  CURL *raw = curl_easy_init();
  struct curl_slist *h = nullptr;
  h = curl_slist_append(h, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str());
  h = curl_slist_append(h, "Expect:");
  double d_time = 0;
  cpu_d = {cpu_self(), cpu_of(svc.pid())};
  for (const std::string &b : bodies) {
    std::string out;
    curl_easy_reset(raw);
    curl_easy_setopt(raw, CURLOPT_URL, urls[0]);
    curl_easy_setopt(raw, CURLOPT_CAINFO, svc.ca().c_str());
    curl_easy_setopt(raw, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(raw, CURLOPT_POSTFIELDS, b.data());
    curl_easy_setopt(raw, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, to_string);
    curl_easy_setopt(raw, CURLOPT_WRITEDATA, &out);
    t0 = now_s();
    if (curl_easy_perform(raw) != CURLE_OK) return 1;
    d_time += now_s() - t0;
    if (out.find("\"success\":1") == std::string::npos) {
      fprintf(stderr, "(d) refused: %s\n", out.substr(0, 300).c_str());
      return 1;
    }
  }
  cpu_since(cpu_d);
  curl_slist_free_all(h);
  curl_easy_cleanup(raw);

  printf("files: %d (%.1f MB) in %zu batches\n", nfiles, static_cast<double>(total) / 1e6, batches.size());
  printf("(a) upload_send_batch: %8.1f files/s  (%.2f s)\n", nfiles / a_time, a_time);
  printf("(b) upload_path each:  %8.1f files/s  (%.2f s)\n", nfiles / b_time, b_time);
  printf("(a) / (b) speed:       %8.2f  (target at least 5)\n", b_time / a_time);
  printf("(c) client passes:     %8.2f s\n", c_time);
  printf("(d) curl batch bodies: %8.2f s\n", d_time);
  printf("(a) / ((c) + (d)):     %8.3f  (target at most 1.2)\n", a_time / (c_time + d_time));
  printf("CPU s, client / emulator: (a) %.2f / %.2f  (b) %.2f / %.2f  (d) %.2f / %.2f\n", cpu_a.client, cpu_a.emulator,
         cpu_b.client, cpu_b.emulator, cpu_d.client, cpu_d.emulator);
  printf("client CPU per file: (a) %.3f ms  (b) %.3f ms  (b) / (a) %.2f  (target at least 3)\n",
         cpu_a.client * 1000 / nfiles, cpu_b.client * 1000 / nfiles, cpu_b.client / cpu_a.client);
  curl_easy_cleanup(curl);
  svc.stop();
  return system(("rm -rf '" + base + "'").c_str()) == 0 ? 0 : 1;
}
