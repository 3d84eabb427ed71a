// Start-up time of a worker-named program against a configured directory:
// one process start of `zelvo-probe init zelvo-worker.exe` per repetition
// (the probe does nothing else), median of 20.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// Set once in main before the first start; the benchmark function takes no argument through which
// the path could be passed.
static std::string PROBE;

// Returns the raw wait status, or -1 if the spawn failed. Only a normal exit with code 0 gives 0;
// exit code 1, for example, gives 256 on Linux.
static int bench_start_once(void) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's output is discarded so that it can't mix with the benchmark's report.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char *argv[] = {const_cast<char *>(PROBE.c_str()), const_cast<char *>("init"),
                  const_cast<char *>("zelvo-worker.exe"), nullptr};
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return status;
}

// Wall-clock time is used because the work happens in a child process, whose CPU time is not the
// benchmark's own.
static void BM_worker_start_up(benchmark::State &state) {
  for (auto _ : state)
    if (bench_start_once() != 0) state.SkipWithError("start-up failed");
}
BENCHMARK(BM_worker_start_up)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  char self[PATH_MAX];
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));  // build/bench
  PROBE = dir + "/../bin/zelvo-probe";
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return 1;
  std::string run = std::string(cwd) + "/bench-init-" + std::to_string(getpid());
  // Set before the first start, since children receive these through environ.
  setenv("ZELVO_CONF_DIR", (run + "/conf").c_str(), 1);
  setenv("ZELVO_LOG_DIR", (run + "/logs").c_str(), 1);
  if (bench_start_once() != 0) return 1;  // configures the directory
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
