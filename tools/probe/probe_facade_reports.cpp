// Sub-commands over the facade's report files: the CSV export, the install
// log, the newest vault report, the debug report and the crash reports.
// Each starts the engine as "zelvo-probe init" does.
#include <apr_pools.h>
#include <apr_tables.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "facade/debug.h"
#include "facade/guiutil.h"
#include "probe.h"
#include "probe_args.h"

// Returns a non-zero answer at the stop_after-th call (0: never).
struct probe_stop_t {
  int64_t calls = 0, stop_after = 0;
  // A separate flag, because 0 is also a possible code and so could not stand for "none given".
  bool has_code = false;
  double code = 0;
};

// Counts the call first and then compares, so stop_after=3 returns 1 on exactly the third call and
// 0 again on a fourth, unless the code matches. Only the first number is compared with code; the
// others are ignored.
static int probe_stop_progress(void *data, double a, double, double, double) {
  auto *s = static_cast<probe_stop_t *>(data);
  s->calls++;
  if (s->stop_after > 0 && s->calls == s->stop_after) return 1;
  if (s->has_code && a == s->code) return 1;
  return 0;
}

static int probe_gui_csv(int argc, const char *const *argv, apr_pool_t *) {
  probe_stop_t stop;
  if (argc > 1) return probe_usage("gui-csv");
  if (argc == 1) {
    if (strncmp(argv[0], "--stop-after=", 13) != 0) return probe_usage("gui-csv");
    // A number that does not parse returns 2 without the usage text, while an unknown option
    // prints it.
    if (probe_arg_int64(argv[0] + 13, &stop.stop_after) != 0) return 2;
  }
  if (probe_engine_start() != 0) return 1;
  char path[4096];
  int rc = guiutil_generate_csv(path, sizeof path, probe_stop_progress, &stop);
  printf("result=%d path=%s\n", rc, path);
  return 0;
}
PROBE_COMMAND("gui-csv", "[--stop-after=N]", probe_gui_csv);

static int probe_gui_homelog(int argc, const char *const *argv, apr_pool_t *) {
  int mode = 0;
  if (argc < 1 || argc > 2) return probe_usage("gui-homelog");
  if (probe_arg_int(argv[0], &mode) != 0) return 2;
  if (probe_engine_start() != 0) return 1;
  int rc = guiutil_enable_homedir_log(mode);
  // Logged after the mode change, so TEXT is written under the new setting. It is passed through
  // "%s" so that percent signs in it are not taken as format directives.
  if (argc == 2) LOG("%s", argv[1]);
  printf("result=%d\n", rc);
  return 0;
}
PROBE_COMMAND("gui-homelog", "MODE [TEXT]", probe_gui_homelog);

static int probe_gui_vault_report(int argc, const char *const *argv, apr_pool_t *) {
  int buflen = 4096;
  if (argc > 1) return probe_usage("gui-vault-report");
  if (argc == 1) {
    if (strncmp(argv[0], "--buflen=", 9) != 0) return probe_usage("gui-vault-report");
    // The upper limit is the size of buf below, so the length told to the facade never exceeds the
    // real buffer. Smaller values let a caller try a short one.
    if (probe_arg_int(argv[0] + 9, &buflen) != 0 || buflen < 1 || buflen > 4096) return 2;
  }
  if (probe_engine_start() != 0) return 1;
  char buf[4096];
  int rc = guiutil_locate_latest_vault_report(buf, buflen);
  printf("result=%d path=%s\n", rc, buf);
  return 0;
}
PROBE_COMMAND("gui-vault-report", "[--buflen=N]", probe_gui_vault_report);

static int probe_gui_debug(int argc, const char *const *argv, apr_pool_t *) {
  probe_stop_t stop;
  int level = 0;
  if (argc < 1 || argc > 2) return probe_usage("gui-debug");
  if (probe_arg_int(argv[0], &level) != 0) return 2;
  if (argc == 2) {
    int64_t code = 0;
    if (strncmp(argv[1], "--stop-at=", 10) != 0) return probe_usage("gui-debug");
    if (probe_arg_int64(argv[1] + 10, &code) != 0) return 2;
    stop.has_code = true;
    // Whole numbers up to 2^53 convert to double exactly, which keeps the equality test in the
    // callback reliable for them. stop_after stays 0, so only the code can stop the report.
    stop.code = static_cast<double>(code);
  }
  if (probe_engine_start() != 0) return 1;
  int rc = guiutil_send_debug_info(probe_stop_progress, &stop, "zelvo-report.txt", level);
  printf("result=%d\n", rc);
  return 0;
}
PROBE_COMMAND("gui-debug", "LEVEL [--stop-at=CODE]", probe_gui_debug);

static int probe_debug_crashes(int argc, const char *const *, apr_pool_t *mp) {
  if (argc != 0) return probe_usage("debug-crashes");
  if (probe_engine_start() != 0) return 1;
  apr_array_header_t *paths = nullptr, *names = nullptr;
  // Printed before the search, so the count appears even when locating the reports fails.
  printf("unsent=%d\n", debug_num_unsent_crashes(mp));
  if (debug_locate_osx_crashes(&paths, &names, mp) != 0) return 1;
  // Both arrays are filled, but only the paths are printed.
  for (int i = 0; i < paths->nelts; i++) printf("%s\n", APR_ARRAY_IDX(paths, i, const char *));
  return 0;
}
PROBE_COMMAND("debug-crashes", "", probe_debug_crashes);

static int probe_crash(int argc, const char *const *argv, apr_pool_t *) {
  int sig = 0;
  if (argc != 1) return probe_usage("crash");
  // 0 is refused because it is not a real signal: nothing would be delivered.
  if (probe_arg_int(argv[0], &sig) != 0 || sig < 1 || sig > 64) return 2;
  if (probe_engine_start() != 0) return 1;
  // Death by a signal skips the normal exit that writes out stdio buffers, so pending output has
  // to go first.
  fflush(stdout);
  raise(sig);
  // Reached only if the signal was ignored, its handler returned or raise failed. SIGCHLD, ignored
  // by default, is one such case. The command counts this as a failure.
  printf("still running after signal %d\n", sig);
  return 1;
}
PROBE_COMMAND("crash", "SIGNAL", probe_crash);
