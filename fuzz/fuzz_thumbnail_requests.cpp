// The thumbnail helper's request loop: the input is what arrives on its
// standard input; the answers go nowhere. Names resolve in a private folder
// holding one small picture.
#include <apr_file_io.h>
#include <apr_strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/ipc.h"
#include "fuzz.h"
#include "thumbnail_helper.h"

namespace {

global_options_t *fuzz_options(apr_pool_t *mp) {
  static global_options_t *opts = nullptr;
  if (opts) return opts;
  opts = static_cast<global_options_t *>(apr_pcalloc(mp, sizeof(global_options_t)));
  std::string dir = FUZZ_DIR + "/sync";
  mkdir(dir.c_str(), 0700);
  snprintf(opts->sharedfolder, sizeof opts->sharedfolder, "%s", dir.c_str());
  opts->thumb1size = 16;
  opts->thumb2size = 32;
  opts->thumb1quality = 50;
  opts->thumb2quality = 50;
  // A 1x1 GIF the requests can name.
  static const char GIF[] =
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
      ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;";
  FILE *f = fopen((dir + "/a.gif").c_str(), "wb");
  if (f) {
    fwrite(GIF, 1, sizeof GIF - 1, f);
    fclose(f);
  }
  init_timeout(&G_TIMEOUT, FUZZ_POOL);
  return opts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  global_options_t *opts = fuzz_options(FUZZ_POOL);
  apr_pool_t *mp = nullptr;
  apr_file_t *in = nullptr, *feed = nullptr, *out = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  // A pipe holds 64 KiB; longer inputs gain nothing over shorter ones.
  if (size > 60000) size = 60000;
  if (apr_file_pipe_create(&in, &feed, mp) == APR_SUCCESS &&
      apr_file_open(&out, "/dev/null", APR_FOPEN_WRITE, APR_FPROT_OS_DEFAULT, mp) == APR_SUCCESS) {
    apr_size_t n = size;
    if (size == 0 || apr_file_write_full(feed, data, size, &n) == APR_SUCCESS) {
      apr_file_close(feed);
      // The loop moves into the sync folder; the fuzzer's paths may be relative.
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) {
        read_thumbnails_loop(in, out, opts, mp);
        if (chdir(cwd) != 0) abort();
      }
    }
  }
  apr_pool_destroy(mp);
  return 0;
}

namespace {

std::string field(const std::string &s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  std::string out(reinterpret_cast<const char *>(&n), 4);
  return out + s;
}

}  // namespace

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *) {
  std::string cmd = field(std::string("THUMBNAIL_CREATE_SOURCE", 24));
  seeds->push_back(cmd + field(std::string("a.gif", 6)));
  seeds->push_back(field(std::string("NOPE", 5)) + cmd + field(std::string("a.gif", 6)) + cmd +
                   field(std::string("b.tiff", 7)));
  seeds->push_back(cmd + field("a.gif"));
}
