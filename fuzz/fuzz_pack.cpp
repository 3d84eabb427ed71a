// Fuzz target of the pack unpacker: the input is a pack file, unpacked into
// a fresh directory that is emptied again after each input. Every pack is
// either unpacked or refused, and nothing is written outside the directory.
#include <apr_general.h>
#include <apr_pools.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "base/util.h"
#include "net/pkg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static apr_pool_t *root_pool = [] {
    apr_pool_t *p = nullptr;
    apr_initialize();
    apr_pool_create(&p, nullptr);
    return p;
  }();
  static std::string base = [] {
    char tmpl[] = "/var/tmp/zelvo-fuzzpack-XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (!d) abort();
    return std::string(d);
  }();
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, root_pool);
  std::string pack = base + "/in.pack", dst = base + "/out";
  FILE *f = fopen(pack.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  util_private_mkdir(dst.c_str(), mp);
  util_unpack_file(dst.c_str(), pack.c_str(), mp);
  util_dir_remove(dst.c_str(), mp);
  apr_pool_destroy(mp);
  return 0;
}
