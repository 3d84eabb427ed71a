// The common part of the fuzz targets: set-up, seed writing and the
// stand-alone runner used where libFuzzer is not linked.
#include <apr_general.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/log.h"
#include "crypto/encrypt.h"
#include "fuzz.h"

apr_pool_t *FUZZ_POOL = nullptr;

// A target without seeds of its own starts from an empty corpus.
__attribute__((weak)) void fuzz_seeds(fuzz_seeds_t *, apr_pool_t *) {}
std::string FUZZ_DIR;

// Writes the target's seeds into dir as seed-N files.
static int fuzz_write_seeds(const char *dir) {
  fuzz_seeds_t seeds;
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  fuzz_seeds(&seeds, mp);
  std::string mk = std::string("mkdir -p '") + dir + "'";
  if (system(mk.c_str()) != 0) {
    std::cerr << "cannot make " << dir << "\n";
    return 1;
  }
  for (size_t i = 0; i < seeds.size(); i++) {
    std::string path = std::string(dir) + "/seed-" + std::to_string(i);
    std::ofstream f(path, std::ios::binary);
    f.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
    if (!f) {
      std::cerr << "cannot write " << path << "\n";
      return 1;
    }
  }
  apr_pool_destroy(mp);
  return 0;
}

static void fuzz_setup(const char *argv0) {
  apr_initialize();
  apr_pool_create(&FUZZ_POOL, nullptr);
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/zelvo-fuzz-XXXXXX";
  char *dir = mkdtemp(&tmpl[0]);
  if (!dir) {
    perror("mkdtemp");
    exit(2);
  }
  FUZZ_DIR = dir;
  setenv("ZELVO_CONF_DIR", (FUZZ_DIR + "/conf").c_str(), 1);
  setenv("ZELVO_LOG_DIR", (FUZZ_DIR + "/logs").c_str(), 1);
  setenv("HOME", FUZZ_DIR.c_str(), 1);
  // Decoders log every refusal: into the private log file (rotated), not
  // onto the fuzzer's output.
  LOG_TO_STDERR = 0;
  log_init(argv0);
  enc_rng_init();
  const char *seeds = getenv("ZELVO_FUZZ_SEEDS");
  if (seeds && *seeds) exit(fuzz_write_seeds(seeds));
}

static void fuzz_cleanup() {
  if (!FUZZ_DIR.empty()) {
    std::string cmd = "rm -rf '" + FUZZ_DIR + "'";
    if (system(cmd.c_str()) != 0) std::cerr << "could not remove " << FUZZ_DIR << "\n";
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
  fuzz_setup((*argv)[0]);
  atexit(fuzz_cleanup);
  return 0;
}

#ifndef ZELVO_LIBFUZZER
static int fuzz_run_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::cerr << "cannot read " << path << "\n";
    return 1;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string data = ss.str();
  // A copy of exactly the input's size, so that a read past its end is seen.
  std::vector<uint8_t> copy(data.begin(), data.end());
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
  return 0;
}

// Runs each file named, and each file of each directory named, once.
// With --seeds DIR, first writes the target's seeds there and runs them too.
int main(int argc, char **argv) {
  int rc = 0, count = 0;
  LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--seeds") == 0 && i + 1 < argc) {
      if (fuzz_write_seeds(argv[++i]) != 0) return 1;
      inputs.push_back(argv[i]);
    } else {
      inputs.push_back(argv[i]);
    }
  }
  for (const std::string &in : inputs) {
    struct stat st;
    if (stat(in.c_str(), &st) != 0) {
      std::cerr << "missing input " << in << "\n";
      rc = 1;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      rc |= fuzz_run_file(in);
      count++;
      continue;
    }
    DIR *d = opendir(in.c_str());
    for (struct dirent *e; d && (e = readdir(d));) {
      if (e->d_name[0] == '.') continue;
      rc |= fuzz_run_file(in + "/" + e->d_name);
      count++;
    }
    if (d) closedir(d);
  }
  std::cout << argv[0] << ": ran " << count << " inputs\n";
  return rc;
}
#endif
