// The overlay addition's reinstallation.
#include "overlay_steps.h"

void overlay_reinstall(const authref_t *ref) {
  run3(HELPER_RM, "-rf", HELPER_OVERLAY_DIR, ref);
  // The parent folder is not part of a fresh system: make it.
  run3(HELPER_MKDIR, "-p", HELPER_OVERLAY_PARENT, ref);
  run4(HELPER_CP, "-r", ref->overlay_source, HELPER_OVERLAY_DIR, ref);
  const char *touch[] = {HELPER_TOUCH, HELPER_OVERLAY_MARKER, nullptr};
  run(HELPER_TOUCH, (char *const *)touch, ref);
}
