// The overlay addition's reinstallation, the steps both helpers end with.
#pragma once

#include "authref.h"

// Removes the installed overlay addition, makes its parent folder, copies the
// source there and creates the version marker, each with privileges. Ends the
// program with exit code 1 at the first failure, so the marker exists only
// after a complete copy; what ran before the failure stays done.
void overlay_reinstall(const authref_t *ref);
