// Pack file unpacker: the input is a pack file, unpacked into a directory of
// this process that is emptied again after each input. Every pack is either
// unpacked or refused, and nothing is written outside the directory.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/util.h"
#include "fuzz.h"
#include "net/pkg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  std::string pack = FUZZ_DIR + "/in.pack", dst = FUZZ_DIR + "/unpacked";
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

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *) {
  seeds->push_back("");
  seeds->push_back("[a/b.txt,5]\nhello[/etc/x,1]\nX[c,0]\n");
  seeds->push_back("[a,3]\nab");
  seeds->push_back("[a/../b,1]\nx");
}
