// util_file_digest against `openssl dgst -sha1` and sha1sum on the same
// cached file. Prints the throughputs and the ratios of the times (theirs /
// ours; above 1 means ours is faster); target: at least 0.9 against openssl.
// Size with --size_mb=N (default 256).
#include <apr_general.h>
#include <apr_pools.h>
#include <benchmark/benchmark.h>

#include <algorithm>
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

// Both are set in main before anything is measured, because the registered benchmarks take no
// parameters of their own. BENCH_SIZE has to match the file's real length, as the reported bytes
// per second are computed from it.
static std::string BENCH_FILE;
static size_t BENCH_SIZE = 0;

static void BM_util_file_digest(benchmark::State &state) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  for (auto _ : state) {
    const char *hex = nullptr;
    if (util_file_digest(&hex, BENCH_FILE.c_str(), mp) != 0) state.SkipWithError("digest failed");
    // Marks the result as used, so that the compiler cannot drop the work whose outcome nobody
    // reads.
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

// Returns the smallest wall-clock time of the calls, since noise from the machine can only add to
// a run. The start value of 1e30 gives way to the first run, and comes back unchanged if runs is
// 0.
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
  // The process id in the name keeps two runs started in the same directory apart.
  std::string dir = "./bench-digest-" + std::to_string(getpid());
  setenv("ZELVO_LOG_DIR", (dir + "/logs").c_str(), 1);
  setenv("ZELVO_CONF_DIR", (dir + "/app").c_str(), 1);
  LOG_TO_STDERR = 0;
  log_init("bench-digest");
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  tasks_attach_shm(&SHM_STATUS, nullptr, mp);

  BENCH_FILE = dir + "/data";
  // MiB to bytes: the default 256 gives 268,435,456.
  BENCH_SIZE = mb << 20;
  {
    // The fixed seed gives the same contents in every run. The block's length is a multiple of 8,
    // so the last 8-byte copy ends exactly at its end.
    std::mt19937_64 rng(1);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t v = rng();
      memcpy(&block[i], &v, 8);
    }
    // The stream closes at the end of this scope, which flushes the last bytes before sha1sum
    // first opens the file.
    std::ofstream out(BENCH_FILE, std::ios::binary);
    for (size_t i = 0; i < mb; i++) {
      // Changes one byte so that neighbouring blocks differ. The value wraps after 256 blocks, so
      // block 256 equals block 0.
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::string cmd = "sha1sum '" + BENCH_FILE + "' >/dev/null";
  // Both read the file from the page cache: warm it first.
  if (system(cmd.c_str()) != 0) fprintf(stderr, "sha1sum failed\n");

  std::string ossl = "openssl dgst -sha1 '" + BENCH_FILE + "' >/dev/null";
  // Rounds of the three in turn, so that each sees the same machine.
  double ours = 1e30, theirs = 1e30, openssl = 1e30;
  for (int round = 0; round < 5; round++) {
    ours = std::min(ours, best_seconds(
                              [&] {
                                const char *hex = nullptr;
                                util_file_digest(&hex, BENCH_FILE.c_str(), mp);
                              },
                              1));
    // The two programs' times include starting a shell and the program, which the in-process
    // digest does not pay. That fixed cost weighs more the smaller the file is.
    openssl = std::min(openssl, best_seconds([&] { (void)!system(ossl.c_str()); }, 1));
    theirs = std::min(theirs, best_seconds([&] { (void)!system(cmd.c_str()); }, 1));
  }
  printf("file: %zu MiB\nutil_file_digest:   %.3f s (%.0f MiB/s)\nopenssl dgst -sha1: %.3f s (%.0f MiB/s)\n"
         "sha1sum:            %.3f s (%.0f MiB/s)\n"
         "ratio openssl/util_file_digest: %.2f (target >= 0.9)\nratio sha1sum/util_file_digest: %.2f\n",
         mb, ours, static_cast<double>(mb) / ours, openssl, static_cast<double>(mb) / openssl, theirs,
         static_cast<double>(mb) / theirs, openssl / ours, theirs / ours);
  fflush(stdout);

  // Runs last because the benchmarks need BENCH_FILE in place. Initialize takes the library's own
  // --benchmark_ options out of argv; --size_mb was already read by the loop above.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  apr_pool_destroy(mp);
  unlink(BENCH_FILE.c_str());
  return 0;
}
