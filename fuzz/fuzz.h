// Fuzz targets: each fuzz_<name>.cpp defines LLVMFuzzerTestOneInput over
// one decoder of outside bytes, and fuzz_seeds, which makes its seed inputs
// with the engine's own encoders. fuzz_support.cpp gives every target a
// process set-up (APR, a private configuration and log directory, no log
// output) and, without libFuzzer, a main that runs the inputs named on the
// command line once each: the regression form ctest runs.
#pragma once

#include <apr_pools.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The seeds of a target: appended to by fuzz_seeds.
typedef std::vector<std::string> fuzz_seeds_t;
void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *mp);

// A pool that lives for the process; each input should use a sub-pool.
extern apr_pool_t *FUZZ_POOL;

// The private directory of this process (configuration, logs, scratch files).
extern std::string FUZZ_DIR;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
