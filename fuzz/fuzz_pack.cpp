// Pack file unpacker: the input is a pack file, unpacked into a directory of
// this process that is emptied again, with everything below it, after each
// input. Every pack is either unpacked or refused; what it leaves below the
// directory is only private regular files and folders (no links, nothing
// else), and nothing appears beside the directory.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "base/util.h"
#include "fuzz.h"
#include "net/pkg.h"

namespace {

std::set<std::string> fuzz_pack_names(const std::string &dir) {
  std::set<std::string> names;
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  apr_dir_t *d = nullptr;
  apr_finfo_t e;
  if (apr_dir_open(&d, dir.c_str(), mp) != APR_SUCCESS) abort();
  // The log folder may appear with the first refusal logged.
  while (apr_dir_read(&e, APR_FINFO_NAME, d) == APR_SUCCESS)
    if (std::string(e.name) != "logs") names.insert(e.name);
  apr_dir_close(d);
  apr_pool_destroy(mp);
  return names;
}

// What the unpacker may leave: folders 0700 and files 0600 of this user.
int fuzz_pack_check(const char *path, const struct stat *st, int type, struct FTW *) {
  if (type == FTW_SL || type == FTW_SLN || type == FTW_NS || type == FTW_DNR) {
    fprintf(stderr, "unexpected entry `%s` (%d)\n", path, type);
    abort();
  }
  const mode_t mode = st->st_mode & 07777;
  if (st->st_uid != geteuid() || (S_ISDIR(st->st_mode) ? mode & 077 : !S_ISREG(st->st_mode) || mode != 0600)) {
    fprintf(stderr, "`%s` has mode %o\n", path, static_cast<unsigned>(st->st_mode));
    abort();
  }
  return 0;
}

int fuzz_pack_remove(const char *path, const struct stat *, int type, struct FTW *) {
  if ((type == FTW_DP ? rmdir(path) : unlink(path)) != 0) {
    perror(path);
    abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  std::string pack = FUZZ_DIR + "/in.pack", dst = FUZZ_DIR + "/unpacked";
  FILE *f = fopen(pack.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  if (util_private_mkdir(dst.c_str(), mp) != 0) abort();
  const std::set<std::string> before = fuzz_pack_names(FUZZ_DIR);
  util_unpack_file(dst.c_str(), pack.c_str(), mp);
  if (fuzz_pack_names(FUZZ_DIR) != before) {
    fprintf(stderr, "the pack wrote beside `%s`\n", dst.c_str());
    abort();
  }
  if (nftw(dst.c_str(), fuzz_pack_check, 16, FTW_PHYS) != 0) abort();
  // Children first; the folder itself goes too and is made again next time.
  if (nftw(dst.c_str(), fuzz_pack_remove, 16, FTW_PHYS | FTW_DEPTH) != 0) abort();
  apr_pool_destroy(mp);
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *) {
  seeds->push_back("");
  seeds->push_back("[a/b.txt,5]\nhello[/etc/x,1]\nX[c,0]\n");
  seeds->push_back("[a,3]\nab");
  seeds->push_back("[a/../b,1]\nx");
  seeds->push_back("[d/e/f/g,2]\nhi[d/e/h,1]\nx[d/i,0]\n");
}
