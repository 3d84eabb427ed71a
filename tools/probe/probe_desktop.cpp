// Sub-commands over the desktop-session touch points: the badge refresh list,
// the sync folder icon, the login item and the sidebar favourite. None starts
// the engine; the login item uses the default tray program name.
#include <apr_strings.h>
#include <apr_tables.h>

#include <cstdio>
#include <cstring>

#include "autostart.h"
#include "base/path.h"
#include "config/opt.h"
#include "facade/guiutil.h"
#include "favourite.h"
#include "probe.h"

// Writes overlay.todo in the log directory from the arguments.
static int probe_overlay_todo(int argc, const char *const *argv, apr_pool_t *mp) {
  // Room for one entry is asked for even without arguments. The list then stays empty and is still
  // handed on.
  apr_array_header_t *paths = apr_array_make(mp, argc > 0 ? argc : 1, sizeof(const char *));
  for (int i = 0; i < argc; i++) APR_ARRAY_PUSH(paths, const char *) = argv[i];
  printf("result=%d\n", path_refresh_icon_list(paths, nullptr, mp));
  return 0;
}
PROBE_COMMAND("overlay-todo", "[PATH...]", probe_overlay_todo);

static int probe_folder_icon(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 1) return probe_usage("folder-icon");
  // The outcome is printed as result= and the exit code stays 0, here and in the other commands of
  // this group. A caller has to read the output; a nonzero exit comes from the usage check.
  printf("result=%d\n", path_overlay_logo(argv[0], mp));
  return 0;
}
PROBE_COMMAND("folder-icon", "FOLDER", probe_folder_icon);

// The options record as a fresh installation has it, for taskbarcmd.
static global_options_t *probe_default_options(apr_pool_t *mp) {
  global_options_t *g = static_cast<global_options_t *>(apr_pcalloc(mp, sizeof(global_options_t)));
  // The table ends at the entry without a name. Only taskbarcmd is taken from it, cut to the size
  // of the field if need be; every other option stays zero from apr_pcalloc.
  for (const opt_default_t *d = OPT_DEFAULTS; d->name; d++)
    if (strcmp(d->name, "taskbarcmd") == 0) apr_cpystrn(g->taskbarcmd, d->val, sizeof g->taskbarcmd);
  return g;
}

static int probe_autostart(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 1) return probe_usage("autostart");
  const global_options_t *g = probe_default_options(mp);
  if (strcmp(argv[0], "enable") == 0) {
    printf("result=%d\n", autostart_enable(g->taskbarcmd, mp));
  } else if (strcmp(argv[0], "disable") == 0) {
    printf("result=%d\n", autostart_disable(g->taskbarcmd, mp));
  } else if (strcmp(argv[0], "status") == 0) {
    // Declarators are initialised from left to right, so enabled is already 0 when
    // autostart_status receives its address.
    int enabled = 0, rc = autostart_status(&enabled, g->taskbarcmd, mp);
    printf("result=%d enabled=%d\n", rc, enabled);
  } else {
    return probe_usage("autostart");
  }
  return 0;
}
PROBE_COMMAND("autostart", "enable|disable|status", probe_autostart);

static int probe_favourite(int argc, const char *const *argv, apr_pool_t *mp) {
  // argv[0] is read only if there is an argument. Each branch below tests the word together with
  // its own argument count, so "make" with a path but no name ends in the usage text.
  const char *op = argc > 0 ? argv[0] : "";
  if (strcmp(op, "make") == 0 && argc == 3) {
    printf("result=%d\n", favourite_make(argv[1], argv[2], mp));
  } else if (strcmp(op, "remove") == 0 && argc == 2) {
    printf("result=%d\n", favourite_remove(argv[1], "", mp));
  } else if (strcmp(op, "exists") == 0 && argc == 2) {
    // The return value is the answer itself and not a status, which is why result= is a fixed 0 in
    // this branch.
    int exists = favourite_exists("", argv[1], mp);
    printf("result=0 exists=%d\n", exists);
  } else if (strcmp(op, "supported") == 0 && argc == 1) {
    int supported = 0, rc = favourite_supported(&supported, mp);
    printf("result=%d supported=%d\n", rc, supported);
  } else {
    return probe_usage("favourite");
  }
  return 0;
}
PROBE_COMMAND("favourite", "make PATH NAME | remove PATH | exists PATH | supported", probe_favourite);
