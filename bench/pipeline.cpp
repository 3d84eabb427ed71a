// Throughput of the upload chain through the pipeline against the same
// primitives called back to back without it, on one cached 256 MiB file.
//   (a) file_read -> sha1 -> gcmenc -> crc32 -> blackhole, through pipeline_conv
//   (b) read a packet's worth, SHA-1 update, sym2 encrypt in place, CRC-32
// The pipeline should cost little beyond the cryptography: (a)/(b) >= 0.85.
// sha1sum and `openssl speed -evp aes-256-gcm` run afterwards for reference.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <mbedtls/sha1.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "crypto/encrypt.h"
#include "pipeline/filters.h"
#include "base/log.h"
#include "pipeline/pipeline.h"
#include "base/util.h"

static const int64_t FILE_SIZE = 256LL << 20;
static std::string BENCH_FILE;
static const char *KEY = nullptr;
static double BEST_PIPELINE = 0, BEST_DIRECT = 0;  // MB/s

static double mb_per_s(std::chrono::steady_clock::duration d) {
  return static_cast<double>(FILE_SIZE) / 1e6 / std::chrono::duration<double>(d).count();
}

static int run_pipeline(apr_pool_t *mp) {
  int rv = 1;
  file_read_ctx_t *r = nullptr;
  sha1_ctx_t *s = nullptr;
  gcmenc_ctx_t *e = nullptr;
  crc32_ctx_t *c = nullptr;
  blackhole_ctx_t *b = nullptr;
  pipeline_t *pl = nullptr;
  char scratch[128];
  int32_t len = sizeof scratch;
  CHECK_RC(file_read_ctx_init(&r, BENCH_FILE.c_str(), 0, 0, -1, mp));
  CHECK_RC(sha1_ctx_init(&s, nullptr, mp));
  CHECK_RC(gcmenc_ctx_init(&e, 0, 0, KEY, mp));
  CHECK_RC(crc32_ctx_init(&c, mp));
  CHECK_RC(blackhole_ctx_init(&b, nullptr, nullptr, mp));
  CHECK_RC(pipeline_create(&pl, mp));
  PL_PUSH(pl, file_read, r, 1);
  PL_PUSH(pl, sha1, s, 1);
  PL_PUSH(pl, gcmenc, e, 1);
  PL_PUSH(pl, crc32, c, 1);
  PL_PUSH(pl, blackhole, b, 1);
  CHECK_RC(pipeline_conv(pl, "dummy", 5, scratch, &len));
  rv = 0;
exit:
  return rv;
}

static void BM_pipeline(benchmark::State &state) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (run_pipeline(mp) != 0) state.SkipWithError("pipeline failed");
    BEST_PIPELINE = std::max(BEST_PIPELINE, mb_per_s(std::chrono::steady_clock::now() - t0));
    apr_pool_clear(mp);
  }
  state.SetBytesProcessed(state.iterations() * FILE_SIZE);
  apr_pool_destroy(mp);
}
BENCHMARK(BM_pipeline)->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_direct(benchmark::State &state) {
  const int32_t datalen = GCM_PACKET_SIZE_1 - GCM_OVERHEAD;
  std::vector<unsigned char> packet(GCM_PACKET_SIZE_1);
  unsigned char key[32] = {1}, digest[20];
  unsigned char *head = packet.data(), *iv = head + GCM_HEAD_LEN, *data = iv + GCM_IV_LEN;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    FILE *f = fopen(BENCH_FILE.c_str(), "rb");
    mbedtls_sha1_context sha;
    mbedtls_sha1_init(&sha);
    mbedtls_sha1_starts_ret(&sha);
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t n;
    while ((n = fread(data, 1, datalen, f)) > 0) {
      mbedtls_sha1_update_ret(&sha, data, n);
      enc_encrypt_sym2(iv, data + n, data, data, static_cast<int32_t>(n), head, GCM_HEAD_LEN, key);
      crc = crc32(crc, packet.data(), static_cast<uInt>(n + GCM_OVERHEAD));
    }
    mbedtls_sha1_finish_ret(&sha, digest);
    fclose(f);
    benchmark::DoNotOptimize(crc);
    BEST_DIRECT = std::max(BEST_DIRECT, mb_per_s(std::chrono::steady_clock::now() - t0));
  }
  state.SetBytesProcessed(state.iterations() * FILE_SIZE);
}
BENCHMARK(BM_direct)->Unit(benchmark::kMillisecond)->Iterations(5);

static void reference(const std::string &title, const std::string &cmd) {
  printf("\n%s: %s\n", title.c_str(), cmd.c_str());
  fflush(stdout);
  if (system(cmd.c_str()) != 0) printf("(not available)\n");
}

int main(int argc, char **argv) {
  apr_initialize();
  std::string logdir = "./bench-logs-" + std::to_string(getpid());
  setenv("ZELVO_LOG_DIR", logdir.c_str(), 1);
  LOG_TO_STDERR = 0;
  log_init("bench-pipeline");
  BENCH_FILE = "./bench-pipeline-" + std::to_string(getpid()) + ".bin";
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  unsigned char raw[32];
  util_rand_bytes(raw, 32);
  util_tob64(&KEY, raw, 32, 0, mp);

  // One file, written once and read once more so that every run finds it cached.
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 131 + 7);
  FILE *f = fopen(BENCH_FILE.c_str(), "wb");
  for (int64_t done = 0; done < FILE_SIZE; done += static_cast<int64_t>(block.size())) fwrite(block.data(), 1, block.size(), f);
  fclose(f);
  f = fopen(BENCH_FILE.c_str(), "rb");
  while (fread(block.data(), 1, block.size(), f) > 0) {
  }
  fclose(f);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (BEST_PIPELINE > 0 && BEST_DIRECT > 0)
    printf("\npipeline %.1f MB/s, direct %.1f MB/s, ratio (a)/(b) = %.3f (target >= 0.85)\n", BEST_PIPELINE,
           BEST_DIRECT, BEST_PIPELINE / BEST_DIRECT);
  reference("sha1sum of the same file", "bash -c 'time sha1sum " + BENCH_FILE + "' 2>&1");
  reference("AES-256-GCM reference", "openssl speed -evp aes-256-gcm -seconds 1 2>/dev/null | tail -3");
  unlink(BENCH_FILE.c_str());
  apr_pool_destroy(mp);
  apr_terminate();
  return 0;
}
