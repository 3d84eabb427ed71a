/*
 * Checks the tray program's command line and passes start-up, the state connection, the lock and
 * the log folder on to the engine. The check judges option names and leaves their values to
 * start-up. Start-up fills the record whose state handle the closing rule needs, and the lock
 * reads the global options, so both calls come after it.
 */
#include "facade/guiutil_taskbar.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/path.h"
#include "base/util_lockfile.h"
#include "net/api.h"
#include "state/state.h"

static void guiutil_taskbar_usage(const char *prog) {
  printf("usage: %s [--OPTION VALUE]...\n"
         "The Zelvo tray program: the status icon and its menu, the first-run wizard and the control panel.\n"
         "  -h, --help               print this help and exit\n"
         "  --version                print the version and exit\n"
         "  --forcefreshconfig=1     set the configuration aside and start on a fresh one\n"
         "  --debug=1                start the test hook on loopback (for tests)\n"
         "--OPTION VALUE (or --OPTION=VALUE) sets a configuration option for this run.\n",
         prog);
}

int guiutil_taskbar_cli(int argc, const char *const *argv) {
  const char *prog = argc > 0 && argv[0] ? argv[0] : "zelvo-taskbar.exe";
  if (const char *slash = strrchr(prog, '/')) prog = slash + 1;
  // Help and the version win over any mistake on the same line.
  for (int i = 1; i < argc && argv[i]; i++) {
    // This pass looks at values too: "--debug --help" prints the help.
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      guiutil_taskbar_usage(prog);
      // Output is buffered, so a failed write may show only at the flush; the exit code is then 1.
      return fflush(stdout) == 0 ? 0 : 1;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("%s %s\n", prog, ZELVO_VERSION);
      return fflush(stdout) == 0 ? 0 : 1;
    }
  }
  for (int i = 1; i < argc && argv[i]; i++) {
    const char *a = argv[i];
    std::string wrong;
    if (strncmp(a, "--", 2) != 0 || !a[2]) {
      wrong = a[0] == '-' ? std::string("unknown option `") + a + "`" : std::string("unexpected argument `") + a + "`";
    } else {
      // For "--debug=1" the "=" is at offset 7, so the name is the 5 characters after the dashes.
      // Without "=", the next argument is skipped as the value, even if it starts with "--".
      const char *eq = strchr(a, '=');
      std::string name = eq ? std::string(a + 2, static_cast<size_t>(eq - a - 2)) : std::string(a + 2);
      if (name != "debug" && name != "forcefreshconfig" && !opt_is_cmdline_name(name.c_str()))
        wrong = "unknown option `--" + name + "`";
      else if (!eq && (i + 1 >= argc || !argv[i + 1]))
        wrong = "option `--" + name + "` needs a value";
      else if (!eq)
        i++;
    }
    if (!wrong.empty()) {
      fprintf(stderr, "%s: %s; `%s --help` lists the options\n", prog, wrong.c_str(), prog);
      return 2;
    }
  }
  return -1;
}

int guiutil_taskbar_start(int argc, const char *const *argv, const char *const *env, int makefreshcfg, init_t *iv,
                          apr_pool_t **pool) {
  // On failure *pool may already be set, since init_libs creates it before later steps that can
  // fail.
  return init(argc, argv, env, makefreshcfg, nullptr, iv, pool);
}

int guiutil_taskbar_close_state_after_use(const init_t *iv) {
  if (!iv || !iv->state) return 1;
  return state_set_linger_open(iv->state, -1);
}

int guiutil_taskbar_lock(int *busy, apr_pool_t *mp) {
  // Cleared first, so that missing options are not reported as another process holding the lock.
  if (busy) *busy = 0;
  if (!OPT) {
    LOG("the tray lock needs the options: engine start-up has not run");
    return 1;
  }
  return util_lockfile_grab("taskbar", OPT->taskbarlockfile, busy, mp);
}

int guiutil_taskbar_logdir(const char **dir, apr_pool_t *mp) { return path_logdir(dir, mp); }
