// The facade's readers of the progress block: the block is a file that any
// process of the user can write, so each input is taken as a whole block
// (short inputs repeat to fill it) and every reader runs over it. Readers
// must stay inside each field and inside the caller's buffers.
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_tables.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "facade/guiutil.h"
#include "tasks/tasks.h"

static apr_time_t fuzz_clock(void) { return apr_time_from_sec(1800000000); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static apr_pool_t *root_pool = [] {
    apr_pool_t *p = nullptr;
    apr_initialize();
    apr_pool_create(&p, nullptr);
    LOG_TO_STDERR = 0;
    return p;
  }();
  if (size == 0) return 0;
  std::unique_ptr<tasks_status_t> st(new tasks_status_t());
  auto *raw = reinterpret_cast<unsigned char *>(st.get());
  for (size_t i = 0; i < sizeof(tasks_status_t); i++) raw[i] = data[i % size];
  static global_options_t opts;
  strcpy(opts.sharedfolder, "/home/me/Zelvo");
  G->defaults = &opts;
  SHM_STATUS = st.get();
  GUIUTIL_CLOCK = fuzz_clock;
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, root_pool);

  guiutil_progress_item up[20], down[20];
  int ups = 20, downs = 20;
  guiutil_fetch_current_activity(up, &ups, down, &downs);
  guiutil_estimate_t e;
  guiutil_estimate_progress(&e);
  guiutil_progress_msgs_t m;
  guiutil_progress_messages(&m);
  guiutil_is_syncing();
  int64_t u, l;
  guiutil_fetch_diskusage(&u, &l);
  char proxy[64];
  guiutil_get_autoproxy_cache(proxy, sizeof proxy);
  guiutil_get_network_alarm();
  char *recent = nullptr;
  if (guiutil_recent_changes(&recent) == 0) free(recent);
  std::vector<char> buf(GUIUTIL_STALLED_BUF_MIN);
  int sum = 0;
  guiutil_fetch_stalled_paths(buf.data(), static_cast<int>(buf.size()), &sum);
  char path[2048];
  int code = 0;
  guiutil_summarize_delayedlist(path, &code);
  guiutil_delay_list();
  apr_array_header_t *dirs = apr_array_make(mp, 1, sizeof(const char *));
  APR_ARRAY_PUSH(dirs, const char *) = "/home/me/Zelvo/x";
  guiutil_note_overfull_dirs(dirs, 1, mp);
  guiutil_remove_underfull_dirs(dirs, mp);

  SHM_STATUS = nullptr;
  G->defaults = nullptr;
  apr_pool_destroy(mp);
  return 0;
}
