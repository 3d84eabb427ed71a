// What the sync passes read that other processes or the user can write:
// the over-full list of the progress block (taken as the whole field, with
// or without its terminating NUL), the excluded-items file merged by an
// update-only rescan, and the device number in diskdeviceid.txt. Each input
// is all three. Readers must stay inside the field and the file, and a
// malformed list must stay as it was.
#include <apr_strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "facade/guiutil.h"
#include "fuzz.h"
#include "sync.h"

namespace {

global_options_t OPTS;
std::string SYNC;

void fuzz_write(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return;
  if (size) fwrite(data, 1, size, f);
  fclose(f);
}

void fuzz_setup(void) {
  if (!SYNC.empty()) return;
  SYNC = FUZZ_DIR + "/sync";
  mkdir(SYNC.c_str(), 0700);
  mkdir((SYNC + "/" SYNC_CACHE_DIR_NAME).c_str(), 0700);
  mkdir((SYNC + "/a").c_str(), 0700);
  apr_cpystrn(OPTS.sharedfolder, SYNC.c_str(), sizeof OPTS.sharedfolder);
  apr_cpystrn(OPTS.excludeditemsfile, "excludeditems.txt", sizeof OPTS.excludeditemsfile);
  G->defaults = &OPTS;
  if (chdir(SYNC.c_str()) != 0) abort();
}

}  // namespace

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *) {
  seeds->push_back("50#a\n50#gone\n");
  seeds->push_back("50#a\n50#gone");
  seeds->push_back(std::string("a/x\0b/y\0c\0", 10));
  seeds->push_back("12345");
  seeds->push_back("-1");
  seeds->push_back(std::string(3000, '#'));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_setup();
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);

  std::unique_ptr<tasks_status_t> st(new tasks_status_t());
  memcpy(st->overfulldirs, data, size < sizeof st->overfulldirs ? size : sizeof st->overfulldirs);
  SHM_STATUS = st.get();
  std::string before(st->overfulldirs, sizeof st->overfulldirs);
  if (check_overfull_dirs_exist(st.get(), mp) != 0 && before != std::string(st->overfulldirs, sizeof st->overfulldirs))
    abort();  // a malformed list is never changed
  SHM_STATUS = nullptr;

  init_t iv;
  memset(&iv, 0, sizeof iv);
  iv.defaults = &OPTS;
  const char *logdir = getenv("ZELVO_LOG_DIR");
  if (logdir) fuzz_write(std::string(logdir) + "/excludeditems.txt", data, size);
  apr_array_header_t *found = apr_array_make(mp, 1, sizeof(const char *));
  APR_ARRAY_PUSH(found, const char *) = "a/x";
  sync_save_excludedpaths(&iv, found, nullptr, 0, mp);

  fuzz_write(SYNC + "/" SYNC_CACHE_DIR_NAME "/" SYNC_DISKID_FILE, data, size);
  const char *why = nullptr;
  sync_check_sync_folder(&OPTS, &why, mp);

  apr_pool_destroy(mp);
  return 0;
}
