// Sub-commands over logging and the directory layout.
#include <cstdio>

#include "base/log.h"
#include "base/path.h"
#include "probe.h"

// Each argument becomes one log line.
static int probe_log(int argc, const char *const *argv, apr_pool_t *) {
  // The text goes through a "%s" format, so percent signs in an argument are logged literally.
  // Without arguments nothing is logged and the status is 0.
  for (int i = 0; i < argc; i++) LOG("%s", argv[i]);
  return 0;
}
PROBE_COMMAND("log", "TEXT...", probe_log);

static int probe_dirs(int, const char *const *, apr_pool_t *mp) {
  // Pairs each printed name with the function that finds its directory; the shared signature lets
  // one loop call them all.
  struct {
    const char *name;
    int (*fn)(const char **, apr_pool_t *);
  } dirs[] = {
      {"lib", path_libdir},         {"log", path_logdir},         {"app", path_appdir},
      {"cfg", path_cfgdir},         {"res", path_resdir},         {"home", path_homedir},
      {"tmp", path_tmpdir},         {"desktop", path_desktop},    {"icloud", path_iclouddir},
      {"syslog", path_sys_log_dir}, {"overlaymarker", path_overlay_marker_dir}, {"simbl", path_simbldir},
  };
  // A failed lookup omits its line and sets the status to 1, but the remaining lookups still run.
  int rc = 0;
  for (auto &d : dirs) {
    const char *dir = nullptr;
    if (d.fn(&dir, mp) == 0)
      printf("%s=%s\n", d.name, dir);
    else
      rc = 1;
  }
  const char *tmpmarker = nullptr, *cfgmarker = nullptr;
  if (path_marker_files(&tmpmarker, &cfgmarker, mp) == 0)
    printf("tmpmarker=%s\ncfgmarker=%s\n", tmpmarker, cfgmarker);
  else
    rc = 1;
  // These three paths need a sync folder. Without one they are skipped and the status is
  // unaffected; otherwise they are printed together or not at all.
  if (OPT && OPT->sharedfolder[0]) {
    const char *cache = nullptr, *trash = nullptr, *report = nullptr;
    if (path_cachedir(&cache, OPT, mp) == 0 && path_trashdir(&trash, OPT, mp) == 0 &&
        path_vault_reportdir(&report, OPT, mp) == 0)
      printf("cache=%s\ntrash=%s\nvaultreport=%s\n", cache, trash, report);
    else
      rc = 1;
  }
  return rc;
}
PROBE_COMMAND("dirs", "", probe_dirs);
