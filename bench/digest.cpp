// util_file_digest against sha1sum on the same cached file. Prints both
// throughputs and the ratio of their times (sha1sum / ours; above 1 means
// ours is faster). Size with --size_mb=N (default 256).
#include <apr_general.h>
#include <apr_pools.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "tasks/tasks.h"
#include "base/util.h"

static std::string BENCH_FILE;
static size_t BENCH_SIZE = 0;

static void BM_util_file_digest(benchmark::State &state) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  for (auto _ : state) {
    const char *hex = nullptr;
    if (util_file_digest(&hex, BENCH_FILE.c_str(), mp) != 0) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(BENCH_SIZE));
  apr_pool_destroy(mp);
}
BENCHMARK(BM_util_file_digest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

static void BM_sha1sum(benchmark::State &state) {
  std::string cmd = "sha1sum '" + BENCH_FILE + "' >/dev/null";
  for (auto _ : state)
    if (system(cmd.c_str()) != 0) state.SkipWithError("sha1sum failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(BENCH_SIZE));
}
BENCHMARK(BM_sha1sum)->Unit(benchmark::kMillisecond)->MinTime(2.0);

template <typename F>
static double best_seconds(F fn, int runs) {
  double best = 1e30;
  for (int i = 0; i < runs; i++) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

int main(int argc, char **argv) {
  apr_initialize();
  size_t mb = 256;
  for (int i = 1; i < argc; i++)
    if (strncmp(argv[i], "--size_mb=", 10) == 0) mb = strtoul(argv[i] + 10, nullptr, 10);
  std::string dir = "./bench-digest-" + std::to_string(getpid());
  setenv("ZELVO_LOG_DIR", (dir + "/logs").c_str(), 1);
  setenv("ZELVO_CONF_DIR", (dir + "/app").c_str(), 1);
  LOG_TO_STDERR = 0;
  log_init("bench-digest");
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  tasks_attach_shm(&SHM_STATUS, nullptr, mp);

  BENCH_FILE = dir + "/data";
  BENCH_SIZE = mb << 20;
  {
    std::mt19937_64 rng(1);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t v = rng();
      memcpy(&block[i], &v, 8);
    }
    std::ofstream out(BENCH_FILE, std::ios::binary);
    for (size_t i = 0; i < mb; i++) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::string cmd = "sha1sum '" + BENCH_FILE + "' >/dev/null";
  // Both read the file from the page cache: warm it first.
  if (system(cmd.c_str()) != 0) fprintf(stderr, "sha1sum failed\n");

  double ours = best_seconds(
      [&] {
        const char *hex = nullptr;
        util_file_digest(&hex, BENCH_FILE.c_str(), mp);
      },
      5);
  double theirs = best_seconds([&] { (void)!system(cmd.c_str()); }, 5);
  printf("file: %zu MiB\nutil_file_digest: %.3f s (%.0f MiB/s)\nsha1sum:          %.3f s (%.0f MiB/s)\n"
         "ratio sha1sum/util_file_digest: %.2f\n",
         mb, ours, static_cast<double>(mb) / ours, theirs, static_cast<double>(mb) / theirs, theirs / ours);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  apr_pool_destroy(mp);
  unlink(BENCH_FILE.c_str());
  return 0;
}
