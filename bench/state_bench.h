// Set-up shared by the state benchmarks: the clock, the exit on a failed
// step, and a scratch directory under the working directory that the
// engine's configuration and log directories point at.
#pragma once

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of the calling thread: what a busy machine does not inflate.
inline double cpu_s() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline void die(const char *what) {
  fprintf(stderr, "%s failed\n", what);
  exit(1);
}

struct bench_scratch_t {
  std::string tmpl;    // the template state.db: argv[1], else the build's Resources/state.db
  std::string dir;     // ./bench-<name>-XXXXXX
  std::string dbfile;  // dir + "/state.db"
};

// Makes the scratch directory and points ZELVO_CONF_DIR and ZELVO_LOG_DIR at
// it; with copy, its state.db starts as a copy of the template.
inline bench_scratch_t bench_scratch(const char *name, int argc, char **argv, bool copy) {
  bench_scratch_t b;
  char exe[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) die("readlink");
  exe[len] = '\0';
  std::string bindir = std::string(exe).substr(0, std::string(exe).rfind('/'));
  b.tmpl = argc > 1 ? argv[1] : bindir + "/../Resources/state.db";
  std::string tmp = std::string("./bench-") + name + "-XXXXXX";
  if (!mkdtemp(&tmp[0])) die("mkdtemp");
  b.dir = tmp;
  b.dbfile = b.dir + "/state.db";
  setenv("ZELVO_CONF_DIR", b.dir.c_str(), 1);
  setenv("ZELVO_LOG_DIR", b.dir.c_str(), 1);
  if (copy && system(("cp '" + b.tmpl + "' '" + b.dbfile + "'").c_str()) != 0) die("copy of the template");
  return b;
}
