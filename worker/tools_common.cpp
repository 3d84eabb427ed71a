// The tools' shared pieces. See tools.h.
#include <apr_file_info.h>
#include <apr_general.h>
#include <apr_strings.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/path.h"
#include "config/opt.h"
#include "config/util_cfgdir.h"
#include "net/opt_decrypt.h"
#include "tools.h"
#include "tools_cli.h"

// Brings a tool from its command line to a running engine, and holds small helpers for the work
// after that. tool_init runs the configuration check and then tool_start; programs that may create
// a configuration call tool_start directly. tool_ready_and_decrypt needs the init_t that a
// successful start has filled. tool_require_config starts APR for itself, looks for cfg.db and
// shuts APR down again before init runs.
int tool_require_config(const char *argv0, int account) {
  const char *name = argv0 && *argv0 ? argv0 : "zelvo-worker.exe";
  if (const char *slash = strrchr(name, '/')) name = slash + 1;
  // The engine is not started yet: APR for the look-up alone.
  if (apr_initialize() != APR_SUCCESS) {
    fprintf(stderr, "%s: cannot start: APR failed to initialise\n", name);
    return 1;
  }
  int found = 0, there = 0;
  apr_pool_t *mp = nullptr;
  const char *dir = nullptr, *from = nullptr, *cfgdb = nullptr;
  apr_finfo_t finfo;
  if (apr_pool_create(&mp, nullptr) == APR_SUCCESS && path_cfgdir_lookup(&dir, &from, mp) == 0 &&
      (cfgdb = apr_pstrcat(mp, dir, "/cfg.db", nullptr)) != nullptr) {
    // there means that something has this name, found that it is a regular file. A directory
    // called cfg.db gives there 1 and found 0, so it gets its own message and the result is still
    // 1.
    there = apr_stat(&finfo, cfgdb, APR_FINFO_TYPE, mp) == APR_SUCCESS;
    found = there && finfo.filetype == APR_REG;
    // A folder by that name is no missing configuration: nothing here would
    // set one up in its place.
    if (there && !found)
      fprintf(stderr, "%s: " UTIL_CFGDB_NOT_A_FILE "\n", name, cfgdb);
    else if (!found && account)
      fprintf(stderr,
              "%s: no account is set up: `%s` does not exist (its folder follows %s) and nothing was created; "
              "start the tray program zelvo-taskbar.exe, whose wizard sets up an account.\n",
              name, cfgdb, from);
    else if (!found)
      fprintf(stderr,
              "%s: no configuration: `%s` does not exist (its folder follows %s); nothing was created. "
              "Set ZELVO_CONF_DIR to the folder of a client's configuration.\n",
              name, cfgdb, from);
  } else {
    fprintf(stderr, "%s: cannot tell where the configuration is (is HOME set?)\n", name);
  }
  // Destroyed only now because cfgdb, printed above, lives in this pool; mp is still null if the
  // pool could not be made. apr_terminate then balances the apr_initialize above.
  if (mp) apr_pool_destroy(mp);
  apr_terminate();
  return found ? 0 : 1;
}

// When the configuration check fails, iv is left zeroed and *mp is not touched.
int tool_init(int argc, char **argv, char **env, const char *text, init_t *iv, apr_pool_t **mp) {
  memset(iv, 0, sizeof *iv);
  if (tool_require_config(argc > 0 ? argv[0] : nullptr, 0) != 0) return 1;
  return tool_start(argc, argv, env, text, iv, mp);
}

int tool_start(int argc, char **argv, char **env, const char *text, init_t *iv, apr_pool_t **mp) {
  memset(iv, 0, sizeof *iv);
  int rc = init(argc, argv, env, 0, NULL, iv, mp);
  if (rc == 0) return 0;
  LOG("%s failed (0x%x)", text, rc);
  // The recent lines say why; they are on standard error already unless
  // the log went to its file alone.
  if (!log_reaches_stderr()) {
    char recent[LOG_RECENT_SLOTS * 512];
    fprintf(stderr, "%s", log_fetch_recent(recent, sizeof recent));
  }
  // Passed through "%s" so that a percent sign in the sentence is not read as a format.
  if (INIT_PROBLEM[0]) tool_say(argv[0], "%s", INIT_PROBLEM);
  return 1;
}

int tool_ready_and_decrypt(init_t *initvals, apr_pool_t *mp) {
  int rv = 1;
  // Any value other than 1 counts as not ready, and the keys are then not decrypted.
  if (!(initvals->defaults->isready == 1)) {
    LOG("%s failed (0x%x)", "! (initvals.defaults->isready == 1)", 1);
    goto exit;
  }
  CHECK_RC(opt_decrypt_global_options(NULL, NULL, mp));
  rv = 0;
exit:
  return rv;
}

const char *tool_first_arg(int argc, char *const *argv) {
  for (int i = 1; i < argc && argv[i]; i++) {
    if (strcmp(argv[i], "--") == 0) return i + 1 < argc ? argv[i + 1] : nullptr;
    // An option without an equals sign takes the next word with it: in `--NAME 3 FILE` the 3 is
    // skipped and FILE returned. A word with a single dash is not an option here and is returned
    // as it is.
    if (strncmp(argv[i], "--", 2) == 0) {
      if (!strchr(argv[i], '=')) i++;  // its value
      continue;
    }
    return argv[i];
  }
  return nullptr;
}

// Counts are whole numbers well inside int; anything else reads as 0.
static int tool_count(double d) {
  // The range is tested first because converting a double outside int is undefined. NaN fails both
  // comparisons and so gives 0; 2.9 becomes 2.
  return (d >= -2147483648.0 && d <= 2147483647.0) ? static_cast<int>(d) : 0;
}

int tool_progress(void *data, double total, double done, double, double) {
  tool_progress_t *p = static_cast<tool_progress_t *>(data);
  int now = tool_count(done);
  // With last starting at 0, the counts 0, 5, 5, 10 log only 5 and 10. A change of total alone
  // logs nothing.
  if (now != p->last) {
    LOG("%d/%d", now, tool_count(total));
    p->last = now;
  }
  return 0;
}
