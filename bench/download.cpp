// What a download costs beyond its two bounds, against the service emulator
// on loopback (blobs made by the emulator's fixture/blob):
// - one blob of 96 MB (below the read-rate limit's threshold): (a) the client's own bound, file read -> gcmdec ->
//   SHA-1 -> file write over the emulator's blob file; (b) the emulator's
//   ceiling, the curl program fetching the blob from "download" into a file;
//   (c) download_restore_to_cache. Prints MB/s of each and (c) / ((a) + (b))
//   in time (target at most 1.15). For information, (c) for a 1 GiB blob,
//   which shows the deliberate read-rate limit (--skip-big leaves it out).
// - a batch of 90 contents of 10 KB: (a') the decryptions from memory alone;
//   (b') curl posting the same "downloadmulti" body; (c')
//   download_restore_batch_to_cache. Prints contents per second and (c') /
//   ((a') + (b')) in time (target at most 1.2).
// It works in a directory under the working directory.
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/util_cfgdir.h"
#include "crypto/encrypt.h"
#include "init.h"
#include "pipeline/filters.h"
#include "pipeline/pipeline.h"
#include "service_bench.h"
#include "transfer/download.h"

namespace {

const char *EMAIL = "bench@example.org";

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Returns -1 for a member that is missing or not a number, and also when the object itself is null
// after a failed parse. Going through a double keeps whole numbers exact up to 2^53, far above the
// sizes used here.
double json_num(const cJSON *o, const char *name) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

// What the emulator reports about one stored blob. blobsize is the length requested when curl
// downloads it, while size is the content length entered in the row. datakey holds the encrypted
// key for the client's restore calls; plainkey is the same blob's usable key, which only
// chain_seconds needs.
struct Blob {
  int64_t blobid, blobsize, size;
  std::string cachekey, datakey, plainkey, digest;
};

Blob make_blob(TestService &svc, int64_t size, int seed) {
  std::string body;
  svc.admin("POST", "/_admin/fixture/blob",
            std::string(R"({"email":")") + EMAIL + R"(","size":)" + std::to_string(size) + R"(,"seed":)" +
                std::to_string(seed) + "}",
            &body);
  cJSON *js = cJSON_Parse(body.c_str());
  // The initialisers follow the declaration order of Blob's fields, so reordering the struct means
  // reordering them too. The strings are copied into b before the JSON tree is freed.
  Blob b{static_cast<int64_t>(json_num(js, "blob_id")), static_cast<int64_t>(json_num(js, "blob_size")),
         static_cast<int64_t>(json_num(js, "size")), json_str(js, "cachekey"), json_str(js, "enc_data_key"),
         json_str(js, "data_key"), json_str(js, "digest")};
  cJSON_Delete(js);
  return b;
}

// Builds the row that the restore calls take in place of one from the state database. The blob's
// strings are duplicated into mp, so the row must not be used after that pool is destroyed;
// sharekey has to live at least as long as the row.
state_info_t row_of(const Blob &b, int64_t id, const char *sharekey, apr_pool_t *mp) {
  state_info_t r;
  // Fields not set below stay zero.
  memset(&r, 0, sizeof r);
  SI_SET(&r, id, id);
  SI_SET(&r, blobid, b.blobid);
  SI_SET(&r, digest, apr_pstrdup(mp, b.digest.c_str()));
  SI_SET(&r, label, "bench.bin");
  SI_SET(&r, mtime, apr_time_now());
  SI_SET(&r, size, b.size);
  SI_SET(&r, blobsize, b.blobsize);
  SI_SET(&r, cachekey, apr_pstrdup(mp, b.cachekey.c_str()));
  SI_SET(&r, datakey, apr_pstrdup(mp, b.datakey.c_str()));
  SI_SET(&r, sharekey, sharekey);
  return r;
}

// (a): the decryption chain over a file, without the read-rate limit.
double chain_seconds(const std::string &in, const std::string &out, const Blob &b, apr_pool_t *mp) {
  // All locals, t0 included, are initialised before the first CHECK_RC, because C++ does not allow
  // a jump to exit past an initialisation.
  file_read_ctx_t *r = nullptr;
  gcmdec_ctx_t *g = nullptr;
  sha1_ctx_t *s = nullptr;
  file_write_ctx_t *w = nullptr;
  pipeline_t *pl = nullptr;
  char dummy[16];
  int32_t dl = sizeof dummy;
  int rv = 1;
  // The clock starts before the contexts are made, so opening the files and setting up the key
  // count towards (a).
  auto t0 = std::chrono::steady_clock::now();
  CHECK_RC(file_read_ctx_init(&r, in.c_str(), 0, 0, -1, mp));
  CHECK_RC(gcmdec_ctx_init(&g, 0, 0, b.plainkey.c_str(), mp));
  CHECK_RC(sha1_ctx_init(&s, b.digest.c_str(), mp));
  CHECK_RC(file_write_ctx_init(&w, out.c_str(), 0, mp));
  CHECK_RC(pipeline_create(&pl, mp));
  // The order of the pushes is the path of the data. sha1 has to come after gcmdec because the
  // expected digest is that of the decrypted contents.
  PL_PUSH(pl, file_read, r, 1);
  PL_PUSH(pl, gcmdec, g, 1);
  PL_PUSH(pl, sha1, s, 1);
  PL_PUSH(pl, file_write, w, 1);
  // The contents travel from file to file inside the chain; the one-byte input and the small
  // output buffer only satisfy the call.
  CHECK_RC(pipeline_conv(pl, "x", 1, dummy, &dl));
  rv = 0;
exit:
  // A failure gives -1, which no elapsed time can be, so callers test for a negative value.
  return rv == 0 ? seconds(t0) : -1;
}

// Times one curl run, start of the shell and the program included. With -f an HTTP error becomes a
// failing exit code, so that a short error reply is not taken for a fast download, and --noproxy
// keeps the loopback request away from a proxy set in the environment. The arguments pass through
// a shell: callers must quote URLs, whose & would otherwise end the command.
double curl_seconds(const std::string &args) {
  auto t0 = std::chrono::steady_clock::now();
  int rc = system(("curl -s -f --noproxy '*' " + args + " >/dev/null").c_str());
  return rc == 0 ? seconds(t0) : -1;
}

}  // namespace

int main(int argc, char **argv) {
  bool big = true;
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--skip-big") == 0) big = false;
  // Absolute, so that the paths handed to the engine and to curl do not depend on the working
  // directory.
  std::string dir = std::filesystem::absolute("bench-download-" + std::to_string(getpid())).string();
  std::filesystem::create_directories(dir + "/logs");
  std::filesystem::create_directories(dir + "/sync");
  setenv("ZELVO_LOG_DIR", (dir + "/logs").c_str(), 1);
  setenv("ZELVO_CONF_DIR", (dir + "/app").c_str(), 1);
  TestService svc;
  static init_t iv;
  apr_pool_t *root = nullptr;
  if (bench_service_engine(svc, "bench_download", &iv, &root) != 0) return 1;
  LOG_TO_STDERR = 0;
  json_ptr acct = bench_service_account(svc, ACCOUNT_KEYS, dir + "/sync");
  if (!acct) return 1;
  // Encrypted once and shared by all rows. It comes from the root pool because the rows of every
  // round point to it, while each round's own pool is destroyed. A failure shows as a null
  // pointer, tested together with download_create.
  const char *sharekey = nullptr;
  util_encrypt_pk(&sharekey, json_str(acct.get(), "share_key").c_str(), OPT->pubkey, root);

  CURL *curl = curl_easy_init();
  download_t *d = nullptr;
  if (!sharekey || download_create(&d, OPT, STATE, curl, nullptr, root) != 0) return 1;
  std::string xfer = "https://127.0.0.1:" + std::to_string(svc.port("xfer1")) + "/proxyapi.fcgi?command=";
  std::string restored = std::string(d->cache->cachedir) + "/restored";

  // ---- one blob of 96 MiB
  // 96,000,000 bytes: below the 100,000,000 bytes after which the read-rate
  // limit starts (96 MiB would pass it).
  Blob b = make_blob(svc, 96000000, 1);
  std::string blobfile = svc.dir() + "/blobs/" + b.cachekey;
  double ta = 1e9, tb = 1e9, tc = 1e9;
  // The three measurements take turns within a round, so a slow spell of the machine does not fall
  // on one of them alone.
  for (int round = 0; round < 3; round++) {
    apr_pool_t *mp = nullptr;
    apr_pool_create(&mp, root);
    double a = chain_seconds(blobfile, dir + "/plain.out", b, mp);
    double bb = curl_seconds("--cacert '" + svc.ca() + "' -o '" + dir + "/crypt.out' '" + xfer +
                             "download&piece_id=" + b.cachekey + "&offset=0&length=" + std::to_string(b.blobsize) +
                             "'");
    state_info_t r = row_of(b, 100 + round, sharekey, mp);
    const char *path = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    int rc = download_restore_to_cache(d, &path, &r, nullptr, nullptr, mp);
    double c = rc == 0 ? seconds(t0) : -1;
    // Removed outside the timed part, so that the next round restores the blob again instead of
    // starting with its file in place.
    std::filesystem::remove_all(restored);
    apr_pool_destroy(mp);
    if (a < 0 || bb < 0 || c < 0) {
      fprintf(stderr, "a round failed (%.3f %.3f %.3f)\n", a, bb, c);
      return 1;
    }
    // Each minimum is kept separately, so the three may come from different rounds.
    ta = std::min(ta, a), tb = std::min(tb, bb), tc = std::min(tc, c);
  }
  // Taken from the encrypted length and in units of 1,000,000 bytes, for all three rates.
  double mb = static_cast<double>(b.blobsize) / 1e6;
  printf("single download of %.0f MB (best of 3)\n", mb);
  printf("  (a) file read, gcmdec, sha1, file write: %8.1f MB/s\n", mb / ta);
  printf("  (b) curl from the emulator:              %8.1f MB/s\n", mb / tb);
  printf("  (c) download_restore_to_cache:           %8.1f MB/s\n", mb / tc);
  // The bound is the sum, as if fetching and decrypting ran one after the other. With 0.10 s for
  // (a), 0.15 s for (b) and 0.28 s for (c) the ratio is 0.28 / 0.25 = 1.12, within the target.
  printf("  (c) / ((a) + (b)):                       %8.2f (target <= 1.15)\n", tc / (ta + tb));

  if (big) {
    apr_pool_t *mp = nullptr;
    apr_pool_create(&mp, root);
    // 1,073,741,824 bytes, well past the limit's threshold. This part runs once and is only
    // informative: if the restore fails, its line is left out and the benchmark goes on.
    Blob g = make_blob(svc, 1LL << 30, 2);
    state_info_t r = row_of(g, 200, sharekey, mp);
    const char *path = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    int rc = download_restore_to_cache(d, &path, &r, nullptr, nullptr, mp);
    double c = seconds(t0);
    std::filesystem::remove_all(restored);
    std::filesystem::remove(svc.dir() + "/blobs/" + g.cachekey);
    apr_pool_destroy(mp);
    if (rc == 0) printf("  (c) for 1 GiB, read-rate limited:        %8.1f MB/s\n", static_cast<double>(g.blobsize) / 1e6 / c);
  }

  // ---- a batch of 90 contents of 10 KB
  const int N = 90;
  std::vector<Blob> blobs;
  // Seeds 100 to 189, apart from the 1 and 2 used above, give each item contents of its own. The
  // digest names the output file in (a'), so equal contents would share one path.
  for (int i = 0; i < N; i++) blobs.push_back(make_blob(svc, 10000, 100 + i));
  std::vector<std::string> raws;
  for (const Blob &x : blobs) {
    std::string raw;
    // The encrypted bytes are fetched before any timing, so (a') contains no network time.
    svc.admin("GET", "/_admin/blob/" + x.cachekey, "", &raw);
    raws.push_back(raw);
  }
  std::string multi = "{ \"items\" : [  ";
  for (int i = 0; i < N; i++)
    multi += std::string(i ? ",\n" : "") + "{ \"cachekey\":\"" + blobs[i].cachekey + "\", \"blobtype\":\"btFILE\" }";
  multi += "  ] }";
  {
    // The scope closes the file, so the whole body is on disk before curl reads it.
    std::ofstream out(dir + "/multi.json");
    out << multi;
  }
  double ta2 = 1e9, tb2 = 1e9, tc2 = 1e9;
  for (int round = 0; round < 5; round++) {
    apr_pool_t *mp = nullptr;
    apr_pool_create(&mp, root);
    // Filled completely before infos takes the rows' addresses: a later push_back could move the
    // rows and leave those pointers dangling.
    std::vector<state_info_t> rows;
    for (int i = 0; i < N; i++) rows.push_back(row_of(blobs[i], 1000 + i, sharekey, mp));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < N; i++) {
      std::string p = restored + "/" + blobs[i].digest;
      if (download_decrypt_from_buf(d, raws[i].data(), static_cast<int64_t>(raws[i].size()), p.c_str(), &rows[i], 1,
                                    mp) != 0)
        return 1;
    }
    double a = seconds(t0);
    // (a') has just written the same contents under the same directory; they are removed so that
    // (c') does not begin with its results already there.
    std::filesystem::remove_all(restored);
    double bb = curl_seconds("--cacert '" + svc.ca() + "' --data-binary @'" + dir + "/multi.json' -o '" + dir +
                             "/multi.out' '" + xfer + "downloadmulti'");
    std::vector<const state_info_t *> infos;
    for (auto &r : rows) infos.push_back(&r);
    std::vector<const char *> paths(N);
    t0 = std::chrono::steady_clock::now();
    int rc = download_restore_batch_to_cache(d, paths.data(), infos.data(), N, nullptr, nullptr, mp);
    double c = seconds(t0);
    std::filesystem::remove_all(restored);
    apr_pool_destroy(mp);
    if (rc != 0 || bb < 0) return 1;
    // Reached only when (b') and (c') succeeded, so a failed attempt cannot become the best time.
    ta2 = std::min(ta2, a), tb2 = std::min(tb2, bb), tc2 = std::min(tc2, c);
  }
  printf("batch of %d contents of 10 KB (best of 5)\n", N);
  // Contents per second: 90 contents in a best time of 0.009 s print as 10000.
  printf("  (a') decryptions from memory:            %8.0f contents/s\n", N / ta2);
  printf("  (b') curl posting downloadmulti:         %8.0f contents/s\n", N / tb2);
  printf("  (c') download_restore_batch_to_cache:    %8.0f contents/s\n", N / tc2);
  printf("  (c') / ((a') + (b')):                    %8.2f (target <= 1.2)\n", tc2 / (ta2 + tb2));
  // Released only after the last restore, because d was created with this handle. The directory
  // goes last, as the engine's logs, settings and sync folder lie in it.
  curl_easy_cleanup(curl);
  svc.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
