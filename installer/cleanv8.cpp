// zelvo-installer-helper: with administrator rights, stops and removes the
// product's watch services where they were installed, then reinstalls the
// file manager's overlay addition as zelvo-setup-helper does.
//
// Started by a user without arguments, it asks polkit (the action
// invalid.zelvo.cleanv8) to run itself again as root with "--privileged".
// Exit code 0 when every step succeeded, 1 otherwise.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "authref.h"
#include "overlay_steps.h"

#define CLEANV8_RIGHT "invalid.zelvo.cleanv8"
#define CLEANV8_PROMPT "Your permission is needed to install Zelvo."

// Disables and stops one watch service and deletes its unit file, when that
// file exists; an absent unit is nothing to do.
static void remove_watch_unit(const char *prefix, const authref_t *ref) {
  std::string name = std::string(prefix) + HELPER_UNIT_SUFFIX;
  std::string unit = std::string(HELPER_UNIT_DIR) + "/" + name;
  struct stat st;
  if (lstat(unit.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    authref_log("cannot look at %s: %s", unit.c_str(), strerror(errno));
    exit(1);
  }
  run4(HELPER_SYSTEMCTL, "disable", "--now", name.c_str(), ref);
  run3(HELPER_RM, "-f", unit.c_str(), ref);
}

int main(int argc, char **argv) {
  authref_open_log("zelvo-installer-helper");
  switch (authref_mode(argc, argv)) {
  case AUTHREF_USER:
    return authref_get(CLEANV8_RIGHT, CLEANV8_PROMPT) == 0 ? 0 : 1;
  case AUTHREF_PRIVILEGED:
    break;
  default:
    fprintf(stderr, "usage: zelvo-installer-helper (takes no arguments)\n");
    return 1;
  }
  authref_t ref;
  if (authref_check(&ref) != 0) return 1;
  remove_watch_unit(HELPER_PREFIX_1, &ref);
  remove_watch_unit(HELPER_PREFIX_2, &ref);
  overlay_reinstall(&ref);
  return 0;
}
