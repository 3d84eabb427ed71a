// zelvo-setup-helper: reinstalls the file manager's overlay addition with
// administrator rights and marks it with this release's version.
//
// Started by a user without arguments, it asks polkit (the action
// invalid.zelvo.copyosax) to run itself again as root with "--privileged";
// that half checks where it runs from and runs the fixed steps.
// Exit code 0 when every step succeeded, 1 otherwise.
#include <stdio.h>

#include "authref.h"
#include "overlay_steps.h"

#define COPYOSAX_RIGHT "invalid.zelvo.copyosax"
#define COPYOSAX_PROMPT "Your permission is needed to enable icon overlays."

int main(int argc, char **argv) {
  authref_open_log("zelvo-setup-helper");
  switch (authref_mode(argc, argv)) {
  case AUTHREF_USER:
    return authref_get(COPYOSAX_RIGHT, COPYOSAX_PROMPT) == 0 ? 0 : 1;
  case AUTHREF_PRIVILEGED:
    break;
  default:
    fprintf(stderr, "usage: zelvo-setup-helper (takes no arguments)\n");
    return 1;
  }
  authref_t ref;
  if (authref_check(&ref) != 0) return 1;
  overlay_reinstall(&ref);
  return 0;
}
