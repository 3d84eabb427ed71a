// Cost of one log line and of a guarded call with tracing off.
#include <apr_general.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "base/log.h"

// Times a CHECK_RC given 0, where rv turns from 1 to 0 only past the check, and a LOG call
// formatting one integer, with the log set up in main before either loop runs.
static int bench_guarded(int v) {
  int rv = 1;
  CHECK_RC(v);
  rv = 0;
exit:
  return rv;
}

// DoNotOptimize keeps the unused result from being optimized away.
static void BM_guarded_call(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench_guarded(0));
}
BENCHMARK(BM_guarded_call);

static void BM_log_line(benchmark::State &state) {
  for (auto _ : state) LOG("benchmark line %d with a path `/home/user/Documents/file.txt`", 42);
}
BENCHMARK(BM_log_line);

// The process id in the directory name keeps simultaneous runs apart.
int main(int argc, char **argv) {
  apr_initialize();
  std::string dir = "./bench-logs-" + std::to_string(getpid());
  setenv("ZELVO_LOG_DIR", dir.c_str(), 1);
  LOG_TO_STDERR = 0;
  log_init("bench-log");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
